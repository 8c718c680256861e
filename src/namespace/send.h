// Send records: the platform's description of one file that the user sends, whose payload names
// every chunk of the file with its key, encrypted under a key that the local application derived
// (the agent uses it for this one encryption and never keeps or logs it). Stateless; safe from
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/api/tolmplatformv1/api.h"
#include "src/mutable/records.h"

namespace tolm::fsnamespace {

// The payload {"ChunkCIDs":[...],"BlockKeys":[...]} (lists in the file DAG's chunk order, never
// null) as its exact JSON text.
std::string tolmSendRecordPayload(const std::vector<std::string>& chunkCids, const std::vector<std::string>& blockKeys);

// The send record of the file: its record (a file deleted for good fails with "Invalid Request"),
// its DAG and its chunks' records read in that order,
// then the payload encrypted under `derivedKey` (standard Base64). Fields set: sendItemID (as
// given), size, fileName, mId, encryptedPayload, zeroKnowledgeEncryption.
base::Result<tolmplatformv1::TolmSendRecord> generateTolmSendRecord(const base::Context& ctx,
                                                                    const std::string& sendItemId,
                                                                    const std::string& fileMid,
                                                                    const mutablelayer::ReadKey& readKey,
                                                                    const std::vector<uint8_t>& derivedKey,
                                                                    bool zeroKnowledge);

// Builds the record and creates it on the platform; returns the record the platform answered.
base::Result<tolmplatformv1::TolmSendRecord> CreateTolmSendRecord(const base::Context& ctx, const std::string& fileMid,
                                                                  const mutablelayer::ReadKey& readKey,
                                                                  bool zeroKnowledge,
                                                                  const std::vector<uint8_t>& derivedKey);

// Builds the record again and replaces the one with this id (no send item id in the body, no
// receivers); returns the body sent.
base::Result<tolmplatformv1::UpdateTolmSendRecord> UpdateTolmSendRecord(const base::Context& ctx,
                                                                        const std::string& sendItemId,
                                                                        const std::string& fileMid,
                                                                        const mutablelayer::ReadKey& readKey,
                                                                        const std::vector<uint8_t>& derivedKey,
                                                                        bool zeroKnowledge);

}  // namespace tolm::fsnamespace
