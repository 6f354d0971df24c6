/*
 * Ends a link attempt on its first error, wakes its writer, and ties its client to the hub while
 * the connection stands. Wake-ups, hub closes and stop signals are posted to the attempt's
 * executor, where its state is used.
 */
#include "server/federation/peer_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/hub/hub.hpp"

namespace kelb::server {

namespace net = boost::asio;

void LinkAttempt::fail(Error e) {
  if (!first) first = std::move(e);
  done.cancel();
  // Cancelling a timer ends only waits already begun; the flag tells a writer that was busy at
  // this moment.
  woken = true;
  wake.cancel();
}

void LinkAttempt::failLater(Error e) {
  net::post(ex, [self = shared_from_this(), e = std::move(e)]() mutable { self->fail(std::move(e)); });
}

net::awaitable<Error> LinkAttempt::firstError() {
  while (!first) {
    // The timer never expires by itself, so the cancel in fail ends the wait.
    done.expires_at(net::steady_timer::time_point::max());
    co_await done.async_wait(net::as_tuple(net::use_awaitable));
  }
  co_return *first;
}

void AttemptWaker::Wake() noexcept {
  auto a = a_.lock();
  if (!a) return;
  net::post(a->ex, [a] {
    a->woken = true;
    a->wake.cancel();
  });
}

Status JoinedClient::Join(std::string remote) {
  auto c = m_.newPeerClient(*l_, std::move(remote));
  if (!c) return std::unexpected(c.error());
  a_->client = *c;
  // Weak, because the client keeps these callbacks and the attempt owns the client: a shared
  // pointer would form a cycle.
  std::weak_ptr<LinkAttempt> weak = a_;
  a_->client->SetOnClose([weak] {
    if (auto a = weak.lock()) a->failLater(Error("link closed"));
  });
  a_->client->Out().SetSink(std::make_shared<AttemptWaker>(weak));
  if (!m_.deps().hub->Add(a_->client)) {
    a_->client->Close();
    return Fail("the hub refused the link: client limit reached");
  }
  added_ = true;
  {
    std::lock_guard lk(l_->mu);
    l_->client = a_->client;
  }
  lifeId_ = l_->life.OnStop([weak] {
    if (auto a = weak.lock()) a->failLater(Error("peer link stopped"));
  });
  watching_ = true;
  return Ok();
}

JoinedClient::~JoinedClient() {
  if (watching_) l_->life.Remove(lifeId_);
  if (a_->client) {
    if (added_) m_.deps().hub->Remove(a_->client);
    {
      std::lock_guard lk(l_->mu);
      // A newer attempt's client must not be cleared here.
      if (l_->client == a_->client) l_->client.reset();
    }
    a_->client->Close();
  }
  if (a_->closeConn) a_->closeConn();
}

}  // namespace kelb::server
