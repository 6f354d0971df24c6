// Several areas listen on one hub hook (OnCoT feeds the history, the feed
// statistics and the device register): each installer adds its part after
// what is there. Only before the server starts: hooks are not synchronized.
#pragma once

#include <functional>
#include <utility>

namespace kelb::server {

template <class... Args, class F>
void AddHook(std::function<void(Args...)>& hook, F&& add) {
  std::function<void(Args...)> part(std::forward<F>(add));
  if (!part) return;
  if (!hook) {
    hook = std::move(part);
    return;
  }
  hook = [first = std::move(hook), second = std::move(part)](Args... args) {
    first(args...);
    second(args...);
  };
}

}  // namespace kelb::server
