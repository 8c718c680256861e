/*
 * Converts protobuf messages to and from binary, JSON and MessagePack through descriptors and
 * reflection, so no message type needs code of its own. The JSON and MessagePack writers emit what
 * carriedFields selects and recurse into sub-messages. Their readers look up each key by proto
 * name, turn a plain value into a Scalar and pass it to setScalar, which checks type and range and
 * stores it. The public readers clear the target once, then recursive helpers fill it. A failed
 * JSON or MessagePack read keeps the fields stored before the error, while a failed binary decode
 * leaves the message empty.
 */
#include "src/tolmtypes/metrics.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>

#include <climits>
#include <limits>

#include "src/tolmtypes/dag_codec.h"

namespace tolm::tolmtypes {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The fields that the JSON and MessagePack forms carry: the present ones, in field-number order,
// without a double or float that compares equal to zero (a negative zero included).
std::vector<const FieldDescriptor*> carriedFields(const Message& m) {
  const Reflection* r = m.GetReflection();
  std::vector<const FieldDescriptor*> present;
  // ListFields reports only set singular fields and non-empty lists, already sorted by field
  // number, so the loop below has only the floating-point zeros left to drop.
  r->ListFields(m, &present);
  std::vector<const FieldDescriptor*> out;
  for (const FieldDescriptor* f : present) {
    // Lists skip the zero test: a zero element must stay, or the elements after it would shift.
    if (!f->is_repeated()) {
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE && r->GetDouble(m, f) == 0) continue;
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT && r->GetFloat(m, f) == 0) continue;
    }
    out.push_back(f);
  }
  return out;
}

// ---- JSON ----

template <typename Json>
Json scalarToJson(const Message& m, const FieldDescriptor* f, int index) {
  const Reflection* r = m.GetReflection();
  // An index of -1 reads a singular field, 0 or more reads that element of a list. The reflection
  // getters for the two are not interchangeable, so every case picks by this flag.
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
    case FieldDescriptor::CPPTYPE_INT64:
      return rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
    case FieldDescriptor::CPPTYPE_UINT32:
      return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case FieldDescriptor::CPPTYPE_UINT64:
      return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
    case FieldDescriptor::CPPTYPE_FLOAT:
      // The float is widened to the double that JSON numbers hold, so 0.1f is printed as
      // 0.10000000149011612.
      return rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
    case FieldDescriptor::CPPTYPE_BOOL:
      return rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
    case FieldDescriptor::CPPTYPE_ENUM:
      // Enums travel as their number, which is also what setScalar expects back.
      return rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
    case FieldDescriptor::CPPTYPE_STRING:
      return rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  // Only a message field gets here, and toJson sends those to itself instead.
  return nullptr;
}

template <typename Json>
Json toJson(const Message& m) {
  // Starting from an object rather than a null value makes a message without carried fields come
  // out as {}.
  Json out = Json::object();
  const Reflection* r = m.GetReflection();
  for (const FieldDescriptor* f : carriedFields(m)) {
    const bool isMessage = f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
    if (f->is_repeated()) {
      Json list = Json::array();
      for (int i = 0; i < r->FieldSize(m, f); ++i) {
        list.push_back(isMessage ? toJson<Json>(r->GetRepeatedMessage(m, f, i)) : scalarToJson<Json>(m, f, i));
      }
      out[f->name()] = std::move(list);
    } else {
      // The index -1 tells scalarToJson that the field is singular.
      out[f->name()] = isMessage ? toJson<Json>(r->GetMessage(m, f)) : scalarToJson<Json>(m, f, -1);
    }
  }
  return out;
}

// The full name includes package and message, as in "metrics field
// agentmetrics.TolmAgentSpeedTestResult.latency: expected an integer in range".
base::Error typeError(const FieldDescriptor* f, std::string_view wanted) {
  return base::Error("metrics field " + f->full_name() + ": expected " + std::string(wanted));
}

