// What the DAG codecs of every kind share: encoding with its log line, sealing and storing, and
// the reader's fetch, decryption and recognition steps. Internal to the package.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "src/transfer/dag.h"
#include "src/transfer/storage.h"
#include "src/tolmtypes/dag_codec.h"

namespace tolm::transfer::detail {

// The encoding of `record`; a failure logs "Unable to encode the dag to bytes: %s".
template <typename Record>
base::Result<Bytes> encodeLogged(const base::Context& ctx, const Record& record) {
  auto bytes = tolmtypes::encodeDag(record);
  if (!bytes) log().Errorf(ctx, "Unable to encode the dag to bytes: %s", bytes.error().text());
  return bytes;
}

// Derives the key from `plain` and `dedupKey` (random without one), encrypts and stores the block.
base::Result<StoredFileDag> sealAndStore(const base::Context& ctx, const Bytes& plain,
                                         std::optional<std::span<const uint8_t>> dedupKey);
base::Result<StoredDag> sealAndStoreDag(const base::Context& ctx, const Bytes& plain,
                                        std::optional<std::span<const uint8_t>> dedupKey);

// The block's bytes, decrypted with `key`. `onFetchError` and `onDecryptError` write the reader's
// own log lines.
base::Result<Bytes> fetchAndOpen(const base::Context& ctx, const std::string& cid, std::span<const uint8_t> key,
                                 const std::function<void(const base::Error&)>& onFetchError,
                                 const std::function<void(const base::Error&)>& onDecryptError);

// Logs that the bytes are neither a message nor an older record, with the older decoder's error.
void logUndecodable(const base::Context& ctx, const base::Error& error);

// The block key of a record, hex-decoded; a failure logs "Unable to decode block key: %s".
base::Result<Bytes> decodeBlockKey(const base::Context& ctx, const std::string& hexKey);

}  // namespace tolm::transfer::detail
