// A double-ended queue on a ring buffer whose capacity is a power of two: it doubles when full
// and halves when a quarter full, never below its minimum (16 unless SetMinCapacity says more).
//
// Thread-safety: PushBack, PushFront, PopFront, PopBack, Len, Raw and the JSON form take the
// deque's own mutex for their whole duration; the other operations do not, and callers that mix
// them with concurrent pushes or pops order their own access. Lock and Unlock do nothing (a
// checkpoint writer calls them around an encoding that takes the mutex itself).
// Misuse (popping an empty deque, an index out of range) throws base::Panic.
//
// JSON form: {"Buf": [every slot in buffer order, empty ones as T{}] or null when there is no
// buffer, "Head", "Tail", "Count", "MinCap"}.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"

namespace tolm::utils {

namespace detail {
[[noreturn]] void dequePanic(std::string message);
[[noreturn]] void dequeIndexPanic(int i, int n);
// Checks a decoded JSON form; an error text or empty.
std::string checkDequeShape(size_t cap, int head, int tail, int count, int minCap);
}  // namespace detail

template <typename T>
class Deque {
 public:
  static constexpr int kMinCapacity = 16;

  Deque() = default;
  Deque(Deque&& other) noexcept { moveFrom(other); }
  Deque& operator=(Deque&& other) noexcept {
    if (this != &other) moveFrom(other);
    return *this;
  }

  int Cap() const { return static_cast<int>(buf_.size()); }
  int Len() {
    std::lock_guard lock(mu_);
    return count_;
  }

  void PushBack(T x) {
    std::lock_guard lock(mu_);
    growIfFull();
    buf_[tail_] = std::move(x);
    tail_ = next(tail_);
    ++count_;
  }

  void PushFront(T x) {
    std::lock_guard lock(mu_);
    growIfFull();
    head_ = prev(head_);
    buf_[head_] = std::move(x);
    ++count_;
  }

  T PopFront() {
    std::lock_guard lock(mu_);
    if (count_ <= 0) detail::dequePanic("deque: PopFront() called on empty queue");
    T ret = std::move(buf_[head_]);
    buf_[head_] = T{};
    head_ = next(head_);
    --count_;
    shrinkIfExcess();
    return ret;
  }

  T PopBack() {
    std::lock_guard lock(mu_);
    if (count_ <= 0) detail::dequePanic("deque: PopBack() called on empty queue");
    tail_ = prev(tail_);
    T ret = std::move(buf_[tail_]);
    buf_[tail_] = T{};
    --count_;
    shrinkIfExcess();
    return ret;
  }

  const T& Front() const {
    if (count_ <= 0) detail::dequePanic("deque: Front() called when empty");
    return buf_[head_];
  }
  const T& Back() const {
    if (count_ <= 0) detail::dequePanic("deque: Back() called when empty");
    return buf_[prev(tail_)];
  }

  // Element i from the front.
  const T& At(int i) const {
    checkIndex(i);
    return buf_[(head_ + i) & mask()];
  }
  void Set(int i, T x) {
    checkIndex(i);
    buf_[(head_ + i) & mask()] = std::move(x);
  }

  // Empties the deque; the buffer keeps its capacity.
  void Clear() {
    for (int i = 0; i < count_; ++i) buf_[(head_ + i) & mask()] = T{};
    head_ = tail_ = count_ = 0;
  }

  // Positive k moves the front k elements to the back; negative k the back ones to the front.
  void Rotate(int k) {
    if (Len() <= 1) return;
    k %= count_;
    if (k == 0) return;
    if (head_ == tail_) {  // full: nothing to move
      head_ = (head_ + k) & mask();
      tail_ = (tail_ + k) & mask();
      return;
    }
    for (; k > 0; --k) {
      buf_[tail_] = std::move(buf_[head_]);
      buf_[head_] = T{};
      head_ = next(head_);
      tail_ = next(tail_);
    }
    for (; k < 0; ++k) {
      head_ = prev(head_);
      tail_ = prev(tail_);
      buf_[head_] = std::move(buf_[tail_]);
      buf_[tail_] = T{};
    }
  }

  // Position of the first element from the front (or back) for which `pred` holds; -1 if none.
  int Index(const std::function<bool(const T&)>& pred) const {
    for (int i = 0; i < count_; ++i)
      if (pred(buf_[(head_ + i) & mask()])) return i;
    return -1;
  }
  int RIndex(const std::function<bool(const T&)>& pred) const {
    for (int i = count_ - 1; i >= 0; --i)
      if (pred(buf_[(head_ + i) & mask()])) return i;
    return -1;
  }

  // x becomes element i (0 <= i <= Len()).
  void Insert(int i, T x) {
    const int n = count_;
    if (i < 0 || i > n) detail::dequeIndexPanic(i, n);
    if (2 * i < n) {
      PushFront(std::move(x));
      for (int j = 0; j < i; ++j) swapAt(j, j + 1);
    } else {
      PushBack(std::move(x));
      for (int j = n; j > i; --j) swapAt(j, j - 1);
    }
  }

