// The data feed tests' server (alice in blue, bob in red, the plain port,
// curl as the administrator) with a list of inputs, and what the input tests
// add: their counters, every method of the API and its error envelopes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../feeds/feed_server.hpp"
#include "server/inputs/inputs.hpp"
#include "server/transport/stream_service.hpp"

namespace kelb::server::test::inputtest {

using namespace feedtest;

// Polls until pred holds or the limit passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

class InputServer : public FeedServer {
 protected:
  // inputs is the JSON list of `inputs`.
  void StartInputs(const std::string& inputs, const std::vector<Feed>& feeds = {}) {
    // The watchdog sleeps to the handshake limit first: no longer than the sign-in's.
    beforeStart = [this](Server& s) {
      s.Streams().setAdmissionLimits(std::min<std::chrono::milliseconds>(20s, signIn_), signIn_);
    };
    Start(feeds, ", \"inputs\": " + inputs);
  }

  // The counters of a running input; zeros when it does not run.
  struct Counts {
    uint64_t clients = 0, reads = 0, messages = 0, bytes = 0;
  };
  Counts counts(const std::string& name) {
    auto s = srv_->InputSet().stats(name);
    if (!s) return {};
    return {s->clients.load(), s->reads.load(), s->messages.load(), s->bytes.load()};
  }
  bool running(const std::string& name) { return srv_->InputSet().running(name); }

  CurlResult call(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& user = "") {
    const std::string u = user.empty() ? admin_ : user;
    const std::string pass = u == admin_ ? "admin-pass-1" : u + "-pass-1";
    std::vector<std::string> args{"-u", u + ":" + pass, "-X", method};
    if (!body.empty()) {
      args.insert(args.end(),
                  {"-H", "Content-Type: application/json", "--data-binary", "@" + file("body.json", body)});
    }
    args.push_back(fmt::format("http://127.0.0.1:{}{}", http_, path));
    return curl(args);
  }
  // The data of an error envelope.
  static std::string errorOf(const CurlResult& r) {
    boost::json::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object() || v.as_object().at("type") != "error")
      return "not an error envelope: " + r.body;
    return std::string(v.as_object().at("data").as_string());
  }

  // Changes the configuration and reconciles the inputs, as the settings API does.
  void changeInputs(const std::function<void(Config&)>& fn) {
    auto [cfg, st] = srv_->UpdateConfig([&](Config& c) {
      fn(c);
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
    srv_->syncInputs();
  }

  std::chrono::milliseconds signIn_{30000};
};

}  // namespace kelb::server::test::inputtest
