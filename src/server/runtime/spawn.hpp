// Starting a coroutine as a server task: counted in the wait group from the
// moment it is started, guarded so that an exception inside it is logged as
// "<label> panic" and ends only that task.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "safe/guard.hpp"
#include "server/frame/log.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::server {

template <typename Executor>
void Spawn(TaskGroup& tasks, const Executor& ex, std::string label, Logger log,
           boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(
      ex, std::move(task),
      [tok = tasks.Join(), label = std::move(label), log = std::move(log)](std::exception_ptr ep) mutable {
        if (ep) {
          try {
            std::rethrow_exception(ep);
          } catch (...) {
            safe::Recover(&log, label);
          }
        }
        tok.reset();
      });
}

template <typename Executor>
void Spawn(Runtime& rt, const Executor& ex, std::string label, Logger log,
           boost::asio::awaitable<void> task) {
  Spawn(rt.tasks(), ex, std::move(label), std::move(log), std::move(task));
}

}  // namespace kelb::server
