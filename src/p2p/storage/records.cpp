/*
 * Converts the storage exchange's records to and from MessagePack, and the storage request to and
 * from JSON, along with the RFC 3339 time text this needs. The MessagePack decoders reset their
 * target and hand a per-key callback to one shared map walker, which skips unknown keys. Nil, null
 * and absent fields read as empty values, while an error in a known field stops the decoding. A
 * MessagePack target may be left partly filled after a failure.
 */
#include "src/p2p/storage/records.h"

#include <cmath>
#include <ctime>

#include <nlohmann/json.hpp>

#include "lib/base/format.h"
#include "lib/base/json/writer.h"
#include "src/config/config.h"

namespace tolm::p2p::storage {
namespace {

using base::msgpack::Reader;
using base::msgpack::Type;
using base::msgpack::Writer;

// ---- MessagePack field readers: nil reads as the empty value ----

base::Result<std::string> readText(Reader& r) {
  if (r.readNilIf()) return std::string();
  auto s = r.readStr();
  if (!s) return std::unexpected(s.error());
  return std::string(*s);
}

base::Result<std::vector<uint8_t>> readBytes(Reader& r) {
  if (r.readNilIf()) return std::vector<uint8_t>();
  auto b = r.readBin();
  if (!b) return std::unexpected(b.error());
  return std::vector<uint8_t>(b->begin(), b->end());
}

base::Result<int64_t> readInt64(Reader& r) {
  if (r.readNilIf()) return int64_t{0};
  return r.readInt();
}

// Takes a time in either of two forms, chosen by the type of the next value: RFC 3339 text or a
// MessagePack timestamp. Nil gives the clock's epoch.
base::Result<base::WallTime> readTime(Reader& r) {
  if (r.readNilIf()) return base::WallTime{};
  auto type = r.peekType();
  if (!type) return std::unexpected(type.error());
  if (*type == Type::Str || *type == Type::Bin) {
    auto s = r.readStr();
    if (!s) return std::unexpected(s.error());
    return parseRfc3339(*s);
  }
  auto ts = r.readTimestamp();
  if (!ts) return std::unexpected(ts.error());
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(std::chrono::seconds(ts->seconds) +
                                                                             std::chrono::nanoseconds(ts->nanoseconds)));
}

void writeTime(Writer& w, base::WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rest = ns % 1'000'000'000;
  // The nanosecond part is unsigned, so a time before 1970 borrows a second. For -1.5 s the
  // division gives -1 and -500000000, which becomes -2 and 500000000.
  if (rest < 0) {
    secs -= 1;
    rest += 1'000'000'000;
  }
  w.timestamp({secs, static_cast<uint32_t>(rest)});
}

// Walks a map, calling `field(key)` for each member; `field` reads the value and returns
// false for a key it does not know (the value is then skipped).
template <typename F>
base::Result<void> readMap(Reader& r, std::string_view record, F&& field) {
  // Nil leaves the target as the caller set it, which is why the decoders clear theirs before they
  // come here.
  if (r.readNilIf()) return base::ok();
  auto n = r.readMapHeader();
  if (!n) return std::unexpected(n.error().wrap(std::string(record)));
  for (uint32_t i = 0; i < *n; i++) {
    auto key = r.readStr();
    if (!key) return std::unexpected(key.error().wrap(std::string(record)));
    // The callback must read exactly one value when it returns true and nothing when it returns
    // false. Otherwise the next key would be read from the wrong place.
    auto known = field(*key);
    if (!known) return std::unexpected(known.error().wrap(base::sprintf("%s.%s", record, *key)));
    if (!*known) {
      if (auto s = r.skip(); !s) return std::unexpected(s.error().wrap(std::string(record)));
    }
  }
  return base::ok();
}

// Stores a reader's result and reports the key as known, so a field takes one line in a callback.
// On an error `out` keeps its old value.
template <typename T>
base::Result<bool> assign(base::Result<T> v, T& out) {
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return true;
}

// ---- JSON of the storage request ----

// Copies a JSON value (as the metrics converter builds it) through the exact writer.
void writeJson(base::json::Writer& w, const nlohmann::ordered_json& j) {
  // Signed, unsigned and floating numbers each keep their own kind, so an unsigned value above the
  // int64 range isn't forced through a signed one.
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::object:
      w.beginObject();
      for (auto it = j.begin(); it != j.end(); ++it) {
        w.key(it.key());
        writeJson(w, it.value());
      }
      w.endObject();
      break;
    case nlohmann::ordered_json::value_t::array:
      w.beginArray();
      for (const auto& e : j) writeJson(w, e);
      w.endArray();
      break;
    case nlohmann::ordered_json::value_t::string: w.value(j.get_ref<const std::string&>()); break;
    case nlohmann::ordered_json::value_t::boolean: w.value(j.get<bool>()); break;
    case nlohmann::ordered_json::value_t::number_integer: w.value(j.get<int64_t>()); break;
    case nlohmann::ordered_json::value_t::number_unsigned: w.value(j.get<uint64_t>()); break;
    case nlohmann::ordered_json::value_t::number_float: w.value(j.get<double>()); break;
    // Null lands here, and so would a binary value, which JSON can't express.
    default: w.null(); break;
  }
}

