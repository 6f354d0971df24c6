// MPEG-TS input (ISO/IEC 13818-1) over UDP, raw or inside RTP, unicast or
// multicast, as drones and encoders send it: the H.264 video and the KLV
// metadata of the first program are taken out and published as a stream of
// two RTP tracks (H.264 payload type 96, KLV payload type 98). Audio, other
// programs and other stream types are passed over.
//
//   TSDemuxer d(onVideo, onKLV);
//   d.Write(datagram);                 // any amount, any alignment
//   Status end = co_await PullTS(rt, stop, registry, "udp://0.0.0.0:5600", "drone", "drone");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace kelb::server {
class Runtime;
class StopSignal;
}  // namespace kelb::server

namespace kelb::media {

class Registry;
class Stream;

inline constexpr ErrorId ErrTSNoPort{"the UDP address needs a port, for example udp://0.0.0.0:5600"};
inline constexpr ErrorId ErrTSSilent{"no MPEG-TS data received for 30 seconds"};

// The URL parses and its scheme is udp or rtp (any case).
bool IsTSURL(std::string_view url);

// The payload of one whole PES packet and its PTS (90 kHz, -1 when absent).
using TSCallback = std::function<void(std::int64_t pts, std::string_view payload)>;

class TSDemuxer {
 public:
  static constexpr std::size_t kPacket = 188;
  // A PES packet beyond this is dropped, and its PID's payload ignored up
  // to the next unit start: a broken sender ties up no more.
  static constexpr std::size_t kMaxPES = 8 << 20;
  // Elementary streams taken over all PMTs.
  static constexpr std::size_t kMaxPIDs = 16;

  TSDemuxer(TSCallback video, TSCallback klv) : video_(std::move(video)), klv_(std::move(klv)) {}

  void Write(std::string_view b);
  // Hands over every PES packet still being gathered: one whose length the
  // header left open ends only at the next unit start, which the input's
  // end never brings.
  void Flush();

  int PMTPID() const { return pmt_; }
  std::size_t Pending() const { return pending_.size(); }
  // The stream type taken for a PID (27 H.264, 21 KLV), 0 when none.
  int StreamType(int pid) const;
  std::size_t PIDs() const { return types_.size(); }

 private:
  struct PES {
    std::string buf;
    bool active = false;
  };
  void scan(std::string_view d);
  void packet(const unsigned char* p);
  void pat(std::string_view sec);
  void pmt(std::string_view sec);
  void finish(int pid);

  TSCallback video_, klv_;
  int pmt_ = -1;
  std::map<int, std::uint8_t> types_;
  std::map<int, PES> pes_;
  std::string pending_;
};

// Turns the demuxer's output into a stream of the registry, published at
// the first key frame with known parameter sets.
class TSPublisher {
 public:
  TSPublisher(Registry& reg, std::string path, std::string publisher, std::string source);
  ~TSPublisher();

  void video(std::int64_t pts, std::string_view payload);
  void klv(std::int64_t pts, std::string_view payload);

  const std::shared_ptr<Stream>& stream() const { return stream_; }
  const Status& err() const { return err_; }

 private:
  Status start();

  Registry& reg_;
  std::string path_, publisher_, source_;
  std::shared_ptr<Stream> stream_;
  std::shared_ptr<Stream> standalone_;  // carries KLV to the hook before the first key frame
  std::string sps_, pps_;
  std::uint32_t ssrc_ = 0;
  std::uint16_t seq_ = 0;
  std::uint32_t klvSSRC_ = 0;
  std::uint16_t klvSeq_ = 0;
  std::int64_t lastPTS_ = 0;
  Status err_ = Ok();
};

// A listening input: it keeps its socket until stop fires (no error) or the
// socket or the publishing fails (the error). Each silence of that length
// ends the stream it published and is told to onState (ErrTSSilent), once
// per silence; the next datagram starts a new stream and is told as Ok. A
// stream unpublished by anyone else is ended the same way.
boost::asio::awaitable<Status> PullTS(server::Runtime& rt, server::StopSignal& stop, Registry& reg,
                                      std::string url, std::string path, std::string publisher,
                                      std::chrono::milliseconds silence = std::chrono::seconds(30),
                                      std::function<void(const Status&)> onState = {});

}  // namespace kelb::media
