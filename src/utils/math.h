// Rounding, and small generic comparisons. Pure; safe from any thread.
#pragma once

namespace tolm::utils {

// round(value * 10^places) / 10^places, halves away from zero (on the binary value: 2.675 to 2
// places gives 2.67).
double RoundFloat(double value, int places);

// a when a < b, else b.
template <typename T>
T Min(T a, T b) {
  return a < b ? a : b;
}
// b when a < b, else a.
template <typename T>
T Max(T a, T b) {
  return a < b ? b : a;
}

// An ordering test by two keys, for sorting: the first pair (x1, y1) decides unless equal, then
// the second (x2, y2). A flag set to true orders its key from high to low. False when both pairs
// are equal, so that it is a strict ordering that std::sort may use.
template <typename A, typename B>
bool LexicographicalOrder2Var(A x1, A y1, bool f1, B x2, B y2, bool f2) {
  if (x1 < y1) return !f1;
  if (y1 < x1) return f1;
  if (x2 < y2) return !f2;
  if (y2 < x2) return f2;
  return false;
}

}  // namespace tolm::utils