// An empty list is written as [], not as null.
void writeTexts(base::json::Writer& w, const std::vector<std::string>& list) {
  w.beginArray();
  for (const auto& s : list) w.value(s);
  w.endArray();
}

base::Result<std::string> jsonText(const nlohmann::json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::fail(base::sprintf("json: %s is not a string", key));
  return it->get<std::string>();
}

base::Result<int64_t> jsonInt(const nlohmann::json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return int64_t{0};
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    const auto u = it->get<uint64_t>();
    if (u > uint64_t(INT64_MAX)) return base::fail(base::sprintf("json: %s overflows int64", key));
    return int64_t(u);
  }
  // A number with a fraction or an exponent is refused even if it is whole: 5.0 and 1e3 both parse
  // as floating point and end here.
  return base::fail(base::sprintf("json: %s is not an integer", key));
}

base::Result<std::vector<std::string>> jsonTexts(const nlohmann::json& j, std::string_view key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return base::fail(base::sprintf("json: %s is not an array", key));
  // One element of another type, null included, fails the whole list.
  for (const auto& e : *it) {
    if (!e.is_string()) return base::fail(base::sprintf("json: an element of %s is not a string", key));
    out.push_back(e.get<std::string>());
  }
  return out;
}

base::Result<base::WallTime> jsonTime(const nlohmann::json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::WallTime{};
  if (!it->is_string()) return base::fail(base::sprintf("json: %s is not a time text", key));
  return parseRfc3339(it->get_ref<const std::string&>());
}