  // Removes and returns element i (0 <= i < Len()).
  T Remove(int i) {
    const int n = count_;
    checkIndex(i);
    if (2 * i < n) {
      for (int j = i; j > 0; --j) swapAt(j, j - 1);
      return PopFront();
    }
    for (int j = i; j < n - 1; ++j) swapAt(j, j + 1);
    return PopBack();
  }

  // The minimum capacity becomes 2^e, or 16 when that is smaller.
  void SetMinCapacity(unsigned e) { minCap_ = e < 31 && (1 << e) > kMinCapacity ? 1 << e : kMinCapacity; }

  // The ring buffer itself (not a copy): valid until the next change of the deque.
  const std::vector<T>& Raw() {
    std::lock_guard lock(mu_);
    return buf_;
  }

  void Lock() {}
  void Unlock() {}

  nlohmann::ordered_json toJson() const {
    std::lock_guard lock(mu_);
    nlohmann::ordered_json j;
    if (buf_.empty()) {
      j["Buf"] = nullptr;
    } else {
      j["Buf"] = nlohmann::ordered_json::array();
      for (const auto& v : buf_) j["Buf"].push_back(v);
    }
    j["Head"] = head_;
    j["Tail"] = tail_;
    j["Count"] = count_;
    j["MinCap"] = minCap_;
    return j;
  }

  std::string MarshalJSON() const { return toJson().dump(); }

  // Replaces the whole state with a decoded JSON form; on an error nothing changes.
  base::Result<void> fromJson(const nlohmann::json& j) {
    try {
      std::vector<T> buf;
      const auto& b = j.at("Buf");
      if (!b.is_null()) buf = b.get<std::vector<T>>();
      const int head = j.at("Head").get<int>(), tail = j.at("Tail").get<int>();
      const int count = j.at("Count").get<int>(), minCap = j.at("MinCap").get<int>();
      if (std::string bad = detail::checkDequeShape(buf.size(), head, tail, count, minCap); !bad.empty())
        return base::fail(bad);
      std::lock_guard lock(mu_);
      buf_ = std::move(buf);
      head_ = head;
      tail_ = tail;
      count_ = count;
      minCap_ = minCap;
      return base::ok();
    } catch (const nlohmann::json::exception& e) {
      return base::fail(std::string("deque: ") + e.what());
    }
  }

  base::Result<void> UnmarshalJSON(std::string_view text) {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return base::fail("deque: invalid JSON");
    return fromJson(j);
  }

 private:
  int mask() const { return static_cast<int>(buf_.size()) - 1; }
  int next(int i) const { return (i + 1) & mask(); }
  int prev(int i) const { return (i - 1) & mask(); }

  void checkIndex(int i) const {
    if (i < 0 || i >= count_) detail::dequeIndexPanic(i, count_);
  }
  void swapAt(int a, int b) { std::swap(buf_[(head_ + a) & mask()], buf_[(head_ + b) & mask()]); }

  void growIfFull() {
    if (count_ != static_cast<int>(buf_.size())) return;
    if (buf_.empty()) {
      if (minCap_ == 0) minCap_ = kMinCapacity;
      buf_.assign(minCap_, T{});
      return;
    }
    resize(count_ << 1);
  }

  void shrinkIfExcess() {
    if (static_cast<int>(buf_.size()) > minCap_ && (count_ << 2) == static_cast<int>(buf_.size())) resize(count_ << 1);
  }

  void resize(int capacity) {
    std::vector<T> nb(capacity);
    for (int i = 0; i < count_; ++i) nb[i] = std::move(buf_[(head_ + i) & mask()]);
    buf_ = std::move(nb);
    head_ = 0;
    tail_ = count_ & mask();
  }

  void moveFrom(Deque& other) {
    buf_ = std::move(other.buf_);
    head_ = std::exchange(other.head_, 0);
    tail_ = std::exchange(other.tail_, 0);
    count_ = std::exchange(other.count_, 0);
    minCap_ = std::exchange(other.minCap_, 0);
    other.buf_.clear();
  }

  mutable std::mutex mu_;
  std::vector<T> buf_;  // capacity 0 or a power of two
  int head_ = 0;
  int tail_ = 0;
  int count_ = 0;
  int minCap_ = 0;  // 0 until the first growth, then at least 16
};

template <typename T>
void to_json(nlohmann::json& j, const Deque<T>& d) {
  j = d.toJson();
}

template <typename T>
void from_json(const nlohmann::json& j, Deque<T>& d) {
  if (auto r = d.fromJson(j); !r) throw nlohmann::json::other_error::create(501, r.error().text(), &j);
}

}  // namespace tolm::utils
