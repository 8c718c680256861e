/*
 * Picks a validator by the first path element of a record key and forwards the call to it. Both
 * Validate() and Select() go through find(), so a malformed key or unknown namespace fails before
 * a validator runs.
 */
#include "lib/kad/validator.h"

namespace kad {

Result<std::string> recordNamespace(std::string_view key) {
  if (key.size() < 2 || key[0] != '/') return std::unexpected(ErrInvalidRecordKey);
  // For "/pk/abc" the second slash is at 3, giving "pk"; for "//x" it is at 1, an empty namespace.
  auto end = key.find('/', 1);
  if (end == std::string_view::npos || end == 1) return std::unexpected(ErrInvalidRecordKey);
  return std::string(key.substr(1, end - 1));
}

void NamespacedValidator::add(std::string ns, std::shared_ptr<Validator> v) { byNamespace_[std::move(ns)] = std::move(v); }

// The returned pointer is borrowed from byNamespace_, which keeps the validator alive.
Result<Validator*> NamespacedValidator::find(std::string_view key) const {
  auto ns = recordNamespace(key);
  if (!ns) return std::unexpected(ns.error());
  auto it = byNamespace_.find(*ns);
  if (it == byNamespace_.end()) return std::unexpected(ErrNoValidator);
  return it->second.get();
}

Result<void> NamespacedValidator::Validate(std::string_view key, std::span<const uint8_t> value) {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  return (*v)->Validate(key, value);
}

Result<size_t> NamespacedValidator::Select(std::string_view key, const std::vector<Bytes>& values) {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (values.empty()) return std::unexpected(Error("no values to select from"));
  auto i = (*v)->Select(key, values);
  // Lets callers index `values` with the result whatever the validator returned.
  if (i && *i >= values.size()) return std::unexpected(Error("validator selected a value out of range"));
  return i;
}

}  // namespace kad
