// The loop seam of an event-loop runtime: anything with CurrentLoop, Post
// and Defer (the server's Runtime), so that the server, the benchmarks and
// the tests hand the hub their loops the same way.
//
//   hub.SetLoops(LoopSeamOf(rt));
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

#include "server/hub/hub.hpp"

namespace kelb::server {

template <class Loops>
LoopSeam LoopSeamOf(Loops& rt) {
  return LoopSeam{[&rt] { return rt.CurrentLoop(); },
                  [&rt](std::size_t l, std::function<void()> fn) { rt.Post(l, std::move(fn)); },
                  [&rt](std::size_t l, std::function<void()> fn) { rt.Defer(l, std::move(fn)); }};
}

}  // namespace kelb::server
