#pragma once

// Cancellation, the one rule the agent's tasks follow:
//  - a task's entry coroutine starts with `co_await enter_cancellable()`, so
//    a cancelled wait ends with an error code (operation_aborted) instead of
//    an exception, and a task can still stop and wait for its children on
//    the way out;
//  - every wait uses use_nothrow (or reports a value) and is checked;
//  - before starting a wait, a task asks `co_await cancelled()` (or
//    is_cancelled on the state it already holds): a cancellation that came
//    while no wait was pending is only recorded.

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"

namespace vireo {

inline bool is_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// Awaited into a variable, never inside an if condition (g++ 12 miscompiles
// co_await there).
inline Task<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return is_cancelled(state);
}

// Sets the calling task's waits to report cancellation as error codes.
inline Task<void> enter_cancellable() {
  co_await asio::this_coro::throw_if_cancelled(false);
}

}  // namespace vireo
