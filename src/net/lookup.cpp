#include "net/lookup.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

namespace vireo {

namespace {

// One caller. `done` and the waiter are touched only on the caller's
// thread. `work` and `ticket` belong to whoever holds the entry: the list of
// its lookup (and so the lookup's thread, which delivers), or the caller
// once it took the entry back by cancelling.
struct Pending {
  std::shared_ptr<detail::LookupWaiter> waiter;
  Executor work;  // keeps the caller's context from finishing
  detail::OffloadTicket ticket;
  bool done = false;

  void complete(error_code ec, Endpoints found) {
    if (done) return;
    done = true;
    waiter->complete(ec, std::move(found));
  }
};

using Key = std::tuple<std::string, std::string, int>;

struct Running {
  std::vector<std::shared_ptr<Pending>> pending;
};

std::mutex g_mutex;
std::map<Key, std::shared_ptr<Running>>& running() {
  static std::map<Key, std::shared_ptr<Running>> lookups;
  return lookups;
}

// Like complete_from_pool: the completion holds work on the caller's
// context, and this thread lets go of it only once post() is done with it.
void deliver(std::vector<std::shared_ptr<Pending>> pending, const error_code& ec,
             const Endpoints& found) {
  for (auto& p : pending) {
    Executor work = std::move(p->work);
    detail::OffloadTicket ticket = std::move(p->ticket);
    auto target = asio::prefer(work, asio::execution::outstanding_work.untracked);
    asio::post(target, [p = std::move(p), ec, found, work]() mutable {
      p->complete(ec, std::move(found));
    });
    work = Executor();
    ticket.release();
  }
}

void run_lookup(Key key, std::shared_ptr<Running> lookup, BlockingLookup blocking) {
  error_code ec;
  Endpoints found =
      blocking(std::get<0>(key), std::get<1>(key), static_cast<LookupFlags>(std::get<2>(key)), ec);
  std::vector<std::shared_ptr<Pending>> pending;
  {
    std::lock_guard lock(g_mutex);
    running().erase(key);
    pending.swap(lookup->pending);
  }
  deliver(std::move(pending), ec, found);
}

}  // namespace

BlockingLookup system_lookup() {
  return
      [](const std::string& host, const std::string& service, LookupFlags flags, error_code& ec) {
        asio::io_context local(1);
        asio::ip::tcp::resolver resolver(local);
        return resolver.resolve(host, service, flags, ec);
      };
}

namespace detail {

void start_lookup(std::shared_ptr<LookupWaiter> waiter, Executor ex, std::string host,
                  std::string service, LookupFlags flags, const BlockingLookup& blocking) {
  auto pending = std::make_shared<Pending>();
  pending->waiter = std::move(waiter);
  pending->work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  if (host.empty()) {
    pending->complete(asio::error::host_not_found, {});
    return;
  }
  // An address needs no resolver: answer at once, without a thread.
  error_code not_address;
  asio::ip::make_address(host, not_address);
  if (!not_address) {
    const bool numeric_service =
        !service.empty() && service.find_first_not_of("0123456789") == std::string::npos;
    if (numeric_service) flags |= LookupFlags::numeric_service;
    error_code ec;
    auto found = system_lookup()(host, service, flags | LookupFlags::numeric_host, ec);
    pending->complete(ec, std::move(found));
    return;
  }

  Key key{std::move(host), std::move(service), static_cast<int>(flags)};
  std::shared_ptr<Running> lookup;
  bool start = false;
  {
    std::lock_guard lock(g_mutex);
    auto& slot = running()[key];
    if (!slot) {
      slot = std::make_shared<Running>();
      start = true;
    }
    lookup = slot;
    lookup->pending.push_back(pending);
  }

  auto& cancel_slot = pending->waiter->slot();
  if (cancel_slot.is_connected()) {
    std::weak_ptr<Running> weak_lookup = lookup;
    std::weak_ptr<Pending> weak_pending = pending;
    cancel_slot.assign([weak_lookup, weak_pending](asio::cancellation_type) {
      auto p = weak_pending.lock();
      if (!p) return;
      bool taken_back = false;
      if (auto l = weak_lookup.lock()) {
        std::lock_guard lock(g_mutex);
        taken_back = std::erase(l->pending, p) > 0;
      }
      if (taken_back) {
        p->work = Executor();
        p->ticket.release();
      }
      p->complete(asio::error::operation_aborted, {});
    });
  }

  if (!start) return;
  try {
    std::thread(run_lookup, key, lookup, blocking).detach();
  } catch (const std::system_error&) {
    std::vector<std::shared_ptr<Pending>> all;
    {
      std::lock_guard lock(g_mutex);
      running().erase(key);
      all.swap(lookup->pending);
    }
    deliver(std::move(all), asio::error::no_memory, {});
  }
}

}  // namespace detail

}  // namespace vireo
