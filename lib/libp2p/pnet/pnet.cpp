/*
 * Converts swarm-key text to a 32-byte key and back, and wraps a connection so that its bytes are
 * XORed with key streams. protectConn() swaps nonces over the bare connection, then
 * protectedConn() builds a PnetConn with one XSalsa20Stream for each direction. Each stream counts
 * bytes from zero, and both ends stay in step only while bytes go out in the order in which their
 * positions were taken. XORing twice with the same stream restores the data, so one routine both
 * encrypts and decrypts.
 */
#include "lib/libp2p/pnet/pnet.h"

#include <sodium.h>

#include <cstring>

#include "lib/base/random.h"

namespace p2p {

namespace {

// Returns -1 for a character that is not a hex digit; parseSwarmKey() tests for that before it
// combines two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads and writes keep separate offsets, so the two directions do not disturb each other. Writes
// must not overlap: write() keeps its encrypted bytes in scratch_ until the inner write has
// finished.
class PnetConn final : public Conn {
 public:
  // `out` is our nonce and `in` is the peer's; with the two swapped, neither direction would
  // decrypt.
  PnetConn(std::unique_ptr<Conn> inner, const Psk& psk, const std::array<uint8_t, 24>& out,
           const std::array<uint8_t, 24>& in)
      : inner_(std::move(inner)), writer_(psk, out), reader_(psk, in) {}

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override {
    auto n = co_await inner_->readSome(buf);
    // Only the bytes that arrived are decrypted, so the stream advances by *n and not by the size
    // of the buffer.
    if (n) reader_.xorInPlace(buf.first(*n));
    co_return n;
  }
  // Leaves the bytes encrypted and tells the caller which positions decrypt them. The claim is
  // made at once, so the next read starts at the right position even if this run is decrypted
  // later. The range points at reader_ and is valid only while this connection lives; on failure
  // it is not set.
  Task<Result<size_t>> readSomeUntransformed(std::span<uint8_t> buf, KeyStreamRange& range) override {
    auto n = co_await inner_->readSome(buf);
    if (n) range = {&reader_, reader_.claim(*n)};
    co_return n;
  }
  Task<Result<void>> write(std::span<const uint8_t> data) override {
    // Out of place, straight from the caller's bytes; the scratch buffer only grows.
    if (scratchSize_ < data.size()) {
      scratch_ = std::make_unique_for_overwrite<uint8_t[]>(data.size());
      scratchSize_ = data.size();
    }
    writer_.xorTo(data, scratch_.get());
    co_return co_await inner_->write(std::span<const uint8_t>(scratch_.get(), data.size()));
  }
  Task<Result<void>> writeScratch(std::span<uint8_t> data) override {
    // Encrypts in the caller's buffer, which saves the copy made by write() but leaves ciphertext
    // there.
    writer_.xorInPlace(data);
    co_return co_await inner_->write(data);
  }
  // First half of a split write: the caller claims positions, XORs the bytes itself, then passes
  // them to writeClaimed(), which adds no encryption. Claimed runs must be sent completely and in
  // claim order, because the peer derives positions from the bytes it receives.
  KeyStreamRange claimWrite(size_t n) override { return {&writer_, writer_.claim(n)}; }
  Task<Result<void>> writeClaimed(std::span<uint8_t> data) override { return inner_->writeScratch(data); }
  Task<Result<void>> closeWrite() override { return inner_->closeWrite(); }
  void close() override { inner_->close(); }
  asio::any_io_executor executor() override { return inner_->executor(); }

