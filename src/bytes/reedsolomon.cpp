/*
 * Turns a chunk into data and parity shards and rebuilds missing data shards. Both encoding
 * overloads check the counts, work out the shard size and go through splitAndEncode, which places
 * copied data, padding and parity in one pooled slab before the coder runs. Rebuilding picks d
 * present shards, inverts their matrix rows and writes the results into another slab. Coders are
 * cached per pair of counts and slabs are recycled; a mutex guards each store, and the coding
 * itself runs outside both locks.
 */
#include "src/bytes/reedsolomon.h"

#include <array>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include <isa-l/erasure_code.h>

namespace tolm::bytes {
namespace {

// GF(2^8) with polynomial 0x11D and generator 2, by log and exp tables. Only the small matrix
// work runs here; whole shards are multiplied by ISA-L, whose field is the same.
struct Field {
  // The powers repeat after 255 entries, so they are stored twice over: the sum of two logs is at
  // most 254 + 254 = 508 and needs no modulo.
  std::array<uint8_t, 512> exp{};
  std::array<int, 256> log{};
  Field() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = i;
      x <<= 1;
      // Reducing as soon as bit 8 appears keeps x a valid log index: 0x80 doubles to 0x100 and
      // becomes 0x1D.
      if (x & 0x100) x ^= 0x11D;
    }
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
    log[0] = -1;
  }
  uint8_t mul(uint8_t a, uint8_t b) const {
    if (a == 0 || b == 0) return 0;
    return exp[log[a] + log[b]];
  }
  uint8_t inv(uint8_t a) const { return exp[255 - log[a]]; }  // a != 0
  uint8_t pow(uint8_t a, int n) const {
    // Tested before a == 0 so that 0^0 is 1; row 0 of the Vandermonde matrix is then 1, 0, 0, ...
    // and not all zeros.
    if (n == 0) return 1;
    if (a == 0) return 0;
    return exp[(log[a] * n) % 255];
  }
};

const Field& field() {
  static const Field f;
  return f;
}

// Inverts the n x n row-major matrix `m` in place by Gauss-Jordan elimination.
bool invert(std::vector<uint8_t>& m, int n) {
  const Field& f = field();
  std::vector<uint8_t> out(static_cast<size_t>(n) * n, 0);
  for (int i = 0; i < n; ++i) out[i * n + i] = 1;
  for (int col = 0; col < n; ++col) {
    int pivot = col;
    while (pivot < n && m[pivot * n + col] == 0) ++pivot;
    // No pivot means a singular matrix; m is then left partly reduced, so the caller must not use
    // it.
    if (pivot == n) return false;
    if (pivot != col) {
      for (int k = 0; k < n; ++k) {
        std::swap(m[pivot * n + k], m[col * n + k]);
        std::swap(out[pivot * n + k], out[col * n + k]);
      }
    }
    uint8_t scale = f.inv(m[col * n + col]);
    for (int k = 0; k < n; ++k) {
      m[col * n + k] = f.mul(m[col * n + k], scale);
      out[col * n + k] = f.mul(out[col * n + k], scale);
    }
    for (int row = 0; row < n; ++row) {
      if (row == col) continue;
      // Read before the loop, which clears this very cell: with the pivot scaled to 1, factor ^
      // factor * 1 = 0.
      uint8_t factor = m[row * n + col];
      if (factor == 0) continue;
      for (int k = 0; k < n; ++k) {
        m[row * n + k] ^= f.mul(factor, m[col * n + k]);
        out[row * n + k] ^= f.mul(factor, out[col * n + k]);
      }
    }
  }
  m = std::move(out);
  return true;
}

