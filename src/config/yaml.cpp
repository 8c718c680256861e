// Reading and writing "config.yaml" and reading "tolmconfig.yaml" with yaml-cpp.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <string_view>
#include <type_traits>

#include "lib/base/format.h"
#include "src/config/config.h"

namespace tolm::config {
namespace {

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool validUtf8(std::string_view s) {
  // Each round decodes one code point and moves on by its length, so `i` is at a lead byte
  // whenever the text is valid so far. An empty text is valid.
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the sequence length: 0x41 gives 1, and 0xC3 gives 2, as
    // 0xC3 >> 5 is 6. A stray continuation byte such as 0xA9 gives 0 and is refused.
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // Keeps the payload bits of the lead byte. For C3 A9, n is 2 and the mask 0x7F >> 2 is 0x1F,
    // leaving 3; the loop then yields (3 << 6) | 0x29 = 0xE9.
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest code point that needs each length; a lower one is an overlong form. C0 80 decodes
    // to 0, below 0x80, and fails.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// Reads one optional scalar. A missing or null key leaves `field` as it was, so a value the caller
// had before survives. The field is assigned only after conversion and checks succeed. Conversion
// errors thrown by yaml-cpp are turned into a failed result with the line number; marks count from
// 0, hence the + 1.
template <typename T>
base::Result<void> readField(const YAML::Node& map, std::string_view key, std::optional<T>& field) {
  YAML::Node node = map[std::string(key)];
  // IsDefined() must be asked first: the lookup of an absent key in a const map gives an invalid
  // node, on which IsNull() throws.
  if (!node.IsDefined() || node.IsNull()) return base::ok();
  if (!node.IsScalar()) return base::fail(base::sprintf("yaml: field '%s' must be a single value", key));
  try {
    T value = node.as<T>();
    // The file is written back at every start, and a text that is not UTF-8 cannot be written
    // as it was read (the writer's quoted form replaces such bytes).
    if constexpr (std::is_same_v<T, std::string>) {
      if (!validUtf8(value)) {
        return base::fail(base::sprintf("yaml: line %d: field '%s' is not UTF-8 text", node.Mark().line + 1, key));
      }
    }
    field = std::move(value);
  } catch (const YAML::Exception&) {
    return base::fail(base::sprintf("yaml: line %d: cannot read %q into field '%s'", node.Mark().line + 1,
                                    node.Scalar(), key));
  }
  return base::ok();
}

// Whether a plain scalar with this text would read back as something other than a text.
bool needsQuotes(const std::string& s) {
  // An empty plain scalar is null in YAML, and readField would then treat the field as absent.
  if (s.empty()) return true;
  // A control character (a carriage return at the end of a value, say) does not survive a plain
  // scalar; the double-quoted form escapes it.
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7F) return true;
  }
  static const std::regex special(
      "~|null|true|false|yes|no|on|off|y|n|[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|"
      "[-+]?\\.(inf|nan)|0x[0-9a-f]+|0o[0-7]+",
      std::regex::icase | std::regex::optimize);
  return std::regex_match(s, special);
}

// An unset field is written as null, which readField reads back as unset. An empty text is written
// as "" and so stays distinct from it.
void emitText(YAML::Emitter& out, const std::optional<std::string>& value) {
  if (!value) {
    out << YAML::Null;
  } else if (needsQuotes(*value)) {
    out << YAML::DoubleQuoted << *value;
  } else {
    out << *value;
  }
}

void emitInt(YAML::Emitter& out, const std::optional<int64_t>& value) {
  if (value) {
    out << *value;
  } else {
    out << YAML::Null;
  }
}

void emitBool(YAML::Emitter& out, const std::optional<bool>& value) {
  if (value) {
    out << YAML::TrueFalseBool << YAML::LowerCase << *value;
  } else {
    out << YAML::Null;
  }
}

// Gives callers a mapping or an error. An empty document, or one holding only comments, becomes an
// empty map, so every field then reads as absent. A top-level list or single value is refused.
base::Result<YAML::Node> loadMapping(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return base::fail(base::sprintf("yaml: %s", e.what()));
  }
  if (root.IsNull() || !root.IsDefined()) return YAML::Node(YAML::NodeType::Map);
  if (!root.IsMap()) return base::fail("yaml: the document is not a mapping of keys to values");
  return root;
}

}  // namespace

