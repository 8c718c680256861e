// Signed records of the control-plane DHT as peers send them: the envelope decoder and the
// namespace's validator and selector. A value the validator accepts is an envelope that decodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "fuzz/fuzz.h"
#include "fuzz/keys.h"
#include "src/p2p/records/records.h"

namespace {

using tolm::fuzz::bytesOf;
using tolm::fuzz::fixedKey;

const std::string& recordKey() {
  static const std::string key =
      tolm::p2p::dhtRecordKey(tolm::fuzz::fixedKey(1).peerId().toBase58(), tolm::p2p::kTolmAgentMetricsRecordName);
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The protobuf runtime logs every text field that is not UTF-8; the readers report it themselves.
  static const google::protobuf::LogSilencer quiet;
  const std::span<const uint8_t> in(data, size);
  auto envelope = tolm::p2p::unmarshalEnvelopeObject(in);
  tolm::p2p::TolmDhtRecordValidatorStruct validator;
  if (validator.Validate(recordKey(), in) && !envelope) std::abort();
  // The input under a key of its own text, as a peer may name any key.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)validator.Validate(text.substr(0, 120), in);
  std::vector<kad::Bytes> values{kad::Bytes(in.begin(), in.end()), kad::Bytes(in.begin(), in.begin() + size / 2)};
  auto chosen = validator.Select(recordKey(), values);
  if (chosen && *chosen >= values.size()) std::abort();
  return 0;
}

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  auto key = fixedKey(1);
  return {{"signed-metrics", tolm::p2p::makeDhtRecordValue(recordKey(), bytesOf("payload"), 7, key).value()},
          {"signed-by-another", tolm::p2p::makeDhtRecordValue(recordKey(), bytesOf("payload"), 1, fixedKey(2)).value()}};
}
