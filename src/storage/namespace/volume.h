// Volumes: the routine that adds one entry to a volume's DAG. Stateless; safe from any thread. The
// caller holds the volume's MID lock, writes its record (with its previous hash) and places the
// block.
#pragma once

#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/mutable/records.h"
#include "src/storage/transfer/namespace_services.h"
#include "src/tolmtypes/dag.h"

namespace tolm::fsnamespace {

// Reads the volume record, appends `entry` to the given DAG's entries (no check for one of the
// same MID), stores the DAG under the record's dedup key, and returns the record with the new
// Cid and hex BlockKey and the descriptor of the new block (MPTR the volume's MID). A failed
// dedup-key decoding logs "Unable to decode dedup key: %s". On failure nothing may be used.
base::Result<transfer::VolumeDag> BuildVolumeMIDsAndCIDDesc(const base::Context& ctx, const std::string& volumeMid,
                                                            const mutablelayer::ReadKey& readKey,
                                                            tolmtypes::TolmVolumeDag volume,
                                                            const tolmtypes::MidDesc& entry);

}  // namespace tolm::fsnamespace