// Works on a copy of `into` and assigns it only once every field was read, so a failure leaves the
// caller's record untouched. Keys absent from the text keep the values `into` had, and unknown
// keys are ignored.
base::Result<void> parseConfigYaml(std::string_view text, AgentConfigStruct& into) {
  auto root = loadMapping(text);
  if (!root) return std::unexpected(root.error());
  AgentConfigStruct c = into;
  const YAML::Node& m = *root;
  // The braced list is evaluated in full, left to right, before the loop starts. All fields are
  // therefore read even if an early one fails, and the first failure in list order is returned.
  for (auto r : {readField(m, "class", c.Class), readField(m, "controlplanelistenaddress", c.ControlPlaneListenAddress),
                 readField(m, "controlplanelistentcpport1", c.ControlPlaneListenTcpPort1),
                 readField(m, "controlplaneprivatekey", c.ControlPlanePrivateKey),
                 readField(m, "controlplanenodeid", c.ControlPlaneNodeId),
                 readField(m, "dataplanelistenaddress", c.DataPlaneListenAddress),
                 readField(m, "dataplanelistentcpport1", c.DataPlaneListenTcpPort1),
                 readField(m, "dataplaneprivatekey", c.DataPlanePrivateKey),
                 readField(m, "dataplanenodeid", c.DataPlaneNodeId),
                 readField(m, "peerselectiontimeout", c.PeerSelectionTimeout), readField(m, "loglevel", c.LogLevel),
                 readField(m, "logrotationsize", c.LogRotationSize), readField(m, "logrotationdays", c.LogRotationDays),
                 readField(m, "datalocation", c.DataLocation),
                 readField(m, "forcelimitedconnectivity", c.ForceLimitedConnectivity),
                 readField(m, "enabledatarepair", c.EnableDataRepair),
                 readField(m, "tolmnetloglevel", c.TolmNetLogLevel), readField(m, "profilingtoken", c.ProfilingToken)}) {
    if (!r) return r;
  }
  into = std::move(c);
  return base::ok();
}

// Writes each key, with null for unset fields, in a fixed order. The key names must match those in
// parseConfigYaml, or a value would be lost on the next read. Comments and unknown keys of an
// earlier file are not carried over.
std::string serializeConfigYaml(const AgentConfigStruct& c) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "class" << YAML::Value;
  emitText(out, c.Class);
  out << YAML::Key << "controlplanelistenaddress" << YAML::Value;
  emitText(out, c.ControlPlaneListenAddress);
  out << YAML::Key << "controlplanelistentcpport1" << YAML::Value;
  emitInt(out, c.ControlPlaneListenTcpPort1);
  out << YAML::Key << "controlplaneprivatekey" << YAML::Value;
  emitText(out, c.ControlPlanePrivateKey);
  out << YAML::Key << "controlplanenodeid" << YAML::Value;
  emitText(out, c.ControlPlaneNodeId);
  out << YAML::Key << "dataplanelistenaddress" << YAML::Value;
  emitText(out, c.DataPlaneListenAddress);
  out << YAML::Key << "dataplanelistentcpport1" << YAML::Value;
  emitInt(out, c.DataPlaneListenTcpPort1);
  out << YAML::Key << "dataplaneprivatekey" << YAML::Value;
  emitText(out, c.DataPlanePrivateKey);
  out << YAML::Key << "dataplanenodeid" << YAML::Value;
  emitText(out, c.DataPlaneNodeId);
  out << YAML::Key << "peerselectiontimeout" << YAML::Value;
  emitInt(out, c.PeerSelectionTimeout);
  out << YAML::Key << "loglevel" << YAML::Value;
  emitText(out, c.LogLevel);
  out << YAML::Key << "logrotationsize" << YAML::Value;
  emitInt(out, c.LogRotationSize);
  out << YAML::Key << "logrotationdays" << YAML::Value;
  emitInt(out, c.LogRotationDays);
  out << YAML::Key << "datalocation" << YAML::Value;
  emitText(out, c.DataLocation);
  out << YAML::Key << "forcelimitedconnectivity" << YAML::Value;
  emitBool(out, c.ForceLimitedConnectivity);
  out << YAML::Key << "enabledatarepair" << YAML::Value;
  emitBool(out, c.EnableDataRepair);
  out << YAML::Key << "tolmnetloglevel" << YAML::Value;
  emitText(out, c.TolmNetLogLevel);
  out << YAML::Key << "profilingtoken" << YAML::Value;
  emitText(out, c.ProfilingToken);
  out << YAML::EndMap;
  std::string text = out.c_str();
  text.push_back('\n');
  return text;
}

