// TAK to mesh: the positions of TAK clients as ATAK plugin packets (port 72)
// and broadcast chat as mesh texts (port 1) on the downlink channel, and the
// bridge's own node information, published to the built-in broker's
// subscribers and to the upstream broker.
#include <climits>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/utf8.hpp"
#include "cot/chat_line.hpp"
#include "cot/event.hpp"
#include "meshtastic/crypto.hpp"
#include "mqtt/broker.hpp"
#include "mqtt/client.hpp"
#include "mqtt/packet.hpp"
#include "server/hub/client.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/secrets.hpp"
#include "server/meshtastic/tasks.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/spawn.hpp"

namespace kelb::server {

namespace net = boost::asio;

namespace {

// The hub's publishing threads wake the downlink task through it.
class meshDownWaker final : public QueueSink {
 public:
  explicit meshDownWaker(std::function<void()> fn) : fn_(std::move(fn)) {}
  // Runs on whichever thread calls it and only hands over to fn_, which must not throw because
  // Wake is noexcept. The downlink's fn_ just posts to its strand.
  void Wake() noexcept override { fn_(); }

 private:
  std::function<void()> fn_;
};

// A packet id: four random bytes, never 0.
uint32_t randomID() {
  uint32_t id = 0;
  randomBytes(&id, sizeof id);
  // A packet with id 0 skips the repeat check in handlePacket, so an id of 0 becomes 1.
  return id == 0 ? 1 : id;
}

// An unsigned decimal number with nothing else around it but blanks.
std::optional<uint64_t> meshUnsigned(std::string_view s) {
  s = utf8::TrimSpace(s);
  // Nineteen digits make at most 9999999999999999999, which fits in 64 bits, so the loop below
  // needs no overflow check.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

double meshNumber(std::string_view s) {
  // NaN and infinity become 0, which the callers below take as no speed or no course.
  const double v = Hub::parseF(s);
  return std::isfinite(v) ? v : 0;
}

}  // namespace

bool meshBridge::downlinkTakes(const Message& m) const {
  const Client* src = m.Source.get();
  // Events that came out of the mesh carry the bridge's relay client as their source; refusing
  // them here keeps them from being sent back in a loop.
  if (src == nullptr || src == client_.get() || src->Kind == "meshtastic") return false;
  const cot::Event& ev = m.Event;
  if (!ev.IsSA() && !(ev.IsChat() && cot::BroadcastChat(ev))) return false;
  // Without a group of its own the bridge holds the anonymous group, so that
  // private groups stay out of the mesh either way.
  return m.Everyone || m.Groups.Intersects(groups_);
}

void meshBridge::downlinkMessage(const Message& m) {
  const cot::Event& ev = m.Event;
  if (ev.IsChat()) {
    std::string line = cot::ChatLine(ev);
    if (line.empty()) return;
    // The limit is in bytes, not characters: a text of 150 two-byte letters keeps its first 100.
    line.resize(utf8::CutBoundary(line, 200));
    meshtastic::Data d;
    d.Portnum = meshtastic::kPortText;
    d.Payload = std::move(line);
    send(d);
    return;
  }
  const double lat = ev.Point.Lat, lon = ev.Point.Lon;
  if (lat == 0 && lon == 0) return;
  // The fixed-point fields are 32-bit: nothing outside the earth's range.
  if (!std::isfinite(lat) || !std::isfinite(lon) || lat < -90 || lat > 90 || lon < -180 || lon > 180) return;
  {
    // The time is recorded only for a position that is let through, so refused ones do not
    // lengthen the wait. With an interval of 30 s, positions at 0, 10 and 30 s give two packets,
    // the first and the third. The lock ends before the packet is built and sent.
    const auto t = now();
    const auto interval = std::chrono::seconds(cfg_.intervalSec);
    std::lock_guard lk(mu_);
    if (auto* e = lastSent_.find(ev.UID); e != nullptr && t - e->at < interval) return;
    lastSent_.touch(ev.UID, t);
  }
  meshtastic::TAKPacket k;
  k.Callsign = std::string(ev.Callsign());
  k.DeviceCallsign = ev.UID;
  const cot::TeamInfo team = ev.Team();
  k.Team = meshTeamNumber(team.Name);
  k.Role = meshRoleNumber(team.Role);
  // A missing, unreadable or zero battery leaves the field unset. The cap comes before the
  // narrowing, so a huge number reads as 100 and does not wrap.
  if (auto b = meshUnsigned(ev.DetailAttr("status", "battery")); b && *b != 0)
    k.Battery = static_cast<uint32_t>(std::min<uint64_t>(*b, 100));
  meshtastic::PLI pli;
  // Degrees become units of 1e-7: 45.5 gives 455000000. The largest longitude, 180, gives
  // 1800000000, still within 32 signed bits.
  pli.LatI = static_cast<int32_t>(std::trunc(lat * 1e7));
  pli.LonI = static_cast<int32_t>(std::trunc(lon * 1e7));
  const double hae = ev.Point.Hae;
  // Both bounds are exclusive, so a height of exactly 9999999 leaves Altitude unset; they also
  // keep the cast in range.
  if (std::isfinite(hae) && hae > -1000 && hae < 9999999)
    pli.Altitude = static_cast<int32_t>(std::trunc(hae));
  if (ev.HasDetail("track")) {
    const double speed = meshNumber(ev.DetailAttr("track", "speed"));
    if (speed > 0) {
      // Casting a double beyond the target's range is undefined, hence the clamp. Below it the
      // fraction is dropped: 3.9 becomes 3.
      pli.Speed = speed >= static_cast<double>(std::numeric_limits<uint32_t>::max())
                      ? std::numeric_limits<uint32_t>::max()
                      : static_cast<uint32_t>(speed);
    }
    const double course = meshNumber(ev.DetailAttr("track", "course"));
    if (course > 0 && course < 360) pli.Course = static_cast<uint32_t>(course);
  }
  k.PLI = pli;
  meshtastic::Data d;
  d.Portnum = meshtastic::kPortATAK;
  d.Payload = k.Marshal();
  send(d);
}

void meshBridge::announce() {
  meshtastic::User u;
  u.ID = gatewayID_;
  // Asked anew at each announcement, so a changed server name reaches the mesh with the next one.
  std::string name = d_.serverName ? d_.serverName() : std::string();
  name.resize(utf8::CutBoundary(name, 36));
  u.LongName = std::move(name);
  u.ShortName = "TAK";
  meshtastic::Data d;
  d.Portnum = meshtastic::kPortNodeInfo;
  d.Payload = u.Marshal();
  send(d);
}

void meshBridge::send(const meshtastic::Data& d) {
  const std::string topic = root_ + "/2/e/" + down_.name + "/" + gatewayID_;
  // A channel name with "+" or "#" makes no topic to publish on.
  if (!mqtt::ValidTopic(topic)) return;
  meshtastic::Packet p;
  p.From = cfg_.nodeNum;
  p.To = meshtastic::kBroadcast;
  // The packet carries a hash of the channel's name and key; decrypt uses the same field to find
  // candidate keys.
  p.Channel = meshtastic::ChannelHash(down_.name, down_.key);
  // The id must be set before the encryption below, because id and sender go into the cipher and
  // the receiver decrypts with the two values it reads from the packet.
  p.ID = randomID();
  p.HopLimit = 3;
  p.HopStart = 3;
  if (down_.key.empty()) {
    p.Decoded = d;
  } else {
    auto enc = meshtastic::Crypt(down_.key, p.ID, p.From, d.Marshal());
    // When encryption fails the packet is dropped; it does not go out in clear.
    if (!enc) return;
    p.Encrypted = std::move(*enc);
  }
  meshtastic::Envelope e;
  e.Packet = std::move(p);
  e.ChannelID = down_.name;
  e.GatewayID = gatewayID_;
  std::string bytes = e.Marshal();
  // The broker comes first because the upstream branch moves bytes away.
  if (broker_) broker_->Publish(topic, bytes);
  std::shared_ptr<mqtt::Client> up;
  {
    std::lock_guard lk(upMu_);
    // The copied pointer keeps this client alive for the publish even if up_ is replaced
    // meanwhile, and the lock is not held while sending.
    up = up_;
  }
  if (up) {
    net::co_spawn(
        d_.io->get_executor(),
        [up, topic, bytes = std::move(bytes)]() mutable -> net::awaitable<void> {
          (void)co_await up->Publish(std::move(topic), std::move(bytes));
        },
        net::detached);
  }
  out_.fetch_add(1, std::memory_order_relaxed);
}

net::awaitable<void> meshTasks::downlinkLoop(std::shared_ptr<meshBridge> b, strand ex) {
  auto timer = std::make_shared<net::steady_timer>(ex);
  // Wake-ups come from other threads, and a timer may not be used from two threads at once, so the
  // cancel is posted to the strand. Being queued there, it runs only once the loop has suspended,
  // so a wake-up arriving between Drain and the wait is not lost. The shared pointer keeps the
  // timer alive for cancels still queued when the loop ends.
  auto wake = [ex, timer] { net::post(ex, [timer] { timer->cancel(); }); };
  meshBridge* raw = b.get();
  SubscriberPtr sub = b->d_.hub->Subscribe(512, [raw](const Message& m) { return raw->downlinkTakes(m); });
  sub->C.SetSink(std::make_shared<meshDownWaker>(wake));
  const StopSignal::Id stopID = b->d_.stop->OnStop(wake);
  auto nextAnnounce = std::chrono::steady_clock::now() + b->t_.announceFirst;
  std::vector<MessagePtr> batch;
  while (!b->d_.stop->Fired()) {
    batch.clear();
    // At most 64 messages are taken per pass, so a steady stream cannot hold off the stop check or
    // the announcement.
    const std::size_t n = sub->C.Drain(batch, 64);
    for (const MessagePtr& m : batch) b->downlinkMessage(*m);
    batch.clear();
    if (std::chrono::steady_clock::now() >= nextAnnounce) {
      b->announce();
      nextAnnounce = std::chrono::steady_clock::now() + b->t_.announceEvery;
      continue;
    }
    // Only an empty Drain arms the wake-up, so the loop must drain again before it may sleep.
    if (n > 0) continue;
    // Drain found nothing and armed the wake-up; the hub's next message
    // (or the stop) cancels this wait.
    timer->expires_at(nextAnnounce);
    boost::system::error_code ec;
    // A cancelled wait is the normal wake-up; redirect_error turns it into a code instead of an
    // exception that would end the loop.
    co_await timer->async_wait(net::redirect_error(net::use_awaitable, ec));
  }
  b->d_.stop->Remove(stopID);
  b->d_.hub->Unsubscribe(sub);
  sub->C.Close();
}

void meshTasks::downlink(std::shared_ptr<meshBridge> b) {
  auto ex = net::make_strand(b->d_.io->get_executor());
  // The group and the logger are taken out first, since b is moved away in the Spawn call and the
  // order of argument evaluation is not fixed.
  TaskGroup& tasks = *b->d_.tasks;
  Logger log = b->d_.log;
  Spawn(tasks, ex, "Meshtastic bridge", std::move(log), downlinkLoop(std::move(b), ex));
}

}  // namespace kelb::server
