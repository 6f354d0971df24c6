// In-process clients for hub tests: each client's queue is drained by the
// test itself, so what a client received is exactly what routing queued.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cot/event.hpp"
#include "server/hub/hub.hpp"

namespace kelb::server::testing {

// A fresh directory of its own for one test, removed at the end.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/kelb-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
};

inline const GroupMask kA{1};
inline const GroupMask kB{2};
inline const GroupMask kAB{3};

inline IdentityPtr MakeIdentity(std::string name, GroupMask in, GroupMask out, bool admin = false) {
  auto id = std::make_shared<Identity>();
  id->Name = std::move(name);
  id->Via = "password";
  id->In = std::move(in);
  id->Out = std::move(out);
  id->Admin = admin;
  return id;
}

inline IdentityPtr Anonymous(GroupMask g) {
  auto id = std::make_shared<Identity>();
  id->Via = "anonymous";
  id->Anon = true;
  id->In = g;
  id->Out = std::move(g);
  return id;
}

// A client's own position report.
inline cot::Event SA(std::string uid, std::string callsign, std::string type = "a-f-G-U-C") {
  cot::Event ev = cot::New(std::move(uid), std::move(type), "m-g", std::chrono::minutes(5));
  ev.Detail().AddNew("contact", "callsign", callsign, "endpoint", "*:-1:stcp");
  ev.Detail().AddNew("takv", "device", "Pixel", "platform", "ATAK-CIV", "os", "34", "version", "5.1");
  return ev;
}

inline cot::Event Item(std::string uid, std::string type,
                       std::chrono::nanoseconds stale = std::chrono::minutes(5)) {
  return cot::New(std::move(uid), std::move(type), "h-g-i-g-o", stale);
}

inline cot::Event Addressed(std::string uid, std::string type, std::vector<cot::Dest> dests) {
  cot::Event ev = Item(std::move(uid), std::move(type));
  ev.SetDests(dests);
  return ev;
}

// A message as a reader task would publish it: the sender's write groups.
inline MessagePtr From(const ClientPtr& c, cot::Event ev) {
  GroupMask g = c ? c->InMask() : GroupMask{};
  return NewMessage(std::move(ev), c, std::move(g));
}

inline std::vector<MessagePtr> Drain(const ClientPtr& c) {
  std::vector<MessagePtr> out;
  while (c->Out().Drain(out, 256) > 0) {
  }
  return out;
}

struct Fixture {
  explicit Fixture(HubOptions o = {}) : hub(o) {}

  Hub hub;
  std::map<std::string, ClientPtr> byName;

  ClientPtr Add(const std::string& name, IdentityPtr id, std::string kind = "tls",
                std::string remote = "192.0.2.1:4000") {
    ClientPtr c = hub.NewClient(std::move(kind), std::move(remote), std::move(id));
    EXPECT_TRUE(hub.Add(c));
    byName[name] = c;
    return c;
  }

  // Registers and identifies a client named name: UID "uid-<name>", callsign
  // the name in capitals.
  ClientPtr Join(const std::string& name, GroupMask in, GroupMask out) {
    ClientPtr c = Add(name, MakeIdentity("user-" + name, std::move(in), std::move(out)));
    hub.Identify(c, From(c, SA("uid-" + name, Callsign(name))));
    return c;
  }

  static std::string Callsign(std::string name) {
    for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return name;
  }

  void DrainAll() {
    for (auto& [n, c] : byName) Drain(c);
  }

  // Names of the clients whose queues hold a message with this event UID,
  // draining every queue.
  std::vector<std::string> Receivers(const std::string& uid) {
    std::vector<std::string> got;
    for (auto& [n, c] : byName) {
      int count = 0;
      for (const MessagePtr& m : Drain(c)) count += m->Event.UID == uid ? 1 : 0;
      for (int i = 0; i < count; ++i) got.push_back(n);
    }
    return got;
  }
};

}  // namespace kelb::server::testing