// The systematic matrix: Vandermonde V[r][c] = r^c times the inverse of its top square.
std::vector<uint8_t> buildMatrix(int d, int p) {
  // With d = 2 and p = 1, V has the rows (1,0), (1,1), (1,2); the top square is its own inverse
  // and the parity row becomes (1^2, 2) = (3, 2). The cast of r needs rows <= 256, which
  // checkCounts ensures for forShards.
  const Field& f = field();
  const int rows = d + p;
  std::vector<uint8_t> v(static_cast<size_t>(rows) * d);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < d; ++c) v[r * d + c] = f.pow(static_cast<uint8_t>(r), c);
  std::vector<uint8_t> top(v.begin(), v.begin() + static_cast<ptrdiff_t>(d) * d);
  invert(top, d);  // the top square of a Vandermonde matrix with distinct rows is invertible
  std::vector<uint8_t> m(static_cast<size_t>(rows) * d, 0);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < d; ++c) {
      uint8_t sum = 0;
      for (int k = 0; k < d; ++k) sum ^= f.mul(v[r * d + k], top[k * d + c]);
      m[r * d + c] = sum;
    }
  return m;
}

base::Result<void> checkCounts(int d, int p) {
  if (d < 1 || p < 0) return base::fail(ErrInvShardNum);
  if (d + p > 256) return base::fail(ErrMaxShardNum);
  return base::ok();
}

}  // namespace

ReedSolomon::ReedSolomon(int dataShards, int parityShards, std::vector<uint8_t> matrix)
    : d_(dataShards), p_(parityShards), matrix_(std::move(matrix)) {
  if (p_ > 0) {
    encTables_.resize(static_cast<size_t>(32) * d_ * p_);
    ec_init_tables(d_, p_, matrix_.data() + static_cast<size_t>(d_) * d_, encTables_.data());
  }
}

base::Result<std::shared_ptr<const ReedSolomon>> ReedSolomon::forShards(int dataShards, int parityShards) {
  if (auto ok = checkCounts(dataShards, parityShards); !ok) return std::unexpected(ok.error());
  static std::mutex mu;
  static std::map<std::pair<int, int>, std::shared_ptr<const ReedSolomon>> cache;  // guarded by mu
  // Held while the matrix is built, so two threads asking for the same new pair cannot both build
  // it. Bad counts were refused above and never get a slot.
  std::lock_guard lock(mu);
  auto& slot = cache[{dataShards, parityShards}];
  if (!slot) slot = std::make_shared<const ReedSolomon>(dataShards, parityShards, buildMatrix(dataShards, parityShards));
  return slot;
}

void ReedSolomon::encode(const uint8_t* const* data, uint8_t* const* parity, size_t len) const {
  if (p_ == 0 || len == 0) return;
  // ISA-L takes the length as an int, so len must not exceed INT_MAX; shardSize ensures this for
  // EncodeIntoShards. The casts only satisfy its non-const signature.
  ec_encode_data(static_cast<int>(len), d_, p_, const_cast<uint8_t*>(encTables_.data()),
                 const_cast<uint8_t**>(data), const_cast<uint8_t**>(parity));
}

base::Result<void> ReedSolomon::rebuild(std::span<const int> present, const uint8_t* const* sources,
                                        std::span<const int> missing, uint8_t* const* outputs, size_t len) const {
  if (present.size() != static_cast<size_t>(d_)) return base::fail(ErrTooFewShards);
  if (missing.empty() || len == 0) return base::ok();
  std::vector<uint8_t> sub(static_cast<size_t>(d_) * d_);
  // Each present shard is its matrix row times the data, so the rows must follow the order of
  // sources. With 2+1 shards, present {1, 2} gives the rows (0,1) and (3,2); row 0 of their
  // inverse then means data 0 = (parity ^ 2 * data 1) / 3.
  for (int i = 0; i < d_; ++i) std::memcpy(&sub[i * d_], &matrix_[static_cast<size_t>(present[i]) * d_], d_);
  if (!invert(sub, d_)) return base::fail("reedsolomon: matrix is singular");
  // Row j of the inverse turns the chosen shards back into data shard j.
  std::vector<uint8_t> rows(missing.size() * d_);
  for (size_t j = 0; j < missing.size(); ++j) std::memcpy(&rows[j * d_], &sub[static_cast<size_t>(missing[j]) * d_], d_);
  std::vector<uint8_t> tables(static_cast<size_t>(32) * d_ * missing.size());
  const int outCount = static_cast<int>(missing.size());
  ec_init_tables(d_, outCount, rows.data(), tables.data());
  ec_encode_data(static_cast<int>(len), d_, outCount, tables.data(), const_cast<uint8_t**>(sources),
                 const_cast<uint8_t**>(outputs));
  return base::ok();
}

