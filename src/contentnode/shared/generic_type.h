// A value that is read and written as a whole under its own read-write lock: the connectivity
// facts each peer-to-peer plane keeps about itself (reachability, NAT, DHT modes, number of
// advertised addresses). Get shares the lock, Set holds it exclusively; neither can fail, and a
// reader always sees a whole value. No operation holds two holders' locks at once.
// Thread-safe.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tolm::p2p::shared {

template <typename T>
class GenericType {
 public:
  explicit GenericType(T initial = T{}) : object_(std::move(initial)) {}
  GenericType(const GenericType&) = delete;
  GenericType& operator=(const GenericType&) = delete;

  T Get() const {
    std::shared_lock lock(mutex_);
    return object_;
  }
  void Set(T value) {
    std::unique_lock lock(mutex_);
    object_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  T object_;  // guarded by mutex_
};

}  // namespace tolm::p2p::shared
