// The revocation check of a peer's verified chain from a coroutine on a
// network thread. CRL and OCSP may wait on the network, so the check runs on
// the blocking pool while the calling coroutine waits for its answer.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "pki/cert.hpp"
#include "revocation/checker.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::server {

// Ok when checking is off (no checker, or neither CRLs nor OCSP configured)
// or the chain is empty; else the checker's answer for the chain.
inline boost::asio::awaitable<Status> revocationOffLoop(revocation::Checker* rc, Runtime& rt,
                                                        const std::vector<pki::Certificate>& chain) {
  if (!rc || !rc->Enabled() || chain.empty()) co_return Ok();
  const std::vector<revocation::Chain> chains{chain};
  Status st = Ok();
  // Captured by reference (this coroutine waits for it): a closure of
  // captured values handed to co_spawn is a temporary that GCC 12 may free
  // twice.
  co_await boost::asio::co_spawn(
      rt.blocking(),
      [&]() -> boost::asio::awaitable<void> {
        st = rc->RevocationErr(chains);
        co_return;
      },
      boost::asio::use_awaitable);
  co_return st;
}

}  // namespace kelb::server