bool Shard::operator==(const Shard& other) const {
  return size_ == other.size_ && (size_ == 0 || std::memcmp(data_, other.data_, size_) == 0);
}

// Moving the shared_ptr leaves the vector's bytes where they are, so data_ stays valid. An empty
// vector gives a shard that counts as missing.
Shard::Shard(std::vector<uint8_t> bytes) {
  auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  data_ = owned->data();
  size_ = owned->size();
  owner_ = std::move(owned);
}

namespace {

// Shard storage is large (a chunk's worth) and short-lived. Fresh memory costs a page fault per
// page on first touch, which is as much as the coding itself for small shard counts, so released
// slabs are kept for reuse up to a bound.
class SlabPool {
 public:
  static constexpr size_t kMaxKeptBytes = 128u << 20;

  // Uninitialised storage of at least `n` bytes: every byte is written before a shard views it.
  std::shared_ptr<uint8_t[]> take(size_t n) {
    uint8_t* buf = nullptr;
    size_t cap = n;
    {
      std::lock_guard lock(mu_);
      // Best fit, where kept_.size() means none found. The 2 * n limit stops a small request from
      // tying up a large slab: for n = 1000 and capacities 1200, 1500 and 2500, 1200 wins.
      size_t best = kept_.size();
      for (size_t i = 0; i < kept_.size(); ++i)
        if (kept_[i].cap >= n && kept_[i].cap <= 2 * n && (best == kept_.size() || kept_[i].cap < kept_[best].cap)) best = i;
      if (best != kept_.size()) {
        buf = kept_[best].buf;
        cap = kept_[best].cap;
        keptBytes_ -= cap;
        kept_.erase(kept_.begin() + static_cast<ptrdiff_t>(best));
      }
    }
    if (!buf) buf = new uint8_t[n];
    // Runs when the last shard viewing the slab goes. It passes the real capacity, which may
    // exceed n, so that a slab does not seem to shrink with each reuse.
    return std::shared_ptr<uint8_t[]>(buf, [this, cap](uint8_t* b) { give(b, cap); });
  }

 private:
  struct Slab {
    uint8_t* buf;
    size_t cap;
  };
  void give(uint8_t* buf, size_t cap) {
    {
      std::lock_guard lock(mu_);
      if (keptBytes_ + cap <= kMaxKeptBytes) {
        kept_.push_back({buf, cap});
        keptBytes_ += cap;
        return;
      }
    }
    delete[] buf;
  }

  std::mutex mu_;
  std::vector<Slab> kept_;  // guarded by mu_
  size_t keptBytes_ = 0;    // guarded by mu_
};

std::shared_ptr<uint8_t[]> allocate(size_t n) {
  static SlabPool* pool = new SlabPool;  // never destroyed: shards may outlive static destruction
  return pool->take(n);
}

// Shards `first`..d-1 of `data` (those not viewed in place) are copied, zero-padded, into `slab`;
// then the parity follows them in the slab. Fills `shards` and encodes.
void splitAndEncode(const ReedSolomon& coder, std::span<const uint8_t> data, size_t size, int first,
                    std::shared_ptr<const void> inPlaceOwner, ShardList& shards) {
  // Ten bytes as 4+4 shards have size 3. With first = 3 the slab takes (1 + 4) * 3 = 15 bytes: one
  // copied byte, two zeros, then parity from offset 3. With first = 0 it takes 24. The list must
  // already hold d + p entries.
  const int d = coder.dataShards(), p = coder.parityShards();
  const size_t slabLen = static_cast<size_t>(d - first + p) * size;
  auto slab = allocate(slabLen);
  uint8_t* base = slab.get();
  const size_t copied = data.size() - std::min(data.size(), first * size);
  if (copied) std::memcpy(base, data.data() + first * size, copied);
  // A recycled slab still holds old bytes, so the padding must be cleared before encode reads it
  // as data.
  std::memset(base + copied, 0, static_cast<size_t>(d - first) * size - copied);

  std::vector<const uint8_t*> in(d);
  std::vector<uint8_t*> out(p);
  std::shared_ptr<const void> owner = slab;
  for (int i = 0; i < d; ++i) {
    in[i] = i < first ? data.data() + i * size : base + static_cast<size_t>(i - first) * size;
    shards[i] = Shard(i < first ? inPlaceOwner : owner, in[i], size);
  }
  for (int i = 0; i < p; ++i) {
    out[i] = base + static_cast<size_t>(d - first + i) * size;
    shards[d + i] = Shard(owner, out[i], size);
  }
  coder.encode(in.data(), out.data(), size);
}

// Rounds up: 10 bytes over 4 shards give (10 + 3) / 4 = 3. The upper limit comes from ISA-L's int
// length.
base::Result<size_t> shardSize(int d, size_t len) {
  if (len == 0) return base::fail(ErrShortData);
  const size_t size = (len + d - 1) / d;
  if (size > static_cast<size_t>(INT_MAX)) return base::fail(ErrShardSize.wrap("shard too large"));
  return size;
}

}  // namespace

