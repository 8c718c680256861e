/*
 * Replays a parsed nlohmann value as a series of Writer calls, so the Writer alone decides
 * escaping, number text and commas. Both write overloads lead to one recursive walk, and encode
 * runs that walk on a fresh Writer and returns finish(), where an error met on the way comes out.
 */
#include "lib/base/json/nlohmann.h"

namespace base::json {

namespace {

template <typename J>
void writeAny(Writer& w, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      w.null();
      return;
    case nlohmann::json::value_t::boolean:
      w.value(v.template get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      w.value(v.template get<int64_t>());
      return;
    // Kept apart from signed integers so that values above the int64_t maximum, such as
    // 18446744073709551615, come out exactly.
    case nlohmann::json::value_t::number_unsigned:
      w.value(v.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      w.value(v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      w.value(v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary: {
      const auto& b = v.get_binary();
      w.bytes(std::span<const uint8_t>(b.data(), b.size()));
      return;
    }
    case nlohmann::json::value_t::array:
      w.beginArray();
      for (const auto& e : v) writeAny(w, e);
      w.endArray();
      return;
    case nlohmann::json::value_t::object:
      w.beginObject();
      // Iterators are needed because a range-for over an object gives the values without their
      // names.
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.key(it.key());
        writeAny(w, it.value());
      }
      w.endObject();
      return;
  }
}

}  // namespace

void write(Writer& w, const nlohmann::json& v) { writeAny(w, v); }
void write(Writer& w, const nlohmann::ordered_json& v) { writeAny(w, v); }

Result<std::string> encode(const nlohmann::json& v, bool escapeHtml) {
  Writer w(escapeHtml);
  write(w, v);
  return w.finish();
}

Result<std::string> encode(const nlohmann::ordered_json& v, bool escapeHtml) {
  Writer w(escapeHtml);
  write(w, v);
  return w.finish();
}

}  // namespace base::json
