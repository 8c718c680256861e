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
  std::array<uint8_t, 512> exp{};
  std::array<int, 256> log{};
  Field() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = i;
      x <<= 1;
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
  std::lock_guard lock(mu);
  auto& slot = cache[{dataShards, parityShards}];
  if (!slot) slot = std::make_shared<const ReedSolomon>(dataShards, parityShards, buildMatrix(dataShards, parityShards));
  return slot;
}

void ReedSolomon::encode(const uint8_t* const* data, uint8_t* const* parity, size_t len) const {
  if (p_ == 0 || len == 0) return;
  ec_encode_data(static_cast<int>(len), d_, p_, const_cast<uint8_t*>(encTables_.data()),
                 const_cast<uint8_t**>(data), const_cast<uint8_t**>(parity));
}

base::Result<void> ReedSolomon::rebuild(std::span<const int> present, const uint8_t* const* sources,
                                        std::span<const int> missing, uint8_t* const* outputs, size_t len) const {
  if (present.size() != static_cast<size_t>(d_)) return base::fail(ErrTooFewShards);
  if (missing.empty() || len == 0) return base::ok();
  std::vector<uint8_t> sub(static_cast<size_t>(d_) * d_);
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

base::Result<ShardList> EncodeIntoShards(int dataShards, int parityShards, std::span<const uint8_t> data) {
  auto coder = ReedSolomon::forShards(dataShards, parityShards);
  if (!coder) return std::unexpected(coder.error());
  if (data.empty()) return base::fail(ErrShortData);
  const size_t size = (data.size() + dataShards - 1) / dataShards;
  if (size > static_cast<size_t>(INT_MAX)) return base::fail(ErrShardSize.wrap("shard too large"));

  ShardList shards(dataShards + parityShards);
  std::vector<const uint8_t*> in(dataShards);
  std::vector<uint8_t*> out(parityShards);
  for (int i = 0; i < dataShards; ++i) {
    Shard& s = shards[i];
    s.reserve(size);
    const size_t begin = std::min(data.size(), i * size);
    const size_t end = std::min(data.size(), begin + size);
    s.insert(s.end(), data.begin() + begin, data.begin() + end);
    s.resize(size);  // zero padding past the end of the data
    in[i] = s.data();
  }
  for (int i = 0; i < parityShards; ++i) {
    shards[dataShards + i].resize(size);
    out[i] = shards[dataShards + i].data();
  }
  (*coder)->encode(in.data(), out.data(), size);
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
  for (int i = 0; i < dataShards + parityShards && static_cast<int>(present.size()) < dataShards; ++i) {
    if (shards[i].empty()) continue;
    present.push_back(i);
    sources.push_back(shards[i].data());
  }
  std::vector<Shard> rebuilt(missing.size(), Shard(size));
  std::vector<uint8_t*> outputs;
  for (Shard& s : rebuilt) outputs.push_back(s.data());
  if (auto r = (*coder)->rebuild(present, sources.data(), missing, outputs.data(), size); !r) return r;
  for (size_t j = 0; j < missing.size(); ++j) shards[missing[j]] = std::move(rebuilt[j]);
  return base::ok();
}

}  // namespace tolm::bytes