base::Result<ShardList> EncodeIntoShards(int dataShards, int parityShards, std::span<const uint8_t> data) {
  auto coder = ReedSolomon::forShards(dataShards, parityShards);
  if (!coder) return std::unexpected(coder.error());
  auto size = shardSize(dataShards, data.size());
  if (!size) return std::unexpected(size.error());
  ShardList shards(dataShards + parityShards);
  splitAndEncode(**coder, data, *size, 0, nullptr, shards);
  return shards;
}

base::Result<ShardList> EncodeIntoShards(int dataShards, int parityShards, std::vector<uint8_t>&& data) {
  auto coder = ReedSolomon::forShards(dataShards, parityShards);
  if (!coder) return std::unexpected(coder.error());
  auto size = shardSize(dataShards, data.size());
  if (!size) return std::unexpected(size.error());
  auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(data));
  // Seven bytes over 4 shards have size 2 and whole = 3; the fourth shard would run past the end,
  // so it is copied and padded.
  const int whole = static_cast<int>(owned->size() / *size);  // data shards wholly inside the chunk
  ShardList shards(dataShards + parityShards);
  splitAndEncode(**coder, *owned, *size, std::min(whole, dataShards), owned, shards);
  return shards;
}

base::Result<void> ReconstructDataFrom(int dataShards, int parityShards, ShardList& shards) {
  auto coder = ReedSolomon::forShards(dataShards, parityShards);
  if (!coder) return std::unexpected(coder.error());
  if (shards.size() != static_cast<size_t>(dataShards + parityShards)) return base::fail(ErrTooFewShards);

  size_t size = 0;
  int presentCount = 0;
  for (const Shard& s : shards) {
    if (s.empty()) continue;
    // Applies to every present shard, parity included, even one that will not serve as a source.
    if (presentCount > 0 && s.size() != size) return base::fail(ErrShardSize);
    size = s.size();
    ++presentCount;
  }
  if (presentCount < dataShards) return base::fail(ErrTooFewShards);

  std::vector<int> missing;
  for (int i = 0; i < dataShards; ++i)
    if (shards[i].empty()) missing.push_back(i);
  if (missing.empty()) return base::ok();

  // The first d present shards, data shards first: their rows are cheapest to invert.
  std::vector<int> present;
  std::vector<const uint8_t*> sources;
  // The two lists grow together because rebuild pairs them by index. With 4+4 shards and data 1
  // missing, the choice is 0, 2, 3, 4.
  for (int i = 0; i < dataShards + parityShards && static_cast<int>(present.size()) < dataShards; ++i) {
    if (shards[i].empty()) continue;
    present.push_back(i);
    sources.push_back(shards[i].data());
  }
  auto slab = allocate(missing.size() * size);
  std::vector<uint8_t*> outputs;
  for (size_t j = 0; j < missing.size(); ++j) outputs.push_back(slab.get() + j * size);
  if (auto r = (*coder)->rebuild(present, sources.data(), missing, outputs.data(), size); !r) return r;
  std::shared_ptr<const void> owner = slab;
  // Entries are replaced only once rebuild has succeeded, so a failure leaves the list as it was.
  for (size_t j = 0; j < missing.size(); ++j) shards[missing[j]] = Shard(owner, outputs[j], size);
  return base::ok();
}

}  // namespace tolm::bytes