// One value read from either form, in the shape the setters need.
struct Scalar {
  // Tells which one of the members below holds the value; the others keep their defaults. Signed
  // and Unsigned are separate because neither 64-bit type covers the range of the other.
  enum Kind { Signed, Unsigned, Float, Bool, Text } kind;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::string s;
};

// Appends to a repeated field and overwrites a singular one. The checks come before the store, so
// a refused value leaves the field as it was.
base::Result<void> setScalar(Message& m, const FieldDescriptor* f, const Scalar& v) {
  const Reflection* r = m.GetReflection();
  const bool rep = f->is_repeated();
  // Checks an integer against lo and hi. A negative value is compared with lo only, since casting
  // it to unsigned would turn -1 into a huge number and fail the test against hi. Callers pass an
  // hi of at most INT64_MAX, which keeps the cast of an Unsigned value lossless. For an int32
  // field, 2147483648 is one above hi and fails.
  auto integral = [&](int64_t lo, uint64_t hi) -> base::Result<int64_t> {
    if (v.kind == Scalar::Signed && v.i >= lo && (v.i < 0 || static_cast<uint64_t>(v.i) <= hi)) return v.i;
    if (v.kind == Scalar::Unsigned && v.u <= hi) return static_cast<int64_t>(v.u);
    return std::unexpected(typeError(f, "an integer in range"));
  };
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      auto x = integral(INT32_MIN, INT32_MAX);
      if (!x) return std::unexpected(x.error());
      rep ? r->AddInt32(&m, f, static_cast<int32_t>(*x)) : r->SetInt32(&m, f, static_cast<int32_t>(*x));
      return {};
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      auto x = integral(INT64_MIN, INT64_MAX);
      if (!x) return std::unexpected(x.error());
      rep ? r->AddInt64(&m, f, *x) : r->SetInt64(&m, f, *x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      // Any number in the int32 range passes, whether or not the enum declares it; an enum name
      // given as text is refused.
      auto x = integral(INT32_MIN, INT32_MAX);
      if (!x) return std::unexpected(x.error());
      rep ? r->AddEnumValue(&m, f, static_cast<int>(*x)) : r->SetEnumValue(&m, f, static_cast<int>(*x));
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_UINT64: {
      const uint64_t hi = f->cpp_type() == FieldDescriptor::CPPTYPE_UINT32 ? UINT32_MAX : UINT64_MAX;
      uint64_t x = 0;
      // Both integer kinds are accepted, because a reader may deliver a small positive number as
      // either. A Signed -1 fails on the sign test before the cast could wrap it.
      if (v.kind == Scalar::Unsigned && v.u <= hi) x = v.u;
      else if (v.kind == Scalar::Signed && v.i >= 0 && static_cast<uint64_t>(v.i) <= hi) x = static_cast<uint64_t>(v.i);
      else return std::unexpected(typeError(f, "a non-negative integer in range"));
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_UINT32) {
        rep ? r->AddUInt32(&m, f, static_cast<uint32_t>(x)) : r->SetUInt32(&m, f, static_cast<uint32_t>(x));
      } else {
        rep ? r->AddUInt64(&m, f, x) : r->SetUInt64(&m, f, x);
      }
      return {};
    }
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT: {
      double x = 0;
      if (v.kind == Scalar::Float) x = v.d;
      else if (v.kind == Scalar::Signed) x = static_cast<double>(v.i);
      else if (v.kind == Scalar::Unsigned) x = static_cast<double>(v.u);
      else return std::unexpected(typeError(f, "a number"));
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) {
        rep ? r->AddFloat(&m, f, static_cast<float>(x)) : r->SetFloat(&m, f, static_cast<float>(x));
      } else {
        rep ? r->AddDouble(&m, f, x) : r->SetDouble(&m, f, x);
      }
      return {};
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      if (v.kind != Scalar::Bool) return std::unexpected(typeError(f, "a boolean"));
      rep ? r->AddBool(&m, f, v.b) : r->SetBool(&m, f, v.b);
      return {};
    case FieldDescriptor::CPPTYPE_STRING:
      if (v.kind != Scalar::Text) return std::unexpected(typeError(f, "a text"));
      // Bytes fields share this C++ type but may hold arbitrary data, so only real text fields are
      // checked. Refusing bad text here keeps it out of a message that encodeMetricsMessage would
      // later reject.
      if (f->type() == FieldDescriptor::TYPE_STRING && !validUtf8(v.s)) {
        return std::unexpected(typeError(f, "valid UTF-8"));
      }
      rep ? r->AddString(&m, f, v.s) : r->SetString(&m, f, v.s);
      return {};
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  // Reached for message fields, which the readers fill by recursion before they would call this.
  return std::unexpected(typeError(f, "a message"));
}

