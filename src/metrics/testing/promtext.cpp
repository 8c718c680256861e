/*
 * Turns an exposition text into families of samples in one pass over its lines, and stops with an
 * error at the first broken rule. HELP and TYPE lines open a family, and each sample line joins
 * the family being read or opens an untyped one under its own name. The current family, the names
 * already opened and the series already seen are kept across lines, which is how split families
 * and repeated series are caught. Histograms are checked after the last line, once their buckets
 * and counts are complete.
 */
#include "src/metrics/testing/promtext.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

namespace tolm::metrics::testing {
namespace {

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

bool validMetricName(std::string_view n) {
  if (n.empty() || !isNameStart(n[0])) return false;
  for (char c : n) {
    if (!isNameChar(c)) return false;
  }
  return true;
}

// isNameStart accepts a colon, which metric names may hold but label names may not, so it is
// refused here separately.
bool validLabelName(std::string_view n) {
  if (n.empty() || n[0] == ':' || !isNameStart(n[0])) return false;
  for (char c : n) {
    if (c == ':' || !isNameChar(c)) return false;
  }
  return true;
}

// The special spellings are matched first because the character filter below would refuse their
// letters. The filter also keeps out forms that strtod would take but the format does not, such as
// hexadecimal numbers or leading blanks.
bool parseNumber(std::string_view text, double& out) {
  if (text == "NaN") return out = NAN, true;
  if (text == "+Inf" || text == "Inf") return out = INFINITY, true;
  if (text == "-Inf") return out = -INFINITY, true;
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
  }
  const std::string s(text);
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  // The whole text must be used up: for "1e" strtod stops after the 1, so the number is refused,
  // while "1e5" gives 100000.
  return end == s.c_str() + s.size();
}

base::Error lineError(size_t line, const std::string& what) {
  return base::Error("line " + std::to_string(line) + ": " + what);
}

// The family a sample name belongs to, given the family being read.
bool belongs(const Family& f, const std::string& sample) {
  if (f.type == "summary") return sample == f.name || sample == f.name + "_sum" || sample == f.name + "_count";
  if (f.type == "histogram") {
    return sample == f.name + "_bucket" || sample == f.name + "_sum" || sample == f.name + "_count";
  }
  return sample == f.name;
}

// Samples are first grouped by their labels without "le", then each group is checked alone. For
// example, h_bucket{path="a",le="5"} and h_count{path="a"} both get the key "path=a," and so meet.
base::Result<void> checkHistograms(const Family& f) {
  // Per series (labels other than "le"): buckets non-decreasing in bound and count, "+Inf" last
  // and equal to _count.
  std::map<std::string, std::vector<std::pair<double, double>>> buckets;
  std::map<std::string, double> counts;
  for (const auto& s : f.samples) {
    std::string key;
    for (const auto& [n, v] : s.labels) {
      if (n != "le") key += n + "=" + v + ",";
    }
    if (s.name == f.name + "_bucket") {
      double le = 0;
      if (!parseNumber(s.label("le"), le)) return base::fail(f.name + ": a bucket without a valid le");
      buckets[key].push_back({le, s.value});
    } else if (s.name == f.name + "_count") {
      counts[key] = s.value;
    }
  }
  for (const auto& [key, list] : buckets) {
    for (size_t i = 1; i < list.size(); ++i) {
      // Bounds must rise strictly, while counts may stay equal: bounds 1, 5, +Inf with counts 2,
      // 2, 3 pass, but counts 2, 1, 3 do not. The negated comparison also refuses a NaN bound, for
      // which every ordering test is false.
      if (!(list[i].first > list[i - 1].first) || list[i].second < list[i - 1].second) {
        return base::fail(f.name + ": buckets out of order");
      }
    }
    if (list.empty() || !std::isinf(list.back().first)) return base::fail(f.name + ": no +Inf bucket");
    // The presence test comes first because counts[key] would insert a zero for a missing _count,
    // which would then match an empty histogram.
    if (!counts.contains(key) || counts[key] != list.back().second) {
      return base::fail(f.name + ": _count differs from the +Inf bucket");
    }
  }
  return {};
}

}  // namespace

