#pragma once

// Wakes the one coroutine that waits on it. A ring with nobody waiting is
// dropped: the waiter looks at everything before it waits again.

#include <optional>

#include "base/async.hpp"

namespace vireo::mqtt {

class Doorbell {
 public:
  explicit Doorbell(Executor ex) : ex_(std::move(ex)) {}

  void ring() { complete(error_code{}); }
  // The waiter runs inside this call (see detail::Waiter::complete_now):
  // for the end of a completion handler.
  void ring_now() { complete<true>(error_code{}); }

  // Completes with success after a ring. Cancellation: completes with
  // operation_aborted.
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) {
          complete(asio::error::operation_aborted);  // one waiter only
          waiter_.emplace(std::move(handler), ex_);
          if (waiter_->slot().is_connected()) {
            waiter_->slot().assign(
                [this](asio::cancellation_type) { complete(asio::error::operation_aborted); });
          }
        },
        token);
  }

 private:
  template <bool Now = false>
  void complete(error_code ec) {
    if (!waiter_) return;
    auto waiter = std::move(*waiter_);
    waiter_.reset();
    if constexpr (Now) {
      waiter.complete_now(ec);
    } else {
      waiter.complete(ec);
    }
  }

  Executor ex_;
  std::optional<detail::Waiter<void(error_code)>> waiter_;
};

}  // namespace vireo::mqtt