template <typename Json>
base::Result<Scalar> jsonScalar(const Json& j, const FieldDescriptor* f) {
  Scalar v{};
  // The unsigned test must come first: is_number_integer is also true for unsigned numbers, and
  // 18446744073709551615 read as int64_t would turn into -1.
  if (j.is_number_unsigned()) {
    v.kind = Scalar::Unsigned;
    v.u = j.template get<uint64_t>();
  } else if (j.is_number_integer()) {
    v.kind = Scalar::Signed;
    v.i = j.template get<int64_t>();
  } else if (j.is_number_float()) {
    v.kind = Scalar::Float;
    v.d = j.template get<double>();
    // An integral field also takes a float form that holds a whole number (1e3).
    const auto t = f->cpp_type();
    if (t != FieldDescriptor::CPPTYPE_DOUBLE && t != FieldDescriptor::CPPTYPE_FLOAT) {
      // The range is tested before the cast, because converting an out-of-range double to an
      // integer is undefined. The upper bound, 2^63, is excluded as int64_t cannot hold it. 1e3
      // becomes Signed 1000; 1.5 truncates to 1, differs, stays Float and is then refused by
      // setScalar.
      if (v.d >= -9223372036854775808.0 && v.d < 9223372036854775808.0 && v.d == static_cast<double>(static_cast<int64_t>(v.d))) {
        v.kind = Scalar::Signed;
        v.i = static_cast<int64_t>(v.d);
      } else if (v.d >= 0 && v.d < 18446744073709551616.0 && v.d == static_cast<double>(static_cast<uint64_t>(v.d))) {
        // Covers whole numbers from 2^63 to below 2^64, such as 1e19, which only uint64_t can
        // hold.
        v.kind = Scalar::Unsigned;
        v.u = static_cast<uint64_t>(v.d);
      }
    }
  } else if (j.is_boolean()) {
    v.kind = Scalar::Bool;
    v.b = j.template get<bool>();
  } else if (j.is_string()) {
    v.kind = Scalar::Text;
    v.s = j.template get<std::string>();
  } else {
    return std::unexpected(typeError(f, "a scalar value"));
  }
  return v;
}

template <typename Json>
base::Result<void> fromJson(const Json& j, Message& m) {
  if (!j.is_object()) return std::unexpected(base::Error("metrics message " + m.GetTypeName() + ": expected an object"));
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Only the exact proto name matches; a camel-case variant counts as an unknown key.
    const FieldDescriptor* f = d->FindFieldByName(it.key());
    // Null is skipped only as the value of a key. A null inside an array goes through the lambda
    // below and fails.
    if (!f || it->is_null()) continue;
    const bool isMessage = f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
    // Stores one value, either the field itself or one array element, so both paths below share
    // the same conversion and errors.
    auto one = [&](const Json& value) -> base::Result<void> {
      if (isMessage) {
        // The sub-message is created before its content is read, so an empty object still marks it
        // as present.
        Message* sub = f->is_repeated() ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
        return fromJson(value, *sub);
      }
      auto scalar = jsonScalar(value, f);
      if (!scalar) return std::unexpected(scalar.error());
      return setScalar(m, f, *scalar);
    };
    if (f->is_repeated()) {
      // A lone value is not wrapped into a list: a repeated field must come as an array, even for
      // one element.
      if (!it->is_array()) return std::unexpected(typeError(f, "an array"));
      for (const auto& e : *it) {
        if (auto ok = one(e); !ok) return ok;
      }
    } else if (auto ok = one(*it); !ok) {
      return ok;
    }
  }
  return {};
}

