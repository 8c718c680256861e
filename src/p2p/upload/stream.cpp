/*
 * Decodes the receiving direction of an upload stream on top of a small buffer that is refilled
 * from the underlying ByteStream. The bytes in [begin_, end_) are read but not yet handed out, and
 * all read methods share them, so exact reads, text reads and appends can be mixed freely on one
 * reader. readAck combines them to parse one acknowledgement.
 */
#include "src/p2p/upload/stream.h"

#include <algorithm>
#include <cstring>

#include "lib/base/format.h"

namespace tolm::p2p::upload {

base::Result<size_t> BufferedReader::fill(const base::Context& ctx) {
  // Called with nothing buffered: a failed read must not bring the bytes read before back.
  begin_ = end_ = 0;
  auto n = s_.read(ctx, buf_);
  if (!n) return std::unexpected(n.error());
  end_ = *n;
  return *n;
}

// When got is given, it is set on each way out, success included, so the caller knows how much of
// the output is real after an error.
base::Result<void> BufferedReader::readFull(const base::Context& ctx, std::span<uint8_t> out, size_t* got) {
  size_t done = 0;
  auto report = [&] {
    if (got) *got = done;
  };
  while (done < out.size()) {
    if (begin_ == end_) {
      // A large read goes straight into its destination.
      if (out.size() - done >= buf_.size()) {
        auto n = s_.read(ctx, out.subspan(done));
        if (!n) {
          report();
          return std::unexpected(n.error());
        }
        if (*n == 0) {
          report();
          return base::fail(done == 0 ? ErrStreamEof : base::Error("unexpected EOF"));
        }
        done += *n;
        continue;
      }
      auto n = fill(ctx);
      if (!n) {
        report();
        return std::unexpected(n.error());
      }
      if (*n == 0) {
        report();
        return base::fail(done == 0 ? ErrStreamEof : base::Error("unexpected EOF"));
      }
    }
    const size_t take = std::min(end_ - begin_, out.size() - done);
    std::memcpy(out.data() + done, buf_.data() + begin_, take);
    begin_ += take;
    done += take;
  }
  report();
  return base::ok();
}

base::Result<void> BufferedReader::waitReadable(const base::Context& ctx) {
  if (begin_ != end_) return base::ok();
  auto n = fill(ctx);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return base::fail(ErrStreamEof);
  return base::ok();
}

base::Result<void> BufferedReader::readAppend(const base::Context& ctx, std::vector<uint8_t>& out, size_t n) {
  const size_t start = out.size();
  size_t left = n;
  while (left > 0) {
    // Grow by what has arrived so far (at least 64 KiB), so that a length field alone never
    // makes us hold more than twice the bytes actually received.
    const size_t have = out.size() - start;
    // For 1 MiB the steps are 64, 64, 128, 256 and 512 KiB.
    const size_t step = std::min(left, std::max<size_t>(64 * 1024, have));
    out.resize(out.size() + step);
    size_t got = 0;
    auto r = readFull(ctx, std::span(out).subspan(out.size() - step), &got);
    if (!r) {
      // Drops the part of the last step that did not arrive, leaving just received bytes in the
      // output.
      out.resize(out.size() - step + got);
      // readFull judges the end by its own step; when earlier steps brought bytes, the end falls
      // inside the run.
      if (r.error().is(ErrStreamEof) && out.size() > start) return base::fail("unexpected EOF");
      return r;
    }
    left -= step;
  }
  return base::ok();
}

base::Result<std::string> BufferedReader::readText(const base::Context& ctx, size_t limit) {
  std::string out;
  for (;;) {
    if (begin_ == end_) {
      auto n = fill(ctx);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return base::fail(out.empty() ? ErrStreamEof : base::Error("unexpected EOF"));
    }
    auto zero = std::find(buf_.begin() + long(begin_), buf_.begin() + long(end_), uint8_t{0});
    out.append(buf_.begin() + long(begin_), zero);
    if (out.size() > limit) return base::fail(base::sprintf("text longer than %d bytes", limit));
    if (zero != buf_.begin() + long(end_)) {
      // Steps over the zero byte, so the next read starts with the field behind it.
      begin_ = size_t(zero - buf_.begin()) + 1;
      return out;
    }
    begin_ = end_;
  }
}

base::Result<Ack> readAck(const base::Context& ctx, BufferedReader& r) {
  uint8_t word[4];
  if (auto c = r.readFull(ctx, word); !c) return std::unexpected(c.error());
  // The command is little-endian: bytes 2, 0, 0, 0 give 2.
  const uint32_t command = uint32_t(word[0]) | uint32_t(word[1]) << 8 | uint32_t(word[2]) << 16 | uint32_t(word[3]) << 24;
  if (command != kAckCommand) return base::fail(base::sprintf("unexpected command %d in place of an acknowledgement", command));
  Ack ack;
  auto cid = r.readText(ctx, 1024);
  if (!cid) return std::unexpected(cid.error());
  ack.cid = std::move(*cid);
  uint8_t status = 0;
  if (auto s = r.readFull(ctx, std::span(&status, 1)); !s) return std::unexpected(s.error());
  // A status other than 1 counts as a refusal.
  ack.accepted = status == 1;
  return ack;
}

}  // namespace tolm::p2p::upload
