/*
 * Builds and parses the header and answer maps of the RPC, and cuts a byte stream into whole
 * MessagePack values. FrameReader::next fills its buffer until completeValueLength reports a full
 * value, then returns just those bytes, ready for decodeHeader or decodeAnswer. The length scan
 * looks only at type codes and lengths, so the size cap holds before anything is decoded. Bytes
 * past a frame stay in the reader, so successive frames of a stream must come from the same one.
 */
#include "lib/p2prpc/framing.h"

#include <algorithm>

namespace p2prpc {

namespace msgpack = base::msgpack;

Result<std::string> readText(msgpack::Reader& r) {
  auto t = r.peekType();
  if (!t) return std::unexpected(t.error());
  // Nil counts as empty text, so a null name or error does not fail the frame.
  if (*t == msgpack::Type::Nil) {
    (void)r.readNil();
    return std::string();
  }
  if (*t == msgpack::Type::Bin) {
    auto b = r.readBin();
    if (!b) return std::unexpected(b.error());
    return std::string(b->begin(), b->end());
  }
  auto s = r.readStr();
  if (!s) return std::unexpected(s.error());
  return std::string(*s);
}

Bytes encodeHeader(const Header& h) {
  msgpack::Writer w;
  w.mapHeader(2);
  w.str("Name");
  w.str(h.service);
  w.str("Method");
  w.str(h.method);
  return w.take();
}

namespace {

// Reads the map of a header; unknown keys are skipped.
Result<Header> readHeader(msgpack::Reader& r) {
  // An absent key leaves its field empty, and a repeated key overwrites the earlier value.
  Header h;
  if (r.readNilIf()) return h;
  auto n = r.readMapHeader();
  if (!n) return std::unexpected(n.error());
  for (uint32_t i = 0; i < *n; ++i) {
    auto key = readText(r);
    if (!key) return std::unexpected(key.error());
    if (*key == "Name" || *key == "Method") {
      auto v = readText(r);
      if (!v) return std::unexpected(v.error());
      (*key == "Name" ? h.service : h.method) = std::move(*v);
    } else if (auto s = r.skip(); !s) {
      return std::unexpected(s.error());
    }
  }
  return h;
}

Error badFrame(const Error& e) { return Error::withCause("rpc: malformed frame: " + e.text(), ErrBadFrame); }

}  // namespace

Result<Header> decodeHeader(std::span<const uint8_t> frame) {
  msgpack::Reader r(frame, {.maxDepth = 16});
  auto h = readHeader(r);
  if (!h) return std::unexpected(badFrame(h.error()));
  return h;
}

Bytes encodeAnswer(const Answer& a) {
  msgpack::Writer w;
  // The map header gives the number of pairs ahead of them, so these conditions must match the ifs
  // below: a success writes 1 pair, a Server error with text writes 3.
  uint32_t fields = 1 + (a.error.empty() ? 0 : 1) + (a.errType == ErrType::NonRpc ? 0 : 1);
  w.mapHeader(fields);
  w.str("Service");
  w.raw(encodeHeader(a.service));
  if (!a.error.empty()) {
    w.str("Error");
    w.str(a.error);
  }
  if (a.errType != ErrType::NonRpc) {
    w.str("ErrType");
    w.integer(static_cast<int64_t>(a.errType));
  }
  return w.take();
}

Result<Answer> decodeAnswer(std::span<const uint8_t> frame) {
  msgpack::Reader r(frame, {.maxDepth = 16});
  Answer a;
  auto fail = [](const Error& e) { return std::unexpected(badFrame(e)); };
  if (r.readNilIf()) return a;
  auto n = r.readMapHeader();
  if (!n) return fail(n.error());
  for (uint32_t i = 0; i < *n; ++i) {
    auto key = readText(r);
    if (!key) return fail(key.error());
    if (*key == "Service") {
      auto h = readHeader(r);
      if (!h) return fail(h.error());
      a.service = std::move(*h);
    } else if (*key == "Error") {
      auto v = readText(r);
      if (!v) return fail(v.error());
      a.error = std::move(*v);
    } else if (*key == "ErrType") {
      if (r.readNilIf()) continue;
      auto v = r.readInt();
      if (!v) return fail(v.error());
      // An integer outside the listed kinds is kept as it is, so errType can hold other values.
      a.errType = static_cast<ErrType>(*v);
    } else if (auto s = r.skip(); !s) {
      return fail(s.error());
    }
  }
  return a;
}

// Walks the value without recursion: each step takes one value off the innermost open container,
// then either jumps over its payload or opens a container of its own. For 82 a1 61 01 a1 62 02 the
// map opens 4 children and the scan ends with pos at 7.
Result<std::optional<size_t>> completeValueLength(std::span<const uint8_t> data, size_t maxSize, int maxDepth) {
  // pending[i]: values still to read in the i-th open container (the outermost is the frame).
  std::vector<uint64_t> pending{1};
  size_t pos = 0;
  // Reads a big-endian number without a bounds check; callers first make sure that data holds all
  // n bytes.
  auto be = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | data[at + i];
    return v;
  };
  auto tooLarge = [&](uint64_t end) { return end > maxSize; };
  while (!pending.empty()) {
    if (pending.back() == 0) {
      pending.pop_back();
      continue;
    }
    --pending.back();
    if (pos >= data.size()) return std::optional<size_t>();
    uint8_t c = data[pos];
    uint64_t skipBytes = 0;  // payload after the header
    uint64_t children = 0;
    size_t header = 1;
    if (c <= 0x7f || c >= 0xe0 || c == 0xc0 || c == 0xc2 || c == 0xc3) {
    } else if (c >= 0x80 && c <= 0x8f) {
      children = 2 * uint64_t(c & 0x0f);
    } else if (c >= 0x90 && c <= 0x9f) {
      children = c & 0x0f;
    } else if (c >= 0xa0 && c <= 0xbf) {
      skipBytes = c & 0x1f;
    } else {
      int lenBytes = 0;
      switch (c) {
        case 0xc4: case 0xd9: lenBytes = 1; break;
        case 0xc5: case 0xda: lenBytes = 2; break;
        case 0xc6: case 0xdb: lenBytes = 4; break;
        case 0xc7: lenBytes = 1; header = 2; break;
        case 0xc8: lenBytes = 2; header = 2; break;
        case 0xc9: lenBytes = 4; header = 2; break;
        case 0xca: skipBytes = 4; break;
        case 0xcb: skipBytes = 8; break;
        case 0xcc: case 0xd0: skipBytes = 1; break;
        case 0xcd: case 0xd1: skipBytes = 2; break;
        case 0xce: case 0xd2: skipBytes = 4; break;
        case 0xcf: case 0xd3: skipBytes = 8; break;
        // In the fixed ext codes the type byte is counted as payload: 1 data byte gives 2 here,
        // and 16 give 17 under 0xd8.
        case 0xd4: skipBytes = 2; break;
        case 0xd5: skipBytes = 3; break;
        case 0xd6: skipBytes = 5; break;
        case 0xd7: skipBytes = 9; break;
        case 0xd8: skipBytes = 17; break;
        case 0xdc: case 0xde: header = 3; break;
        case 0xdd: case 0xdf: header = 5; break;
        default: return std::unexpected(Error::withCause("rpc: malformed frame: invalid code", ErrBadFrame));
      }
      if (lenBytes) {
        if (pos + 1 + lenBytes > data.size()) return std::optional<size_t>();
        skipBytes = be(pos + 1, lenBytes);
        header = std::max<size_t>(header + lenBytes, 1 + lenBytes);
        if (c >= 0xc7 && c <= 0xc9) header = 1 + lenBytes + 1;  // ext: length, then type
      } else if (c == 0xdc || c == 0xdd || c == 0xde || c == 0xdf) {
        if (pos + header > data.size()) return std::optional<size_t>();
        children = be(pos + 1, int(header - 1));
        if (c == 0xde || c == 0xdf) children *= 2;
      }
    }
    // Every child takes at least one byte, so a count beyond the cap is already too large.
    if (tooLarge(pos + header + skipBytes + children)) return std::unexpected(ErrFrameTooLarge);
    // This may move pos past the end of data, as the payload need not have arrived; the check at
    // the next value, or the one after the loop, turns that into nullopt.
    pos += header + skipBytes;
    if (children) {
      // The frame itself has an entry in pending, so a maxDepth of 64 lets 63 non-empty containers
      // nest; empty ones add no level.
      if (int(pending.size()) >= maxDepth)
        return std::unexpected(Error::withCause("rpc: malformed frame: nested too deeply", ErrBadFrame));
      pending.push_back(children);
    }
  }
  if (pos > data.size()) return std::optional<size_t>();
  return std::optional<size_t>(pos);
}

Result<Bytes> FrameReader::next(const base::Context& ctx, size_t maxSize) {
  for (;;) {
    auto len = completeValueLength(buf_, maxSize);
    if (!len) return std::unexpected(len.error());
    if (*len) {
      Bytes frame(buf_.begin(), buf_.begin() + **len);
      buf_.erase(buf_.begin(), buf_.begin() + **len);
      return frame;
    }
    size_t old = buf_.size();
    // With a cap of 100 and an empty buffer this asks for 101 bytes; large caps are read in pieces
    // of 64 KiB. The lower bound of 1 matters because a read into no space could look like the end
    // of the stream below.
    size_t chunk = std::clamp<size_t>(maxSize + 1 - old, 1, 64 * 1024);
    buf_.resize(old + chunk);
    auto n = s_.read(ctx, std::span(buf_).subspan(old));
    if (!n) {
      buf_.resize(old);
      return std::unexpected(n.error());
    }
    // A read may return less than was asked for; the unfilled tail must go, or its zeros would be
    // scanned as MessagePack integers.
    buf_.resize(old + *n);
    if (*n == 0) return std::unexpected(old == 0 ? ErrUnexpectedEof : ErrUnexpectedEof);
  }
}

}  // namespace p2prpc