base::Result<TolmAgentConfigStruct> parseTolmConfigYaml(std::string_view text) {
  auto root = loadMapping(text);
  if (!root) return std::unexpected(root.error());
  TolmAgentConfigStruct result;
  // A missing or null key leaves the list empty. A null item is not a scalar and fails the whole
  // read.
  auto readList = [&](const char* key, std::vector<std::string>& into) -> base::Result<void> {
    YAML::Node node = (*root)[key];
    if (!node.IsDefined() || node.IsNull()) return base::ok();
    if (!node.IsSequence()) return base::fail(base::sprintf("yaml: field '%s' must be a list", key));
    for (const auto& item : node) {
      if (!item.IsScalar()) return base::fail(base::sprintf("yaml: field '%s' must be a list of texts", key));
      // Takes the text of the scalar without conversion, so an unquoted 123 becomes "123".
      into.push_back(item.Scalar());
    }
    return base::ok();
  };
  if (auto r = readList("controlplanesupernodes", result.ControlPlaneSuperNodes); !r) return std::unexpected(r.error());
  if (auto r = readList("dataplanesupernodes", result.DataPlaneSuperNodes); !r) return std::unexpected(r.error());
  std::optional<std::string> swarmKey;
  if (auto r = readField(*root, "dataplaneswarmkey", swarmKey); !r) return std::unexpected(r.error());
  result.DataPlaneSwarmKey = swarmKey.value_or("");
  return result;
}

// Masks in two passes. The first goes line by line and replaces the value of each unindented
// secret key, leaving other lines as they are. The second takes the values found by the YAML
// parser and replaces them wherever they occur, but only for keys that the first pass did not
// meet.
std::string maskSecrets(std::string_view fileText) {
  auto isSecret = [](std::string_view key) {
    return std::ranges::find(kSecretConfigKeys, key) != std::end(kSecretConfigKeys);
  };
  // Values as the YAML reader sees them, to catch any that the line rules below do not reach
  // (flow mappings, quoted keys on unusual layouts).
  std::vector<std::pair<std::string_view, std::string>> secretValues;
  // A parse error is ignored on purpose: the line pass needs no valid YAML, so a broken file is
  // still masked by it.
  try {
    YAML::Node root = YAML::Load(std::string(fileText));
    if (root.IsMap()) {
      for (auto key : kSecretConfigKeys) {
        YAML::Node v = root[std::string(key)];
        // Empty values must be left out. Searching for an empty text matches at every position, so
        // the replacement loop at the end would never finish.
        if (v.IsDefined() && v.IsScalar() && !v.Scalar().empty()) secretValues.emplace_back(key, v.Scalar());
      }
    }
  } catch (const YAML::Exception&) {
  }
  std::vector<std::string> maskedKeys;

  std::string out;
  bool skippingContinuation = false;
  size_t pos = 0;
  while (pos < fileText.size()) {
    size_t end = fileText.find('\n', pos);
    // `next` includes the line break, or is the end of the text when the last line has none:
    // "a\nb" is split into "a\n" and "b".
    size_t next = end == std::string_view::npos ? fileText.size() : end + 1;
    std::string_view line = fileText.substr(pos, next - pos);
    pos = next;
    std::string_view body = line;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);

    bool indented = !body.empty() && (body.front() == ' ' || body.front() == '\t');
    if (skippingContinuation) {
      // A multi-line value goes on in indented lines; blank lines stay.
      if (indented) continue;
      if (body.find_first_not_of(" \t") == std::string_view::npos) {
        out.append(line);
        continue;
      }
      skippingContinuation = false;
    }
    // Only unindented lines are looked at as top-level keys; an indented line belongs to a nested
    // or continued value.
    if (!indented) {
      std::string_view key = body;
      size_t colon = key.find(':');
      if (colon != std::string_view::npos) {
        key = key.substr(0, colon);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
        // Strips one pair of matching quotes, so that "key", 'key' and key compare alike. The
        // output keeps the key as it was written.
        if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front()) {
          key = key.substr(1, key.size() - 2);
        }
        if (isSecret(key)) {
          maskedKeys.emplace_back(key);
          out.append(body.substr(0, colon + 1));
          out.push_back(' ');
          out.append(kSecretMask);
          // Puts back the line's own ending, be it "\r\n", "\n" or nothing at the end of the text.
          out.append(line.substr(body.size()));
          skippingContinuation = true;
          continue;
        }
      }
    }
    out.append(line);
  }
  for (const auto& [key, secret] : secretValues) {
    // The line pass already replaced this value, so the same text under another key is left
    // readable.
    if (std::ranges::find(maskedKeys, key) != maskedKeys.end()) continue;
    size_t at = 0;
    while ((at = out.find(secret, at)) != std::string::npos) {
      out.replace(at, secret.size(), kSecretMask);
      // Goes on behind the inserted mask. Searching it again would loop forever if the secret were
      // part of the mask text.
      at += kSecretMask.size();
    }
  }
  return out;
}

}  // namespace tolm::config
