// Record validators by namespace. A record key has the form "/<namespace>/<rest>"; the
// validator registered for the namespace decides whether a value may be stored or taken from a
// lookup (`Validate`) and which of several values is the best (`Select`, an index into the
// list). Keys of an unregistered namespace are refused. Validators are called concurrently from
// the DHT's threads and must be thread-safe; the registry is filled before the DHT starts and is
// read-only afterwards.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/kad/message.h"

namespace kad {

inline const Error ErrInvalidRecordKey = Error::sentinel("invalid record keytype");
inline const Error ErrNoValidator = Error::sentinel("no validator for the record namespace");
inline const Error ErrOlderValue = Error::sentinel("can't replace a newer value with an older value");

class Validator {
 public:
  virtual ~Validator() = default;
  virtual Result<void> Validate(std::string_view key, std::span<const uint8_t> value) = 0;
  virtual Result<size_t> Select(std::string_view key, const std::vector<Bytes>& values) = 0;
};

// The namespace of `key` ("tolm" for "/tolm/..."), or ErrInvalidRecordKey.
Result<std::string> recordNamespace(std::string_view key);

class NamespacedValidator final : public Validator {
 public:
  void add(std::string ns, std::shared_ptr<Validator> v);
  bool empty() const { return byNamespace_.empty(); }
  Result<void> Validate(std::string_view key, std::span<const uint8_t> value) override;
  Result<size_t> Select(std::string_view key, const std::vector<Bytes>& values) override;

 private:
  Result<Validator*> find(std::string_view key) const;
  std::map<std::string, std::shared_ptr<Validator>, std::less<>> byNamespace_;
};

}  // namespace kad