 private:
  std::unique_ptr<Conn> inner_;
  XSalsa20Stream writer_, reader_;
  std::unique_ptr<uint8_t[]> scratch_;
  size_t scratchSize_ = 0;
};

}  // namespace

Result<Psk> parseSwarmKey(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // The last line may lack a newline. Going on would compute npos + 1, which wraps to 0, and the
    // loop would never end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Trailing blank lines are already dropped; a blank line before or between the three still
  // counts and is rejected.
  if (lines.size() != 3) return std::unexpected(Error::withCause("invalid swarm key: expected three lines", ErrBadSwarmKey));
  if (lines[0] != "/key/swarm/psk/1.0.0/") {
    return std::unexpected(Error::withCause("invalid swarm key: unknown header " + std::string(lines[0]), ErrBadSwarmKey));
  }
  if (lines[1] != "/base16/") {
    return std::unexpected(Error::withCause("invalid swarm key: unsupported encoding " + std::string(lines[1]), ErrBadSwarmKey));
  }
  std::string_view hex = lines[2];
  if (hex.size() != 64) return std::unexpected(Error::withCause("invalid swarm key: expected 64 hex digits", ErrBadSwarmKey));
  Psk psk;
  for (size_t i = 0; i < 32; i++) {
    int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(Error::withCause("invalid swarm key: bad hex digit", ErrBadSwarmKey));
    // The first digit is the high half: "0F" gives 0 << 4 | 15 = 15.
    psk[i] = uint8_t(hi << 4 | lo);
  }
  return psk;
}

std::string formatSwarmKey(const Psk& psk) {
  static const char* digits = "0123456789abcdef";
  std::string s = "/key/swarm/psk/1.0.0/\n/base16/\n";
  for (uint8_t b : psk) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  s += '\n';
  return s;
}

XSalsa20Stream::XSalsa20Stream(const Psk& key, const std::array<uint8_t, 24>& nonce) {
  // Picks the fastest implementations for this CPU (thread-safe, idempotent); without it the
  // library runs its portable code.
  static const int initialised = sodium_init();
  (void)initialised;
  // Mixes the key with nonce bytes 0 to 15; the null argument selects the standard Salsa20
  // constants. Bytes 16 to 23 become the nonce of the inner Salsa20.
  crypto_core_hsalsa20(subkey_.data(), nonce.data(), key.data(), nullptr);
  std::memcpy(nonce_.data(), nonce.data() + 16, 8);
}

void XSalsa20Stream::xorTo(std::span<const uint8_t> data, uint8_t* out) { xorAt(claim(data.size()), data, out); }

// The library call can start only at a block edge, given as a block number. For 200 bytes at
// offset 100, 36 bytes into block 1, the first step handles 28 bytes through the scratch block and
// the second handles 172 from block 2. `out` may equal the source but must not partly overlap it.
void XSalsa20Stream::xorAt(uint64_t offset, std::span<const uint8_t> data, uint8_t* out) const {
  size_t pos = 0;
  // A partial 64-byte block first: run the key stream over a block-aligned scratch copy.
  if (uint64_t within = offset % 64; within != 0 && !data.empty()) {
    uint8_t block[64] = {};
    size_t n = std::min<size_t>(64 - within, data.size());
    std::memcpy(block + within, data.data(), n);
    crypto_stream_salsa20_xor_ic(block, block, 64, nonce_.data(), offset / 64, subkey_.data());
    std::memcpy(out, block + within, n);
    pos = n;
    offset += n;
  }
  // Any bytes left now start on a block edge, so offset / 64 is exact. A run that ended inside its
  // first block skips this.
  if (pos < data.size()) {
    crypto_stream_salsa20_xor_ic(out + pos, data.data() + pos, data.size() - pos, nonce_.data(), offset / 64, subkey_.data());
  }
}

// `psk` is held by reference across the awaits, so the caller must keep it alive until the task
// ends; the finished connection holds only derived keys.
Task<Result<std::unique_ptr<Conn>>> protectConn(std::unique_ptr<Conn> inner, const Psk& psk) {
  std::array<uint8_t, 24> mine, theirs;
  // A fresh nonce for each connection keeps two connections under one key from repeating a key
  // stream.
  base::randomBytes(mine);
  // Sending comes before reading: if both ends read first, each would wait for the other forever.
  if (auto w = co_await inner->write(mine); !w) co_return std::unexpected(w.error().wrap("private network: send nonce"));
  if (auto r = co_await readFull(*inner, theirs); !r) co_return std::unexpected(r.error().wrap("private network: read nonce"));
  co_return protectedConn(std::move(inner), psk, mine, theirs);
}

std::unique_ptr<Conn> protectedConn(std::unique_ptr<Conn> inner, const Psk& psk, const std::array<uint8_t, 24>& ours,
                                    const std::array<uint8_t, 24>& theirs) {
  return std::make_unique<PnetConn>(std::move(inner), psk, ours, theirs);
}

}  // namespace p2p
