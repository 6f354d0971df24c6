/*
 * Turns the fragments of one H.264 track into a finished MP4 whose index precedes the media.
 * NewMP4Writer opens a data file beside the target; WriteFragment walks the boxes, appends the
 * mdat payload there and keeps a table of sample sizes, durations, offsets and key flags. Close
 * builds the header from that table, copies header and media into a second temporary file, syncs
 * it and renames it to the target. The table, bytes_ and total_ must stay in step with the data
 * file, because sample positions follow from the sizes alone.
 */
#include "media/mp4_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "media/bytes.hpp"
#include "media/fmp4.hpp"

namespace kelb::media {

using namespace mp4;

namespace {

std::uint64_t readBE64(std::string_view b, std::size_t i) {
  return (std::uint64_t(readBE(b, i, 4)) << 32) | readBE(b, i + 4, 4);
}

// Reads errno, so it must run before another call can change it. Callers that fail without a
// system error set errno to EIO first.
Error sysError(std::string_view what, const std::string& path) {
  return Error(fmt::format("mp4: {} {}: {}", what, path, std::strerror(errno)));
}

// A bare file name has no parent: "a.mp4" gives ".", so the temporary names built from the result
// stay valid.
std::string folderOf(const std::string& path) {
  auto p = std::filesystem::path(path).parent_path().string();
  return p.empty() ? "." : p;
}

// Creates every missing folder of dir with 0700.
Status makeFolders(const std::string& dir) {
  std::filesystem::path acc;
  for (const auto& part : std::filesystem::path(dir)) {
    acc /= part;
    // For "a/b/c" this tries a, a/b and a/b/c in turn. EEXIST is the normal answer for the parts
    // already there, and those keep their mode.
    if (::mkdir(acc.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(sysError("cannot make", acc.string()));
  }
  return Ok();
}

Result<std::pair<int, std::string>> tempFile(const std::string& dir, std::string_view prefix) {
  std::string name = fmt::format("{}/{}XXXXXX", dir, prefix);
  // mkostemp replaces the six X in place, so name holds the real path afterwards. The caller owns
  // the descriptor and has to unlink the file.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("cannot create", name));
  return std::pair{fd, name};
}

// pwrite may take only part of b, so the loop drops what was written and moves at along until
// nothing is left. An empty b succeeds without a call.
Status writeAllAt(int fd, std::string_view b, std::uint64_t at, const std::string& path) {
  while (!b.empty()) {
    ssize_t n = ::pwrite(fd, b.data(), b.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return std::unexpected(sysError("cannot write", path));
    }
    b.remove_prefix(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return Ok();
}

// n bytes of in from offset 0 to out at offset at: in the kernel where the
// file system allows it, else through a buffer.
Status copyRange(int in, int out, std::uint64_t n, std::uint64_t at, const std::string& path) {
  loff_t inOff = 0, outOff = static_cast<loff_t>(at);
  bool kernel = true;
  while (n > 0 && kernel) {
    // The call advances inOff and outOff itself. If a later round reports that the kernel copy is
    // unsupported, the buffered loop below goes on from the same two offsets and the remaining n.
    ssize_t k = ::copy_file_range(in, &inOff, out, &outOff, std::min<std::uint64_t>(n, 1 << 30), 0);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      kernel = false;
      break;
    }
    if (k < 0) return std::unexpected(sysError("cannot copy into", path));
    // Zero means the end of in while n bytes are still owed. Without this exit the loop would spin
    // forever.
    if (k == 0) {
      errno = EIO;
      return std::unexpected(sysError("data file ended early for", path));
    }
    n -= static_cast<std::uint64_t>(k);
  }
  std::string buf(1 << 20, '\0');
  while (n > 0) {
    ssize_t k = ::pread(in, buf.data(), std::min<std::uint64_t>(n, buf.size()), inOff);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      if (k == 0) errno = EIO;
      return std::unexpected(sysError("cannot read the data of", path));
    }
    if (auto st = writeAllAt(out, std::string_view(buf.data(), static_cast<std::size_t>(k)),
                             static_cast<std::uint64_t>(outOff), path);
        !st)
      return st;
    inOff += k;
    outOff += k;
    n -= static_cast<std::uint64_t>(k);
  }
  return Ok();
}

std::string moovBox(std::string_view sps, std::string_view pps, const SPSInfo& info,
                    const std::vector<RecSample>& samples, std::uint64_t total, std::uint64_t chunkOffset) {
  // 90 kHz ticks to the movie's 1000 units per second: 900000 ticks give 10000 ms.
  const std::uint64_t ms = total * 1000 / 90000;
  // The movie and media durations outgrow 32 bits at different lengths, so each picks its own box
  // version. The 90 kHz value passes 0xFFFFFFFF after about 13.25 hours, the millisecond value
  // only after about 49.7 days.
  const bool longMovie = ms > 0xFFFFFFFFull;
  const bool longMedia = total > 0xFFFFFFFFull;

  std::string mvhd;
  if (longMovie) {
    u64(mvhd, 0);
    u64(mvhd, 0);
    u32(mvhd, 1000);
    u64(mvhd, ms);
  } else {
    for (std::uint32_t v : {0u, 0u, 1000u, static_cast<std::uint32_t>(ms)}) u32(mvhd, v);
  }
  u32(mvhd, 0x00010000);
  u16(mvhd, 0x0100);
  mvhd.append(10, '\0');
  mvhd += matrix();
  mvhd.append(24, '\0');
  u32(mvhd, 2);

  std::string tkhd;
  if (longMovie) {
    u64(tkhd, 0);
    u64(tkhd, 0);
    u32(tkhd, 1);
    u32(tkhd, 0);
    u64(tkhd, ms);
  } else {
    for (std::uint32_t v : {0u, 0u, 1u, 0u, static_cast<std::uint32_t>(ms)}) u32(tkhd, v);
  }
  tkhd.append(16, '\0');
  tkhd += matrix();
  // Width and height are 16.16 fixed point, so the pixels go in the upper half: 1920 becomes
  // 0x07800000.
  u32(tkhd, (static_cast<std::uint32_t>(info.Width) & 0xFFFF) << 16);
  u32(tkhd, (static_cast<std::uint32_t>(info.Height) & 0xFFFF) << 16);

  std::string mdhd;
  if (longMedia) {
    u64(mdhd, 0);
    u64(mdhd, 0);
    u32(mdhd, 90000);
    u64(mdhd, total);
  } else {
    for (std::uint32_t v : {0u, 0u, 90000u, static_cast<std::uint32_t>(total)}) u32(mdhd, v);
  }
  u16(mdhd, 0x55C4);
  u16(mdhd, 0);

  const std::size_t n = samples.size();
  std::string stts, ctts, stss, stsz;
  std::uint32_t runs = 0, offsetRuns = 0, keys = 0;
  bool offsets = false, negative = false;
  stts.reserve(8 + 8 * n);
  // Holds the place of the run count, which is known only after the loop and then written over
  // these four bytes. ctts and stss do the same.
  u32(stts, 0);
  // Run-length coding of equal neighbours: durations 3000, 3000, 3003 become the entries (2, 3000)
  // and (1, 3003), with runs = 2.
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i;
    while (j < n && samples[j].dur == samples[i].dur) ++j;
    u32(stts, static_cast<std::uint32_t>(j - i));
    u32(stts, samples[i].dur);
    ++runs;
    i = j;
  }
  stts.replace(0, 4, std::string{char(runs >> 24), char(runs >> 16), char(runs >> 8), char(runs)});
  for (const auto& s : samples) {
    // The ctts box is left out when all offsets are zero. One negative offset selects version 1,
    // where the offsets are read as signed.
    offsets = offsets || s.offset != 0;
    negative = negative || s.offset < 0;
  }
  if (offsets) {
    u32(ctts, 0);
    for (std::size_t i = 0; i < n;) {
      std::size_t j = i;
      while (j < n && samples[j].offset == samples[i].offset) ++j;
      u32(ctts, static_cast<std::uint32_t>(j - i));
      u32(ctts, static_cast<std::uint32_t>(samples[i].offset));
      ++offsetRuns;
      i = j;
    }
    ctts.replace(0, 4,
                 std::string{char(offsetRuns >> 24), char(offsetRuns >> 16), char(offsetRuns >> 8), char(offsetRuns)});
  }
  u32(stss, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (samples[i].key) {
      // Sample numbers in stss start at 1, so a key frame at index 0 is listed as 1.
      u32(stss, static_cast<std::uint32_t>(i + 1));
      ++keys;
    }
  }
  stss.replace(0, 4, std::string{char(keys >> 24), char(keys >> 16), char(keys >> 8), char(keys)});
  stsz.reserve(8 + 4 * n);
  u32(stsz, 0);
  u32(stsz, static_cast<std::uint32_t>(n));
  for (const auto& s : samples) u32(stsz, s.size);
  std::string stsc;
  // One entry: from chunk 1 on, n samples per chunk, sample description 1. All media is a single
  // chunk, which is why co64 below holds a single offset.
  for (std::uint32_t v : {1u, 1u, static_cast<std::uint32_t>(n), 1u}) u32(stsc, v);
  std::string co64;
  u32(co64, 1);
  u64(co64, chunkOffset);

  std::string stsd;
  u32(stsd, 1);
  stsd += avc1(sps, pps, info);
  std::string stbl = fullBox("stsd", 0, 0, stsd) + fullBox("stts", 0, 0, stts);
  if (offsets) stbl += fullBox("ctts", negative ? 1 : 0, 0, ctts);
  stbl += fullBox("stss", 0, 0, stss) + fullBox("stsc", 0, 0, stsc) + fullBox("stsz", 0, 0, stsz) +
          fullBox("co64", 0, 0, co64);
  std::string minf = videoMediaInfo() + box("stbl", stbl);
  std::string mdia = fullBox("mdhd", longMedia ? 1 : 0, 0, mdhd) + videoHandler() + box("minf", minf);
  std::string trak = fullBox("tkhd", longMovie ? 1 : 0, 3, tkhd) + box("mdia", mdia);
  return box("moov", fullBox("mvhd", longMovie ? 1 : 0, 0, mvhd) + box("trak", trak));
}

}  // namespace

Status boxes(std::string_view data,
             const std::function<Status(std::string_view type, std::string_view payload)>& visit) {
  std::size_t pos = 0;
  while (data.size() - pos >= 8) {
    // A size of 1 means that the real size follows the type as 64 bits, making the header 16 bytes
    // long.
    std::uint64_t size = readBE(data, pos, 4);
    std::string_view type = data.substr(pos + 4, 4);
    std::uint64_t head = 8;
    if (size == 1) {
      if (data.size() - pos < 16) return Fail(ErrBadBox);
      size = readBE64(data, pos + 8);
      head = 16;
    }
    // The size includes the header. The lower bound keeps pos moving forward and the upper one
    // keeps it within data, so the subtraction in the loop condition cannot wrap. A size of 0 is
    // refused as well.
    if (size < head || size > data.size() - pos) return Fail(ErrBadBoxSize);
    if (auto st = visit(type, data.substr(pos + head, size - head)); !st) return st;
    pos += size;
  }
  return Ok();
}

std::string mp4Header(std::string_view sps, std::string_view pps, const SPSInfo& info,
                      const std::vector<RecSample>& samples, std::uint64_t total, std::uint64_t bytes) {
  std::string ftyp = "isom";
  u32(ftyp, 512);
  ftyp += "isomiso2avc1mp41";
  std::string out = box("ftyp", ftyp);
  // The index has to name where the media starts, which depends on its own length. A first build
  // with offset 0 gives that length; the second has the same one, since co64 stores 64 bits
  // whatever the value. The 16 added bytes are the mdat header.
  const std::size_t moovLen = moovBox(sps, pps, info, samples, total, 0).size();
  out += moovBox(sps, pps, info, samples, total, out.size() + moovLen + 16);
  // Size 1 announces the 64-bit size written after the type. It counts these 16 header bytes too:
  // 1000 bytes of media give 1016.
  u32(out, 1);
  out += "mdat";
  u64(out, bytes + 16);
  return out;
}

Result<std::unique_ptr<MP4Writer>> NewMP4Writer(const std::string& path, std::string sps, std::string pps,
                                                const SPSInfo& info) {
  const std::string dir = folderOf(path);
  if (auto st = makeFolders(dir); !st) return std::unexpected(st.error());
  auto tmp = tempFile(dir, ".recording-");
  if (!tmp) return std::unexpected(tmp.error());
  std::unique_ptr<MP4Writer> w(new MP4Writer());
  w->path_ = path;
  // From here the writer owns the descriptor and the file, and its destructor closes and unlinks
  // them.
  w->data_ = tmp->first;
  w->dataPath_ = tmp->second;
  w->sps_ = std::move(sps);
  w->pps_ = std::move(pps);
  w->info_ = info;
  return w;
}

MP4Writer::~MP4Writer() {
  discard();
}

// May run more than once: the reset fields make a second call do nothing, as when the destructor
// follows Close.
void MP4Writer::discard() {
  if (data_ >= 0) ::close(data_);
  data_ = -1;
  if (!dataPath_.empty()) ::unlink(dataPath_.c_str());
  dataPath_.clear();
}

Status MP4Writer::WriteFragment(std::string_view fragment) {
  if (broken_) return std::unexpected(*broken_);
  if (data_ < 0) return Fail("mp4: the writer is closed");
  // Samples gather here first and reach samples_ only after the sizes match and the media is
  // written.
  std::vector<RecSample> fresh;
  std::optional<std::string_view> mdat;
  auto trun = [&fresh](std::string_view p) -> Status {
    if (p.size() < 8) return Ok();
    const std::uint32_t flags = readBE(p, 1, 3);
    const std::uint32_t count = readBE(p, 4, 4);
    std::size_t off = 8;
    // Both are optional fields ahead of the entries and are skipped. As the data offset is not
    // used, the samples are taken to lie in mdat back to back, in trun order.
    if (flags & 0x000001) off += 4;
    if (flags & 0x000004) off += 4;
    std::size_t per = 0;
    // Each flag adds one 4-byte field per sample. Flags 0x701 with 3 samples give off = 12 and per
    // = 12, so the box needs 48 bytes. A field whose flag is unset keeps the default of RecSample.
    for (std::uint32_t f : {0x100u, 0x200u, 0x400u, 0x800u}) per += (flags & f) ? 4 : 0;
    // Refused before anything is allocated: entries that do not fit the
    // box, or entries that take no room at all.
    if (off > p.size() || (count > 0 && (per == 0 || (p.size() - off) / per < count))) return Fail(ErrBadBoxSize);
    fresh.reserve(fresh.size() + count);
    for (std::uint32_t i = 0; i < count; ++i) {
      RecSample s;
      if (flags & 0x100) s.dur = readBE(p, off, 4), off += 4;
      if (flags & 0x200) s.size = readBE(p, off, 4), off += 4;
      if (flags & 0x400) {
        // The tested bit marks a sample that is not a sync sample, so a clear bit means key frame.
        s.key = (readBE(p, off, 4) & 0x00010000) == 0;
        off += 4;
      }
      if (flags & 0x800) s.offset = static_cast<std::int32_t>(readBE(p, off, 4)), off += 4;
      fresh.push_back(s);
    }
    return Ok();
  };
  Status st = boxes(fragment, [&](std::string_view type, std::string_view payload) -> Status {
    if (type == "mdat") {
      mdat = payload;
      return Ok();
    }
    if (type != "moof") return Ok();
    return boxes(payload, [&](std::string_view t, std::string_view traf) -> Status {
      if (t != "traf") return Ok();
      return boxes(traf, [&](std::string_view t2, std::string_view p) -> Status {
        return t2 == "trun" ? trun(p) : Ok();
      });
    });
  });
  if (!st) return st;
  std::uint64_t sum = 0;
  for (const auto& s : fresh) sum += s.size;
  // Sizes of 1000 and 500 need an mdat of exactly 1500 bytes. A mismatch would shift the samples
  // that follow, so the fragment is refused before anything is written.
  if (sum != (mdat ? mdat->size() : 0)) return Fail(ErrFragmentSizes);
  if (mdat && !mdat->empty()) {
    if (auto w = writeAllAt(data_, *mdat, bytes_, dataPath_); !w) {
      // Stray bytes would shift every later sample away from the tables.
      if (::ftruncate(data_, static_cast<off_t>(bytes_)) != 0) broken_ = w.error();
      return w;
    }
  }
  for (const auto& s : fresh) {
    samples_.push_back(s);
    // bytes_ is also the offset of the next write, so it moves only once the media is in the file.
    bytes_ += s.size;
    total_ += s.dur;
  }
  return Ok();
}

Status MP4Writer::Close() {
  if (data_ < 0) return Fail("mp4: the writer is closed");
  if (samples_.empty()) {
    discard();
    return Fail(ErrNothingRecorded);
  }
  const std::string dir = folderOf(path_);
  const std::string head = mp4Header(sps_, pps_, info_, samples_, total_, bytes_);
  auto out = tempFile(dir, ".final-");
  if (!out) {
    discard();
    return std::unexpected(out.error());
  }
  auto [fd, name] = *out;
  Status st = writeAllAt(fd, head, 0, name);
  if (st) st = copyRange(data_, fd, bytes_, head.size(), name);
  // Synced before the rename, so the target name does not appear ahead of its contents.
  if (st && ::fsync(fd) != 0) st = std::unexpected(sysError("cannot sync", name));
  // The descriptor is closed whatever happened before, but an earlier error is the one kept.
  if (::close(fd) != 0 && st) st = std::unexpected(sysError("cannot close", name));
  // The data file goes on success and failure alike; its contents are already copied or given up.
  discard();
  if (st && ::rename(name.c_str(), path_.c_str()) != 0) st = std::unexpected(sysError("cannot rename to", path_));
  if (!st) {
    ::unlink(name.c_str());
    return st;
  }
  // The new name is durable only once the folder is.
  if (int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  return Ok();
}

}  // namespace kelb::media
