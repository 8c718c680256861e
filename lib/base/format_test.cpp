/*
 * Pins down the exact text produced by sprintf, sprint, sprintln, formatFloat and durationText,
 * including the texts for verbs that do not fit their argument. Each test formats literal values
 * and compares whole strings, so a change in padding, rounding or escaping shows up as a mismatch.
 * The tests share no fixture; the one that prints time points changes the process time zone while
 * it runs.
 */
#include "lib/base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <limits>
#include <map>
#include <unordered_map>
#include <optional>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Sprintf, IntegersLikeGo) {
  EXPECT_EQ(sprintf("%d", 42), "42");
  EXPECT_EQ(sprintf("%v", -7), "-7");
  EXPECT_EQ(sprintf("%5d|%-5d|", 42, 42), "   42|42   |");
  // The zeros belong between sign and digits, not in front of the sign.
  EXPECT_EQ(sprintf("%05d", -42), "-0042");
  EXPECT_EQ(sprintf("%02d:%02d", 3, 15), "03:15");
  EXPECT_EQ(sprintf("%+d % d", 5, 5), "+5  5");
  EXPECT_EQ(sprintf("%x %X %#x %o %b", 255, 255, 255, 8, 5), "ff FF 0xff 10 101");
  EXPECT_EQ(sprintf("%x", -255), "-ff");
  EXPECT_EQ(sprintf("%.3d", 7), "007");
  // An integer is taken as a code point by %c and %q, while %U is not supported and yields the
  // mismatch text.
  EXPECT_EQ(sprintf("%c %q %U", 65, 65, 65), "A 'A' %!U(int=65)");
  // The minimum has no positive counterpart in int64_t, and the next line's maximum does not fit a
  // signed type; both must survive the split into magnitude and sign.
  EXPECT_EQ(sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  // uint8_t has to print as a number, not as a character.
  EXPECT_EQ(sprintf("%d", uint8_t{200}), "200");
  // The '*' takes its width from the argument list, so 4 is the width and 1 the value.
  EXPECT_EQ(sprintf("%*d|", 4, 1), "   1|");
}