// ---- MessagePack ----

void writeScalar(base::msgpack::Writer& w, const Message& m, const FieldDescriptor* f, int index) {
  // Follows the index convention of scalarToJson: -1 for a singular field, otherwise the list
  // element.
  const Reflection* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      w.integer(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      return;
    case FieldDescriptor::CPPTYPE_INT64:
      w.integer(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      return;
    case FieldDescriptor::CPPTYPE_ENUM:
      w.integer(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
      return;
    case FieldDescriptor::CPPTYPE_UINT32:
      w.uinteger(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      return;
    case FieldDescriptor::CPPTYPE_UINT64:
      w.uinteger(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      return;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      w.float64(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
      return;
    case FieldDescriptor::CPPTYPE_FLOAT:
      // A float keeps its 32-bit width here, unlike in JSON, where it is widened.
      w.float32(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
      return;
    case FieldDescriptor::CPPTYPE_BOOL:
      w.boolean(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
      return;
    case FieldDescriptor::CPPTYPE_STRING: {
      const std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      // Bytes go out as bin, since str is meant for UTF-8 text.
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        w.bin(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
      } else {
        w.str(s);
      }
      return;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // Writes nothing, so a message field must not be passed in: the surrounding map or array
      // header has already promised a value. writeMetricsMsgpack handles those itself.
      return;
  }
}

base::Result<Scalar> msgpackScalar(const base::msgpack::Value& v, const FieldDescriptor* f) {
  using base::msgpack::Type;
  Scalar s{};
  // The type is switched on first, so each accessor is dereferenced only for the type it reads.
  switch (v.type()) {
    case Type::Int:
      s.kind = Scalar::Signed;
      s.i = *v.asInt();
      return s;
    case Type::Uint:
      s.kind = Scalar::Unsigned;
      s.u = *v.asUint();
      return s;
    case Type::Float32:
    case Type::Float64:
      // No whole-number conversion as in jsonScalar: a float stays Float, so setScalar refuses
      // 1000.0 for an integer field.
      s.kind = Scalar::Float;
      s.d = *v.asFloat();
      return s;
    case Type::Bool:
      s.kind = Scalar::Bool;
      s.b = *v.asBool();
      return s;
    case Type::Str:
      s.kind = Scalar::Text;
      s.s = std::string(*v.asStr());
      return s;
    case Type::Bin: {
      auto b = v.asBin();
      // Bin and str both become Text, so either fills a string or bytes field; setScalar still
      // checks UTF-8 for string fields.
      s.kind = Scalar::Text;
      s.s.assign(reinterpret_cast<const char*>(b->data()), b->size());
      return s;
    }
    default:
      return std::unexpected(typeError(f, "a scalar value"));
  }
}

}  // namespace

base::Result<std::string> encodeMetricsMessage(const Message& m) {
  // Checked before a byte is produced, so a failure never yields partial output. The cause lets
  // callers test for ErrInvalidUtf8 without matching the message text.
  if (const auto* bad = invalidUtf8Field(m)) {
    return std::unexpected(
        base::Error::withCause("string field " + bad->full_name() + " contains invalid UTF-8", ErrInvalidUtf8));
  }
  std::string out;
  m.ByteSizeLong();  // fills the cached sizes that SerializeWithCachedSizes relies on
  {
    // The inner scope matters: the coded stream hands unused buffer space back to the string
    // stream when destroyed, and only then does `out` have its final length.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Fixes the order of map entries, which protobuf otherwise leaves open, so equal messages give
    // equal bytes within one build.
    coded.SetSerializationDeterministic(true);
    m.SerializeWithCachedSizes(&coded);
  }
  return out;
}

base::Result<void> decodeMetricsMessage(std::span<const uint8_t> bytes, Message& m) {
  // Records come from peers: the runtime's own line about a bad text field would only be noise
  // on the standard error stream, so it is silenced and the failure returned instead.
  google::protobuf::LogSilencer quiet;
  m.Clear();
  // ParseFromArray takes an int length, so a larger size must be refused before the cast.
  if (bytes.size() > static_cast<size_t>(INT_MAX) || !m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    // A failed parse can leave the fields read so far, so they are wiped and the caller sees an
    // empty message.
    m.Clear();
    return std::unexpected(base::Error("unable to parse the bytes as " + m.GetTypeName()));
  }
  return {};
}

base::Result<void> decodeMetricsMessage(std::string_view bytes, Message& m) {
  return decodeMetricsMessage(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), m);
}

// The ordered type keeps insertion order, which makes the keys follow field numbers; the plain
// json type would sort them by name.
nlohmann::ordered_json metricsToJson(const Message& m) { return toJson<nlohmann::ordered_json>(m); }

// Clearing happens here and not in fromJson, so fields missing from the object end up unset
// instead of keeping older values.
base::Result<void> metricsFromJson(const nlohmann::json& j, Message& m) {
  m.Clear();
  return fromJson(j, m);
}

base::Result<void> metricsFromJson(const nlohmann::ordered_json& j, Message& m) {
  m.Clear();
  return fromJson(j, m);
}

void writeMetricsMsgpack(base::msgpack::Writer& w, const Message& m) {
  const Reflection* r = m.GetReflection();
  // The list is collected up front because the map header needs the entry count before the first
  // entry is written.
  const auto fields = carriedFields(m);
  w.mapHeader(static_cast<uint32_t>(fields.size()));
  for (const FieldDescriptor* f : fields) {
    w.str(f->name());
    const bool isMessage = f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      w.arrayHeader(static_cast<uint32_t>(n));
      for (int i = 0; i < n; ++i) {
        if (isMessage) writeMetricsMsgpack(w, r->GetRepeatedMessage(m, f, i));
        else writeScalar(w, m, f, i);
      }
    } else if (isMessage) {
      writeMetricsMsgpack(w, r->GetMessage(m, f));
    } else {
      writeScalar(w, m, f, -1);
    }
  }
}

namespace {

base::Result<void> fromMsgpack(const base::msgpack::Value& v, Message& m) {
  const auto* map = v.asMap();
  if (!map) return std::unexpected(base::Error("metrics message " + m.GetTypeName() + ": expected a map"));
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  for (const auto& [key, value] : *map) {
    auto name = key.asStr();
    // A key that is not text cannot name a field, so it is passed over like an unknown one.
    if (!name) continue;
    const FieldDescriptor* f = d->FindFieldByName(std::string(*name));
    if (!f || value.isNil()) continue;
    const bool isMessage = f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
    auto one = [&](const base::msgpack::Value& e) -> base::Result<void> {
      if (isMessage) {
        // As in fromJson, an empty map still creates the sub-message.
        Message* sub = f->is_repeated() ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
        return fromMsgpack(e, *sub);
      }
      auto scalar = msgpackScalar(e, f);
      if (!scalar) return std::unexpected(scalar.error());
      return setScalar(m, f, *scalar);
    };
    if (f->is_repeated()) {
      const auto* list = value.asArray();
      if (!list) return std::unexpected(typeError(f, "an array"));
      for (const auto& e : *list) {
        // Stops at the first bad element; those before it stay in the list.
        if (auto ok = one(e); !ok) return ok;
      }
    } else if (auto ok = one(value); !ok) {
      return ok;
    }
  }
  return {};
}

}  // namespace

base::Result<void> metricsFromMsgpack(const base::msgpack::Value& v, Message& m) {
  m.Clear();
  return fromMsgpack(v, m);
}

}  // namespace tolm::tolmtypes