// The local zone's offset at the moment `t`, not at the present one, so a summer date gets its
// summer offset even when formatted in winter.
std::chrono::seconds localOffset(base::WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return std::chrono::seconds(tm.tm_gmtoff);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the year before and a leap day
  // falls at the very end of its year.
  y -= m <= 2;
  // Division rounds toward zero, so a negative year is first lowered by 399 to land in the
  // 400-year era below it. That keeps `yoe` within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0. With March as month 0, (153 * month + 2) / 5 is the
  // number of days before that month: April gives 155 / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For 1970-01-01
  // the era is 4, `yoe` 369, `doy` 306 and `doe` 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

// ---- Records ----

void toMsgpack(Writer& w, const PinReqArgs& a) {
  // The count must equal the number of key and value pairs written after it. A reader takes it at
  // its word, so a new field has to raise it too.
  w.mapHeader(2);
  w.str("CidDesc");
  tolmtypes::toMsgpack(w, a.CidDesc);
  w.str("Block");
  w.bin(a.Block);
}

base::Result<void> fromMsgpack(Reader& r, PinReqArgs& a) {
  // Clears what a reused object held before, since a key missing from the input doesn't touch its
  // field.
  a = {};
  return readMap(r, "PinReqArgs", [&](std::string_view key) -> base::Result<bool> {
    if (key == "CidDesc") {
      if (auto d = tolmtypes::fromMsgpack(r, a.CidDesc); !d) return std::unexpected(d.error());
      return true;
    }
    if (key == "Block") return assign(readBytes(r), a.Block);
    return false;
  });
}

void toMsgpack(Writer& w, const PinProxyArgs& a) {
  w.mapHeader(2);
  w.str("Req");
  toMsgpack(w, a.Req);
  w.str("Destination");
  w.bin(a.Destination);
}

base::Result<void> fromMsgpack(Reader& r, PinProxyArgs& a) {
  a = {};
  return readMap(r, "PinProxyArgs", [&](std::string_view key) -> base::Result<bool> {
    // The nested record is read by its own decoder from the same reader, which it leaves just
    // after that record.
    if (key == "Req") {
      if (auto d = fromMsgpack(r, a.Req); !d) return std::unexpected(d.error());
      return true;
    }
    if (key == "Destination") return assign(readBytes(r), a.Destination);
    return false;
  });
}

void toMsgpack(Writer& w, const StoreArgs& a) {
  w.mapHeader(1);
  w.str("CidDescList");
  w.arrayHeader(static_cast<uint32_t>(a.CidDescList.size()));
  for (const auto& d : a.CidDescList) tolmtypes::toMsgpack(w, d);
}

base::Result<void> fromMsgpack(Reader& r, StoreArgs& a) {
  a = {};
  return readMap(r, "StoreArgs", [&](std::string_view key) -> base::Result<bool> {
    if (key != "CidDescList") return false;
    // Nil has been consumed by now, so the key counts as handled and the list stays empty.
    if (r.readNilIf()) return true;
    auto n = r.readArrayHeader();
    if (!n) return std::unexpected(n.error());
    // `n` is only the count the input declares. Elements are read and appended one at a time with
    // nothing reserved from it, so a count larger than the data fails at the first missing
    // element.
    for (uint32_t i = 0; i < *n; i++) {
      CidDesc d;
      if (auto e = tolmtypes::fromMsgpack(r, d); !e) return std::unexpected(e.error());
      a.CidDescList.push_back(std::move(d));
    }
    return true;
  });
}

// ---- Storage request ----

std::string formatRfc3339Nano(base::WallTime t) { return formatRfc3339Nano(t, localOffset(t)); }

std::string formatRfc3339Nano(base::WallTime t, std::chrono::seconds utcOffset) {
  // Shifts the time by the offset and then splits it as if it were UTC, which gives the wall clock
  // reading of that zone.
  const auto local = t + utcOffset;
  // Rounds down rather than toward zero, so the time within the day is never negative. One second
  // before 1970 in UTC is day -1 plus 86399 s, written 1969-12-31T23:59:59Z.
  auto days = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd(days);
  const auto inDay = std::chrono::duration_cast<std::chrono::nanoseconds>(local - days);
  const int64_t secs = inDay.count() / 1'000'000'000;
  const int64_t nanos = inDay.count() % 1'000'000'000;
  std::string out = base::sprintf("%04d-%02d-%02dT%02d:%02d:%02d", int(ymd.year()), unsigned(ymd.month()),
                                  unsigned(ymd.day()), secs / 3600, (secs / 60) % 60, secs % 60);
  // Pads to nine digits before trimming zeros from the right: 50000000 ns becomes "050000000" and
  // then ".05". A zero fraction is left out whole, and because `nanos` isn't zero here the
  // trimming always stops at a digit.
  if (nanos != 0) {
    std::string frac = base::sprintf("%09d", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  const int64_t off = utcOffset.count();
  if (off == 0) return out + "Z";
  // The sign is written separately because dividing a negative offset would put a minus into both
  // parts. An offset of -12600 s gives 3 and 30, hence "-03:30".
  const int64_t a = off < 0 ? -off : off;
  return out + (off < 0 ? "-" : "+") + base::sprintf("%02d:%02d", a / 3600, (a / 60) % 60);
}

base::Result<base::WallTime> parseRfc3339(std::string_view s) {
  auto bad = [&] { return base::fail(base::sprintf("parsing time %q as RFC 3339: bad format", s)); };
  // Reads exactly `n` decimal digits. A sign, a space or the end of the text gives no value, so
  // callers may ask for positions beyond the end.
  auto digits = [&](size_t at, size_t n) -> std::optional<int64_t> {
    if (at + n > s.size()) return std::nullopt;
    int64_t v = 0;
    for (size_t i = at; i < at + n; i++) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // The shortest valid text has 19 characters of date and time plus a "Z". The length is tested
  // first because the separator tests index up to position 16.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') return bad();
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2), se = digits(17, 2);
  // Hour 24 and the leap second 60 are refused along with other values out of range.
  if (!y || !mo || !d || !h || !mi || !se || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *se > 59) {
    return bad();
  }
  size_t at = 19;
  int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    at++;
    size_t n = 0;
    while (at + n < s.size() && s[at + n] >= '0' && s[at + n] <= '9') n++;
    // A point needs at least one digit after it, and more than nine would be finer than a
    // nanosecond.
    if (n == 0 || n > 9) return bad();
    nanos = *digits(at, n);
    // Scales the digits up to nanoseconds: ".25" reads as 25 with `n` = 2, and seven
    // multiplications by ten give 250000000.
    for (size_t i = n; i < 9; i++) nanos *= 10;
    at += n;
  }
  int64_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    at++;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    // `at` stands on the sign, so the hours begin one further on, the colon is at +3 and the
    // minutes begin at +4. The zone takes six characters in all.
    auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    if (!oh || !om || at + 3 >= s.size() || s[at + 3] != ':' || *oh > 23 || *om > 59) return bad();
    offset = (*oh * 3600 + *om * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return bad();
  }
  // Text left over after the zone makes the whole time invalid.
  if (at != s.size()) return bad();
  const int64_t days = daysFromCivil(*y, unsigned(*mo), unsigned(*d));
  // The offset is subtracted because local time is UTC plus offset: 12:00 at +05:30 is 43200 -
  // 19800 = 23400 s, or 06:30 UTC.
  const int64_t secs = days * 86400 + *h * 3600 + *mi * 60 + *se - offset;
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(std::chrono::seconds(secs) +
                                                                             std::chrono::nanoseconds(nanos)));
}

// The offset comes from `Timestamp` alone and serves both times, so `AnswerBefore` is written in
// the same offset even if the local clock changes between the two.
base::Result<std::string> encodeStorageRequest(const StorageRequest& q) {
  return encodeStorageRequest(q, localOffset(q.Timestamp));
}

base::Result<std::string> encodeStorageRequest(const StorageRequest& q, std::chrono::seconds utcOffset) {
  base::json::Writer w;
  w.beginObject();
  w.key("MessageType").value(q.MessageType);
  w.key("MessageVersion").value(q.MessageVersion);
  w.key("Timestamp").value(formatRfc3339Nano(q.Timestamp, utcOffset));
  w.key("AnswerBefore").value(formatRfc3339Nano(q.AnswerBefore, utcOffset));
  w.key("ID").value(q.ID);
  w.key("CutOffDuration").value(q.CutOffDuration);
  w.key("Size").value(q.Size);
  w.key("NodeClass").value(q.NodeClass);
  w.key("ControlPlaneNodeId").value(q.ControlPlaneNodeId);
  w.key("DataPlaneNodeId").value(q.DataPlaneNodeId);
  w.key("DataPlaneMaddrs");
  writeTexts(w, q.DataPlaneMaddrs);
  w.key("TolmAgentMetrics");
  // Absent metrics are still written, as null, so the key is present in every request. The decoder
  // reads null and a missing key alike.
  if (q.TolmAgentMetrics) {
    writeJson(w, tolmtypes::metricsToJson(*q.TolmAgentMetrics));
  } else {
    w.null();
  }
  w.key("UploadPlaneNodeId").value(q.UploadPlaneNodeId);
  w.key("IpfsNodeId").value(q.IpfsNodeId);
  w.key("IpfsMaddrs");
  writeTexts(w, q.IpfsMaddrs);
  w.endObject();
  return w.finish();
}

base::Result<StorageRequest> decodeStorageRequest(std::string_view text) {
  // Tested before parsing, so an oversized message costs no parsing work or memory.
  if (text.size() > kMaxStorageRequestBytes) {
    return base::fail(base::sprintf("storage request of %d bytes is larger than %d bytes", text.size(), kMaxStorageRequestBytes));
  }
  // The last argument turns exceptions off; bad input then comes back as a discarded value, which
  // the next line tests.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::fail("invalid character in storage request: not JSON");
  if (!j.is_object()) return base::fail("json: storage request is not an object");
  StorageRequest q;
  q.MessageType.clear();
  q.MessageVersion.clear();
  base::Error err("");
  bool failed = false;
  // Keeps the first error and ignores later results. The readers in the calls below still run
  // after a failure, since arguments are evaluated before the call, but they change nothing in
  // `q`.
  auto take = [&](auto result, auto& out) {
    if (failed) return;
    if (!result) {
      err = result.error();
      failed = true;
      return;
    }
    out = std::move(*result);
  };
  take(jsonText(j, "MessageType"), q.MessageType);
  take(jsonText(j, "MessageVersion"), q.MessageVersion);
  take(jsonTime(j, "Timestamp"), q.Timestamp);
  take(jsonTime(j, "AnswerBefore"), q.AnswerBefore);
  take(jsonText(j, "ID"), q.ID);
  take(jsonInt(j, "CutOffDuration"), q.CutOffDuration);
  take(jsonInt(j, "Size"), q.Size);
  take(jsonText(j, "NodeClass"), q.NodeClass);
  take(jsonText(j, "ControlPlaneNodeId"), q.ControlPlaneNodeId);
  take(jsonText(j, "DataPlaneNodeId"), q.DataPlaneNodeId);
  take(jsonTexts(j, "DataPlaneMaddrs"), q.DataPlaneMaddrs);
  take(jsonText(j, "UploadPlaneNodeId"), q.UploadPlaneNodeId);
  take(jsonText(j, "IpfsNodeId"), q.IpfsNodeId);
  take(jsonTexts(j, "IpfsMaddrs"), q.IpfsMaddrs);
  if (failed) return std::unexpected(err);
  // Metrics come last, once the plain fields have all been read without error. The pointer stays
  // null when the key is absent or null.
  if (auto it = j.find("TolmAgentMetrics"); it != j.end() && !it->is_null()) {
    auto m = std::make_shared<TolmAgentMetrics>();
    if (auto r = tolmtypes::metricsFromJson(*it, *m); !r) return std::unexpected(r.error().wrap("TolmAgentMetrics"));
    q.TolmAgentMetrics = std::move(m);
  }
  return q;
}

// Gives an empty string for a class the configuration doesn't list, so callers must expect one.
std::string nodeKindOf(std::string_view nodeClass) {
  const auto& kinds = config::NodeClassKinds();
  auto it = kinds.find(nodeClass);
  return it == kinds.end() ? std::string() : it->second;
}

// Prefers the control plane id and falls back to the upload plane id, which may be empty as well.
// The result refers into `a` and must not be used after `a` is gone.
const std::string& peerKeyOf(const StorageRequestResponse& a) {
  return a.ControlPlaneNodeId.empty() ? a.UploadPlaneNodeId : a.ControlPlaneNodeId;
}

}  // namespace tolm::p2p::storage

