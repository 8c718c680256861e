/*
 * Gives the ring buffer deque its non-template parts: helpers that throw base::Panic on misuse,
 * and the check that a decoded JSON form must pass before fromJson replaces any state.
 */
#include "src/utils/deque.h"

#include "lib/base/format.h"
#include "lib/base/log.h"

namespace tolm::utils::detail {

void dequePanic(std::string message) { throw base::Panic(message); }

void dequeIndexPanic(int i, int n) { throw base::Panic(base::sprintf("deque: index out of range %d with length %d", i, n)); }

std::string checkDequeShape(size_t cap, int head, int tail, int count, int minCap) {
  const bool pow2 = cap == 0 || (cap & (cap - 1)) == 0;
  if (!pow2 || cap > (1u << 30)) return "deque: buffer length is not a power of two";
  const int c = static_cast<int>(cap);
  if (count < 0 || count > c) return "deque: count out of range";
  if (c == 0 ? (head != 0 || tail != 0) : (head < 0 || head >= c || tail < 0 || tail >= c))
    return "deque: head or tail out of range";
  // Masking wraps the sum: with capacity 16, head 14 and count 3, tail must be 17 & 15 = 1.
  if (c > 0 && ((head + count) & (c - 1)) != tail) return "deque: head, tail and count disagree";
  if (minCap != 0 && (minCap < 16 || (minCap & (minCap - 1)) != 0)) return "deque: minimum capacity is not a power of two";
  return "";
}

}  // namespace tolm::utils::detail