TEST(Sprintf, FloatsLikeGo) {
  struct Case {
    const char* tmpl;
    double v;
    const char* want;
  };
  // The rows sit on both sides of the switch to exponent form (123456 and 1e6, 0.0001 and 1e-5)
  // and cover rounding: 0.05 gives "0.1" because the nearest double lies slightly above 0.05.
  const Case cases[] = {
      {"%v", 1e6, "1e+06"},         {"%v", 123456.0, "123456"},    {"%v", 1234567.0, "1.234567e+06"},
      {"%v", 0.1, "0.1"},           {"%v", 1e-5, "1e-05"},         {"%v", 0.0001, "0.0001"},
      {"%v", 3.0, "3"},             {"%v", -2.5, "-2.5"},          {"%v", 2.5e21, "2.5e+21"},
      {"%v", 0.0, "0"},             {"%f", 3.14159, "3.141590"},   {"%.2f", 3.14159, "3.14"},
      {"%8.3f|", 3.14159, "   3.142|"}, {"%-8.2f|", 3.14159, "3.14    |"}, {"%06.2f", 3.14159, "003.14"},
      {"%06.2f", -3.14159, "-03.14"}, {"%.0f", 2.5, "2"},          {"%.1f", 0.05, "0.1"},
      {"%e", 1234.5678, "1.234568e+03"}, {"%E", 1234.5678, "1.234568E+03"}, {"%g", 1234.5678, "1234.5678"},
      {"%.3g", 1234.5678, "1.23e+03"}, {"%+.1f", 2.0, "+2.0"},     {"%.2f", 100.0, "100.00"},
      {"%v", 100.5, "100.5"},        {"%f", 1e20, "100000000000000000000.000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(sprintf(c.tmpl, c.v), c.want);
  }
  // A float must keep its own shortest digits instead of showing the longer expansion of its
  // double value.
  EXPECT_EQ(sprintf("%v", 0.1f), "0.1");
  EXPECT_EQ(sprintf("%v", 16777216.0f), "1.6777216e+07");
  EXPECT_EQ(sprintf("%v %v %v", std::nan(""), INFINITY, -INFINITY), "NaN +Inf -Inf");
  // The precision has no effect on an infinity; the width still applies.
  EXPECT_EQ(sprintf("%5.1f|", INFINITY), " +Inf|");
}

TEST(FormatFloat, LikeStrconv) {
  // 'f' never switches to an exponent, so the single digit is followed by 21 zeros.
  EXPECT_EQ(formatFloat(1e21, 'f', -1, 64), "1000000000000000000000");
  EXPECT_EQ(formatFloat(1e-7, 'e', -1, 64), "1e-07");
  EXPECT_EQ(formatFloat(0.1, 'f', -1, 32), "0.1");
  EXPECT_EQ(formatFloat(-0.0, 'f', -1, 64), "-0");
  EXPECT_EQ(formatFloat(123.456, 'f', 1, 64), "123.5");
  // The smallest subnormal and the largest finite double mark the ends of the exponent range.
  EXPECT_EQ(formatFloat(5e-324, 'g', -1, 64), "5e-324");
  EXPECT_EQ(formatFloat(1.7976931348623157e308, 'g', -1, 64), "1.7976931348623157e+308");
}

TEST(Sprintf, StringsAndQuoting) {
  std::string s = "hello";
  std::string_view sv = "view";
  EXPECT_EQ(sprintf("%s %v %s %s", s, sv, "lit", 'c'), "hello view lit c");
  EXPECT_EQ(sprintf("%10s|%-10s|", "abc", "abc"), "       abc|abc       |");
  // The text is three bytes but two runes, so width 5 leaves three blanks.
  EXPECT_EQ(sprintf("%5s|", "\xC2\xB5s"), "   \xC2\xB5s|");  // width counts runes
  EXPECT_EQ(sprintf("%.2s", "hello"), "he");
  EXPECT_EQ(sprintf("%q", "hi\n\"x\"\\"), "\"hi\\n\\\"x\\\"\\\\\"");
  // Both leading bytes come out as \x, for different reasons: 01 is a control character, ff is not
  // valid UTF-8. The two bytes after them form a printable rune and stay as they are.
  EXPECT_EQ(sprintf("%q", std::string("\x01\xff\xC3\xA9")), "\"\\x01\\xffé\"");
  EXPECT_EQ(sprintf("%x % x %X", "hi", "hi", "hi"), "6869 68 69 6869");
  EXPECT_EQ(sprintf("%t %v", true, false), "true false");
  EXPECT_EQ(sprintf("%d", "hi"), "%!d(string=hi)");
  EXPECT_EQ(sprintf("%s", true), "%!s(bool=true)");
  EXPECT_EQ(sprintf("%T %T %T", 1, "a", 1.5), "int string float64");
  // A null C string prints as nil instead of being read.
  const char* none = nullptr;
  EXPECT_EQ(sprintf("%v", none), "<nil>");
}

TEST(Sprintf, NilErrorsOptionalsAndSequences) {
  Error err("disk full");
  EXPECT_EQ(sprintf("write failed: %v", err), "write failed: disk full");
  EXPECT_EQ(sprintf("write failed: %w", err), "write failed: disk full");
  EXPECT_EQ(sprintf("%q", err), "\"disk full\"");
  EXPECT_EQ(sprintf("%v", nullptr), "<nil>");
  // Nil suits %v, but under %s it is reported as a mismatch.
  EXPECT_EQ(sprintf("%s", nullptr), "%!s(<nil>)");
  EXPECT_EQ(sprintf("%v %v", std::optional<int>(), std::optional<int>(4)), "<nil> 4");
  EXPECT_EQ(sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(sprintf("%q", std::vector<std::string>{"a", "b"}), "[\"a\" \"b\"]");
  // Width applies to each element, not to the bracketed list.
  EXPECT_EQ(sprintf("%3d", std::vector<int>{1, 2}), "[  1   2]");
  EXPECT_EQ(sprintf("%v", std::vector<std::string>{}), "[]");
  std::vector<uint8_t> bytes{'h', 'i'};
  // A byte vector is a list of numbers under %v, but text under %s and hex bytes under %x.
  EXPECT_EQ(sprintf("%v %s %x", bytes, bytes, bytes), "[104 105] hi 6869");
  EXPECT_EQ(sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  // Keys are ordered by number; ordering them as text would put 10 before 2. The sort also makes
  // the result independent of the hash order.
  EXPECT_EQ(sprintf("%v", std::unordered_map<int, std::string>{{10, "x"}, {2, "y"}, {-1, "z"}}), "map[-1:z 2:y 10:x]");
}

// Rendered through toString, which itself calls sprintf, so formatting one argument can nest
// another call.
struct Point {
  int x, y;
  std::string toString() const { return sprintf("(%d,%d)", x, y); }
};

TEST(Sprintf, StringerTypes) {
  Point p{1, 2};
  const Point* pp = &p;
  const Point* none = nullptr;
  EXPECT_EQ(sprintf("at %v", p), "at (1,2)");
  EXPECT_EQ(sprintf("%8s|", p), "   (1,2)|");
  // A pointer prints what it points to, and a null one prints as nil.
  EXPECT_EQ(sprintf("%v %v", pp, none), "(1,2) <nil>");
  EXPECT_EQ(sprintf("%s", std::vector<Point>{{1, 2}, {3, 4}}), "[(1,2) (3,4)]");
}

TEST(Sprintf, PathsExceptionsAndTimes) {
  EXPECT_EQ(sprintf("open %s", std::filesystem::path("/tmp/x.log")), "open /tmp/x.log");
  EXPECT_EQ(sprintf("%v", std::runtime_error("bad thing")), "bad thing");
  // The expected text is in UTC, and tzset makes the C library read the changed variable.
  setenv("TZ", "UTC0", 1);
  tzset();
  // The 120 milliseconds print as ".12", without the trailing zero; the whole second below has no
  // fraction.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(120);
  EXPECT_EQ(sprintf("%v", t), "2023-11-14 22:13:20.12 +0000 UTC");
  EXPECT_EQ(sprintf("%v", std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))),
            "2023-11-14 22:13:20 +0000 UTC");
  // Leaves TZ unset for the tests that run later in this process.
  unsetenv("TZ");
  tzset();
}

TEST(Sprintf, ArgumentMismatchesLikeGo) {
  EXPECT_EQ(sprintf("%d %d", 1), "1 %!d(MISSING)");
  // Unused arguments are gathered in one note at the end, each with its type.
  EXPECT_EQ(sprintf("%d", 1, "a", 2), "1%!(EXTRA string=a, int=2)");
  EXPECT_EQ(sprintf("trailing %"), "trailing %!(NOVERB)");
  EXPECT_EQ(sprintf("100%%"), "100%");
  EXPECT_EQ(sprintf("%z", 3), "%!z(int=3)");
  EXPECT_EQ(sprintf("no verbs"), "no verbs");
}

TEST(DurationText, MatchesGo) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // The last two rows are the int64_t limits: the minimum's magnitude is one nanosecond larger
  // than the maximum, hence the final 8 against 7.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {320ms, "320ms"},
      {3300ms, "3.3s"},
      {1520ms, "1.52s"},
      {90s, "1m30s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {1h, "1h0m0s"},
      {-1s, "-1s"},
      {-1100ns, "-1.1\xC2\xB5s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(durationText(c.d), c.want);
  }
  EXPECT_EQ(sprintf("Agent started in : %v", 1520ms), "Agent started in : 1.52s");
  EXPECT_EQ(sprintf("%s", std::chrono::seconds(90)), "1m30s");
  // %d shows the count in nanoseconds, whatever unit the argument had.
  EXPECT_EQ(sprintf("%d", 2s), "2000000000");
}

TEST(Sprint, BlankOnlyBetweenNonStrings) {
  EXPECT_EQ(sprint("count: ", 5), "count: 5");
  EXPECT_EQ(sprint(5, 6), "5 6");
  EXPECT_EQ(sprint("a", "b"), "ab");
  // A blank needs a non-string on both sides, so the string in the middle suppresses both.
  EXPECT_EQ(sprint(1, "a", 2), "1a2");
  // An Error counts as a non-string here, although it prints as text.
  EXPECT_EQ(sprint(Error("boom"), 5), "boom 5");
  EXPECT_EQ(sprint(1.5, true, nullptr), "1.5 true <nil>");
  EXPECT_EQ(sprint(), "");
  // sprintln puts a blank between operands even next to strings, and ends the line.
  EXPECT_EQ(sprintln("a", 1, "b"), "a 1 b\n");
}

}  // namespace
}  // namespace base