namespace tolm::tolmtypes {

using p2p::storage::assign;
using p2p::storage::readBytes;
using p2p::storage::readInt64;
using p2p::storage::readMap;
using p2p::storage::readText;
using p2p::storage::readTime;
using p2p::storage::writeTime;

void toMsgpack(base::msgpack::Writer& w, const CidDesc& d) {
  w.mapHeader(7);
  w.str("Cid");
  w.str(d.Cid);
  w.str("Version");
  w.integer(d.Version);
  w.str("Size");
  w.integer(d.Size);
  w.str("Encryption");
  // A map inside the map: it counts as a single value among the seven, and its own header covers
  // just "Key".
  w.mapHeader(1);
  w.str("Key");
  w.bin(d.Encryption.Key);
  w.str("Type");
  w.str(d.Type);
  w.str("MPTR");
  w.str(d.MPTR);
  w.str("HashCID");
  w.str(d.HashCID);
}

base::Result<void> fromMsgpack(base::msgpack::Reader& r, CidDesc& d) {
  d = {};
  return readMap(r, "CidDesc", [&](std::string_view key) -> base::Result<bool> {
    if (key == "Cid") return assign(readText(r), d.Cid);
    if (key == "Version") return assign(readInt64(r), d.Version);
    if (key == "Size") return assign(readInt64(r), d.Size);
    if (key == "Type") return assign(readText(r), d.Type);
    if (key == "MPTR") return assign(readText(r), d.MPTR);
    if (key == "HashCID") return assign(readText(r), d.HashCID);
    if (key == "Encryption") {
      // Walks the inner map with the same reader. A nil here leaves the key bytes empty, as the
      // reset above set them.
      auto e = readMap(r, "Encryption", [&](std::string_view k) -> base::Result<bool> {
        if (k == "Key") return assign(readBytes(r), d.Encryption.Key);
        return false;
      });
      if (!e) return std::unexpected(e.error());
      return true;
    }
    return false;
  });
}

void toMsgpack(base::msgpack::Writer& w, const StorageRequestResponse& a) {
  w.mapHeader(12);
  w.str("MessageType");
  w.str(a.MessageType);
  w.str("MessageVersion");
  w.str(a.MessageVersion);
  w.str("Timestamp");
  writeTime(w, a.Timestamp);
  w.str("ValidUntil");
  writeTime(w, a.ValidUntil);
  w.str("ID");
  w.str(a.ID);
  w.str("Size");
  w.integer(a.Size);
  w.str("NodeClass");
  w.str(a.NodeClass);
  w.str("ControlPlaneNodeId");
  w.str(a.ControlPlaneNodeId);
  w.str("DataPlaneNodeId");
  w.str(a.DataPlaneNodeId);
  w.str("TolmAgentMetrics");
  if (a.TolmAgentMetrics) {
    writeMetricsMsgpack(w, *a.TolmAgentMetrics);
  } else {
    // The nil keeps the pair complete. Leaving out both key and value would make the header's 12
    // wrong.
    w.nil();
  }
  w.str("UploadPlaneNodeId");
  w.str(a.UploadPlaneNodeId);
  w.str("IpfsNodeId");
  w.str(a.IpfsNodeId);
}

base::Result<void> fromMsgpack(base::msgpack::Reader& r, StorageRequestResponse& a) {
  a = {};
  return readMap(r, "StorageRequestResponse", [&](std::string_view key) -> base::Result<bool> {
    if (key == "MessageType") return assign(readText(r), a.MessageType);
    if (key == "MessageVersion") return assign(readText(r), a.MessageVersion);
    if (key == "Timestamp") return assign(readTime(r), a.Timestamp);
    if (key == "ValidUntil") return assign(readTime(r), a.ValidUntil);
    if (key == "ID") {
      // A UUID in its 16-byte binary form is read as its canonical text.
      auto t = r.peekType();
      // A failed peek isn't reported here but falls through to the text reader, which meets the
      // same input.
      if (t && *t == base::msgpack::Type::Bin) {
        auto b = r.readBin();
        if (!b) return std::unexpected(b.error());
        if (b->size() != 16) return base::fail("a binary UUID is not 16 bytes");
        std::string hex;
        for (size_t i = 0; i < 16; i++) {
          // Dashes go before bytes 4, 6, 8 and 10, which groups the 32 hex digits as 8-4-4-4-12,
          // 36 characters in all.
          if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
          hex += base::sprintf("%02x", (*b)[i]);
        }
        a.ID = hex;
        return true;
      }
      return assign(readText(r), a.ID);
    }
    if (key == "Size") return assign(readInt64(r), a.Size);
    if (key == "NodeClass") return assign(readText(r), a.NodeClass);
    if (key == "ControlPlaneNodeId") return assign(readText(r), a.ControlPlaneNodeId);
    if (key == "DataPlaneNodeId") return assign(readText(r), a.DataPlaneNodeId);
    if (key == "UploadPlaneNodeId") return assign(readText(r), a.UploadPlaneNodeId);
    if (key == "IpfsNodeId") return assign(readText(r), a.IpfsNodeId);
    if (key == "TolmAgentMetrics") {
      // Takes the complete value off the reader first, so the conversion works on a value of its
      // own and the reader already stands at the next key.
      auto v = r.readValue();
      if (!v) return std::unexpected(v.error());
      if (v->isNil()) return true;
      auto m = std::make_shared<TolmAgentMetrics>();
      if (auto d = metricsFromMsgpack(*v, *m); !d) return std::unexpected(d.error());
      // Set only after the conversion has succeeded, so a failure never leaves half-read metrics
      // in the record.
      a.TolmAgentMetrics = std::move(m);
      return true;
    }
    return false;
  });
}

}  // namespace tolm::tolmtypes