// An absent label and one written with an empty value look the same to the caller, so parseText
// treats both as missing for "quantile" and "le".
std::string Sample::label(std::string_view name) const {
  for (const auto& [n, v] : labels) {
    if (n == name) return v;
  }
  return "";
}

// An empty text is valid and gives an empty list. Errors found while reading a line carry its
// number, counted from 1 with blank and comment lines included.
base::Result<std::vector<Family>> parseText(std::string_view text) {
  std::vector<Family> families;
  std::set<std::string> seenNames;
  std::set<std::string> seenSeries;
  if (!text.empty() && text.back() != '\n') return base::fail("the text does not end with a line feed");
  size_t lineNo = 0;
  // Points into families, whose elements may move when it grows, so open sets it again after each
  // push_back.
  Family* current = nullptr;
  bool currentHasSamples = false;

  // Makes the named family current. Going on with the current family is fine, but a name opened
  // earlier and left since is refused, so the lines of one family must stand together.
  auto open = [&](const std::string& name) -> base::Result<void> {
    if (current && current->name == name) return {};
    if (seenNames.contains(name)) return base::fail("family " + name + " appears twice");
    seenNames.insert(name);
    // A family starts as "untyped" and keeps that type unless a TYPE line changes it.
    families.push_back(Family{name, "", "untyped", {}});
    current = &families.back();
    currentHasSamples = false;
    return {};
  };

  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A line feed is sure to be found, since the text was checked to end with one and whole lines
    // are removed each time.
    text.remove_prefix(nl + 1);
    ++lineNo;
    if (line.empty()) continue;
    if (line[0] == '#') {
      const bool help = line.starts_with("# HELP ");
      const bool type = line.starts_with("# TYPE ");
      if (!help && !type) continue;  // a plain comment
      std::string_view rest = line.substr(7);
      const size_t sp = rest.find(' ');
      if (sp == std::string_view::npos) return std::unexpected(lineError(lineNo, "HELP or TYPE without a text"));
      const std::string name(rest.substr(0, sp));
      std::string_view value = rest.substr(sp + 1);
      if (!validMetricName(name)) return std::unexpected(lineError(lineNo, "bad metric name " + name));
      // Must be read before open, which makes the names equal in either case.
      const bool sameFamily = current && current->name == name;
      if (auto r = open(name); !r) return std::unexpected(lineError(lineNo, r.error().text()));
      if (help) {
        if (sameFamily && !current->help.empty()) return std::unexpected(lineError(lineNo, "second HELP"));
        std::string unescaped;
        // Only a doubled backslash and a backslash with n are valid here; a quote needs no escape
        // in HELP, unlike in a label value.
        for (size_t i = 0; i < value.size(); ++i) {
          if (value[i] != '\\') {
            unescaped += value[i];
            continue;
          }
          if (i + 1 == value.size()) return std::unexpected(lineError(lineNo, "HELP ends in a backslash"));
          const char e = value[++i];
          if (e == '\\') unescaped += '\\';
          else if (e == 'n') unescaped += '\n';
          else return std::unexpected(lineError(lineNo, "bad escape in HELP"));
        }
        current->help = unescaped;
      } else {
        // The type decides which sample names belong to the family, so it has to be known before
        // its first sample. For a family just opened the flag is already reset.
        if (currentHasSamples) return std::unexpected(lineError(lineNo, "TYPE after the samples"));
        if (sameFamily && current->type != "untyped") return std::unexpected(lineError(lineNo, "second TYPE"));
        const std::string t(value);
        if (t != "counter" && t != "gauge" && t != "summary" && t != "histogram" && t != "untyped") {
          return std::unexpected(lineError(lineNo, "unknown type " + t));
        }
        current->type = t;
      }
      continue;
    }

    // A sample.
    Sample s;
    size_t i = 0;
    while (i < line.size() && isNameChar(line[i])) ++i;
    s.name = std::string(line.substr(0, i));
    if (!validMetricName(s.name)) return std::unexpected(lineError(lineNo, "bad sample name"));
    std::set<std::string> labelNames;
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (true) {
        // Testing for the brace at the top of each round accepts both an empty list {} and a comma
        // after the last label, as in {a="1",}.
        if (i < line.size() && line[i] == '}') {
          ++i;
          break;
        }
        size_t start = i;
        while (i < line.size() && isNameChar(line[i])) ++i;
        const std::string ln(line.substr(start, i - start));
        if (!validLabelName(ln)) return std::unexpected(lineError(lineNo, "bad label name '" + ln + "'"));
        if (!labelNames.insert(ln).second) return std::unexpected(lineError(lineNo, "label " + ln + " twice"));
        if (line.substr(i, 2) != "=\"") return std::unexpected(lineError(lineNo, "label without =\""));
        i += 2;
        std::string lv;
        // Reads up to the first unescaped quote; commas, braces and blanks inside the value are
        // plain text.
        while (true) {
          if (i >= line.size()) return std::unexpected(lineError(lineNo, "unterminated label value"));
          const char c = line[i++];
          if (c == '"') break;
          if (c == '\\') {
            if (i >= line.size()) return std::unexpected(lineError(lineNo, "unterminated escape"));
            const char e = line[i++];
            if (e == '\\') lv += '\\';
            else if (e == '"') lv += '"';
            else if (e == 'n') lv += '\n';
            else return std::unexpected(lineError(lineNo, "bad escape in a label value"));
          } else {
            lv += c;
          }
        }
        s.labels.emplace_back(ln, lv);
        if (i < line.size() && line[i] == ',') ++i;
        else if (i < line.size() && line[i] == '}') continue;
        else return std::unexpected(lineError(lineNo, "bad label list"));
      }
    }
    if (i >= line.size() || line[i] != ' ') return std::unexpected(lineError(lineNo, "no space before the value"));
    std::string_view rest = line.substr(i + 1);
    const size_t sp = rest.find(' ');
    std::string_view valueText = rest.substr(0, sp);
    if (!parseNumber(valueText, s.value)) return std::unexpected(lineError(lineNo, "bad value"));
    // The time stamp is optional and may not hold a decimal point: 1700000000000 passes, 1.5 does
    // not. It is checked and then dropped.
    if (sp != std::string_view::npos) {
      double ts = 0;
      if (!parseNumber(rest.substr(sp + 1), ts) || rest.substr(sp + 1).find('.') != std::string_view::npos) {
        return std::unexpected(lineError(lineNo, "bad time stamp"));
      }
    }

    if (!current || !belongs(*current, s.name)) {
      // A sample of a family without HELP or TYPE: an untyped family of its own name.
      if (auto r = open(s.name); !r) return std::unexpected(lineError(lineNo, r.error().text()));
      // Reached with a mismatch when the sample bears the current family's own name but its type
      // does not allow that: a plain "h" inside histogram h makes open return early, and is
      // refused here.
      if (!belongs(*current, s.name)) return std::unexpected(lineError(lineNo, s.name + " outside its family"));
    }
    if (current->type == "summary" && s.name == current->name && s.label("quantile").empty()) {
      return std::unexpected(lineError(lineNo, "summary sample without quantile"));
    }
    if (current->type == "histogram" && s.name == current->name + "_bucket" && s.label("le").empty()) {
      return std::unexpected(lineError(lineNo, "bucket without le"));
    }
    // Labels are sorted so that their order does not matter: m{b="2",a="1"} and m{a="1",b="2"}
    // both give "m{a=1,b=2," and the second is refused. The copy leaves the sample's own labels in
    // written order.
    std::string series = s.name + "{";
    auto sorted = s.labels;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& [n, v] : sorted) series += n + "=" + v + ",";
    if (!seenSeries.insert(series).second) return std::unexpected(lineError(lineNo, "series " + series + "} twice"));
    current->samples.push_back(std::move(s));
    currentHasSamples = true;
  }
  // This waits for the end because _count may be written before or after the buckets.
  for (const auto& f : families) {
    if (f.type == "histogram") {
      if (auto r = checkHistograms(f); !r) return std::unexpected(r.error());
    }
  }
  return families;
}

}  // namespace tolm::metrics::testing
