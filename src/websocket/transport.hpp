// Internal to the WebSocket layer: the next layer under Beast's websocket
// stream. It owns the erased stream of the connection, hands out first the
// bytes that were read past the upgrade request, can swallow writes (the
// 101 answer that Beast's accept writes after the HTTP frame already wrote
// its own), and tears a connection down without waiting on a silent peer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include "server/http/stream.hpp"

namespace kelb::websocket::detail {

namespace net = boost::asio;

class Transport {
 public:
  using executor_type = server::Stream::executor_type;

  Transport(std::unique_ptr<server::Stream> s, std::string leftover)
      : s_(std::move(s)), ex_(s_->get_executor()), leftover_(std::move(leftover)) {}

  executor_type get_executor() const { return ex_; }
  server::Stream& stream() { return *s_; }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    if (pos_ < leftover_.size()) {
      return net::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
          [this](auto handler, const MutableBufferSequence& b) {
            std::size_t n =
                net::buffer_copy(b, net::buffer(leftover_.data() + pos_, leftover_.size() - pos_));
            pos_ += n;
            if (pos_ == leftover_.size()) {
              leftover_.clear();
              leftover_.shrink_to_fit();
              pos_ = 0;
            }
            auto ex = net::get_associated_executor(handler, ex_);
            net::post(
                ex, [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
          },
          token, buffers);
    }
    return s_->async_read_some(buffers, std::forward<Token>(token));
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    if (discard) {
      return net::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
          [this](auto handler, const ConstBufferSequence& b) {
            std::size_t n = net::buffer_size(b);
            auto ex = net::get_associated_executor(handler, ex_);
            net::post(
                ex, [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
          },
          token, buffers);
    }
    return net::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          server::Stream::Buffers list;
          for (auto it = net::buffer_sequence_begin(b);
               it != net::buffer_sequence_end(b) && list.n < list.b.size(); ++it) {
            net::const_buffer one(*it);
            if (one.size() > 0) list.b[list.n++] = one;
          }
          server::Stream::IoHandler h(std::move(handler));
          if (gate_->batch) {
            gate_->held.emplace_back(list, std::move(h));
            return;
          }
          writeCounted(list, std::move(h));
        },
        token, buffers);
  }

  // Frames written past Beast (Conn::WriteTexts) and Beast's own writes
  // (the answers to pings and closes, which it sends from the read side)
  // must not mix on the wire. While a batch is on the wire Beast's writes are
  // held and started after it in order; a batch starts only while no write
  // of Beast's is under way (idle is called once the last one ends).
  struct Gate {
    int writing = 0;
    bool batch = false;
    std::vector<std::pair<server::Stream::Buffers, server::Stream::IoHandler>> held;
    std::function<void()> idle;
  };
  Gate& gate() { return *gate_; }
  // Ends a batch: starts what Beast wrote meanwhile.
  void endBatch() {
    gate_->batch = false;
    auto held = std::move(gate_->held);
    gate_->held.clear();
    for (auto& [list, h] : held) writeCounted(list, std::move(h));
  }

  void close() { s_->close(); }

  // While set, writes are reported done without sending anything.
  bool discard = false;

 private:
  void writeCounted(const server::Stream::Buffers& list, server::Stream::IoHandler h) {
    ++gate_->writing;
    // The wrapper comes from the thread's recycled blocks, not from Beast's
    // handler: destroying a write that never ended frees the handler first,
    // and an allocator that points into it would then free through freed memory.
    s_->writeSome(list,
                  server::Stream::IoHandler(net::bind_allocator(
                      net::recycling_allocator<void>(),
                      [g = gate_, h = std::move(h)](boost::system::error_code ec, std::size_t n) mutable {
                        std::move(h)(ec, n);
                        // A write that goes on has started its next part by now.
                        if (--g->writing == 0 && g->idle) std::exchange(g->idle, nullptr)();
                      })));
  }

  std::unique_ptr<server::Stream> s_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  executor_type ex_;
  std::string leftover_;
  std::size_t pos_ = 0;
};

// Beast closes the lowest layer on faults and time-outs through this.
inline void beast_close_socket(Transport& t) {
  t.close();
}

// After the closing handshake: stop sending, let the peer see the end and
// drain what it still sends for a moment, then close. A peer that keeps
// sending is cut off after the limit.
void startTeardown(Transport& t, net::any_completion_handler<void(boost::system::error_code)> done);

inline void teardown(boost::beast::role_type, Transport& t, boost::system::error_code& ec) {
  t.close();
  ec = {};
}

template <typename TeardownHandler>
void async_teardown(boost::beast::role_type, Transport& t, TeardownHandler&& handler) {
  startTeardown(t, net::any_completion_handler<void(boost::system::error_code)>(
                       std::forward<TeardownHandler>(handler)));
}

}  // namespace kelb::websocket::detail
