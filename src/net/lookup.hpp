#pragma once

// Name lookups a caller can walk away from. The system resolver cannot be
// interrupted, so each lookup runs on a thread of its own; a caller that
// stops waiting leaves it to finish, and its answer is dropped. Callers
// asking for the same host, service and flags while a lookup runs share it:
// a resolver that never answers costs one thread per name, not one per
// attempt.

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>

#include "base/async.hpp"

namespace vireo {

using Endpoints = asio::ip::tcp::resolver::results_type;
using LookupFlags = asio::ip::tcp::resolver::flags;

// The blocking lookup a thread runs; replaceable so tests can make one hang.
using BlockingLookup = std::function<Endpoints(const std::string& host, const std::string& service,
                                               LookupFlags flags, error_code& ec)>;
BlockingLookup system_lookup();

namespace detail {
using LookupWaiter = Waiter<void(error_code, Endpoints)>;
void start_lookup(std::shared_ptr<LookupWaiter> waiter, Executor ex, std::string host,
                  std::string service, LookupFlags flags, const BlockingLookup& blocking);
}  // namespace detail

// Completes with (error_code, Endpoints). An empty host is a name like any
// other and is not found (the system call would take it for the loopback).
// Cancellation: completes at once with operation_aborted; the lookup goes
// on alone and its answer is dropped.
template <class Token = asio::use_awaitable_t<>>
auto async_lookup(Executor ex, std::string host, std::string service, LookupFlags flags,
                  Token&& token = {}, BlockingLookup blocking = system_lookup()) {
  return asio::async_initiate<Token, void(error_code, Endpoints)>(
      [ex](auto handler, std::string h, std::string s, LookupFlags f, BlockingLookup b) {
        auto waiter = std::make_shared<detail::LookupWaiter>(std::move(handler), ex);
        detail::start_lookup(std::move(waiter), ex, std::move(h), std::move(s), f, b);
      },
      token, std::move(host), std::move(service), flags, std::move(blocking));
}

}  // namespace vireo
