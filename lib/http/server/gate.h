// A bounded amount shared by the requests of one listener (body bytes, network waits), with a
// bound per client key (a client address). Takers that do not fit wait, on their own strand, for
// a release or their patience to run out; releases hand room to waiters in their order of
// arrival. A zero bound is no bound.
//
// Thread-safety: take, stop and the release of a Hold may be called from any thread; a Hold must
// not outlive its Gate.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "lib/asio/asio.h"

namespace http::detail {

class Gate {
 public:
  // `reserve` of the total is kept for keys that hold nothing yet: a key that holds some may take
  // more only while that much stays free, so a few keys cannot shut out one more.
  Gate(size_t total, size_t perKey, size_t reserve = 0) : total_(total), perKey_(perKey), reserve_(reserve) {}
  bool bounded() const { return total_ > 0 || perKey_ > 0; }

  // Holds what was taken until it is destroyed.
  class Hold {
   public:
    Hold() = default;
    Hold(Gate* gate, size_t amount, std::string key) : gate_(gate), amount_(amount), key_(std::move(key)) {}
    Hold(Hold&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)), amount_(o.amount_), key_(std::move(o.key_)) {}
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        reset();
        gate_ = std::exchange(o.gate_, nullptr);
        amount_ = o.amount_;
        key_ = std::move(o.key_);
      }
      return *this;
    }
    ~Hold() { reset(); }
    void reset() {
      if (gate_) std::exchange(gate_, nullptr)->release(amount_, key_);
    }

   private:
    Gate* gate_ = nullptr;
    size_t amount_ = 0;
    std::string key_;
  };

  // Takes `amount` for `key`, waiting up to `patience`; an empty hold when it could not.
  asio::awaitable<std::optional<Hold>> take(size_t amount, std::string key, std::chrono::milliseconds patience);

  // Ends every wait (the server stops); later takers that do not fit are refused at once.
  void stop();

 private:
  struct Waiter {
    size_t amount;
    std::string key;
    std::shared_ptr<asio::steady_timer> timer;
    bool granted = false;
  };
  bool fits(size_t amount, const std::string& key) const;
  void use(size_t amount, const std::string& key);
  static void wake(const std::shared_ptr<Waiter>& w);
  void release(size_t amount, const std::string& key);

  const size_t total_;
  const size_t perKey_;
  const size_t reserve_;
  std::mutex mu_;
  size_t used_ = 0;                           // guarded by mu_
  std::map<std::string, size_t> perKeyUsed_;  // guarded by mu_
  std::list<std::shared_ptr<Waiter>> waiters_;  // guarded by mu_
  bool stopped_ = false;                      // guarded by mu_
};

}  // namespace http::detail
