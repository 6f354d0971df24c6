// Who may see what on the dashboard. Everything a caller who is not an
// administrator sees goes through here: events by group (to everyone, or a
// group in common), and on top of that an event addressed to named people
// only when it is the caller's own (sent by or to one of their devices);
// devices by the client, user or anonymous group they belong to.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "cot/event.hpp"
#include "server/devices/devices.hpp"
#include "server/history/history.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/identity.hpp"

namespace kelb::server {

// Whether an event names addressees by UID or callsign (missions and groups
// do not count: they keep the group rule).
bool namesPeople(const cot::Event& ev);

// A caller's own devices: the device register's devices of their user and
// their connected clients, by UID and callsign.
std::vector<ViewerDevice> ownDevices(const Identity& id, Hub* hub, Devices* devices);

// What of the history an identity may see: no test for an administrator,
// else historyFilter with the caller's own devices (for addressed lines).
Visibility historyAccessFor(const IdentityPtr& id, Hub* hub, Devices* devices, const Directory* dir);

// Whether an identity with these devices may see a routed message: to
// everyone, administrator or a group in common; and, when the message names
// people, one of them or its sender is the caller's own.
bool seesMessage(const Identity* id, const Message& m, const std::vector<ViewerDevice>& own);

// Whether a device of the register is shown to a caller who is not an
// administrator: a connected client of that UID is visible to them (its write
// groups meet the caller's groups), the device's user shares a group with
// them, or the device has no user and they are in the anonymous group.
bool seesDevice(const Identity& id, const Device& d, Hub& hub, const Directory& dir);

// Whether a client is listed to a caller: administrators see every client,
// others those whose write groups meet their read or write groups.
bool seesClient(const Identity* id, const Client& c);

// The caller's own devices, looked up again at most once a second: the
// addressed messages of a live stream need them on every such message.
class OwnDevices {
 public:
  OwnDevices(IdentityPtr id, Hub* hub, Devices* devices) : id_(std::move(id)), hub_(hub), devices_(devices) {}
  std::vector<ViewerDevice> get();

 private:
  IdentityPtr id_;
  Hub* hub_;
  Devices* devices_;
  std::chrono::steady_clock::time_point at_{};
  bool have_ = false;
  std::vector<ViewerDevice> own_;
};

}  // namespace kelb::server
