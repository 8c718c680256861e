// Reed-Solomon erasure coding of one encrypted chunk into data and parity shards.
//
// The code is fixed, because shards written by one agent are rebuilt by others: arithmetic in
// GF(2^8) with the polynomial x^8+x^4+x^3+x^2+1 (0x11D); the encoding matrix is the
// (d+p) x d Vandermonde matrix V[r][c] = r^c multiplied on the right by the inverse of its top
// d x d square, so its first d rows are the identity (data shards are stored as they are) and
// rows d..d+p-1 give the parity shards. Any d of the d+p shards rebuild the data.
//
// All functions are stateless and safe to call from any number of threads; a shard list must not
// be touched by another thread while ReconstructDataFrom rebuilds it in place.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "lib/base/error.h"

namespace tolm::bytes {

// The bytes of one shard: immutable, cheap to copy. A shard either owns its bytes or views the
// storage that the shards of one encoding share (kept alive by every shard that views it). An
// empty shard stands for a missing one.
class Shard {
 public:
  Shard() = default;
  explicit Shard(std::vector<uint8_t> bytes);
  Shard(std::initializer_list<uint8_t> bytes) : Shard(std::vector<uint8_t>(bytes)) {}
  // A view of `size` bytes at `data`, which `owner` keeps alive.
  Shard(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  operator std::span<const uint8_t>() const { return bytes(); }
  std::vector<uint8_t> toVector() const { return {data_, data_ + size_}; }
  // Makes the shard missing.
  void clear() { *this = Shard(); }

  // Equal bytes (not the same storage).
  bool operator==(const Shard& other) const;

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Data shards first (positions 0..d-1), then parity shards (d..d+p-1), all of one length.
// A missing shard is an empty entry at its position.
using ShardList = std::vector<Shard>;

inline const base::Error ErrInvShardNum =
    base::Error::sentinel("cannot create Encoder with less than one data shard or less than zero parity shards");
inline const base::Error ErrMaxShardNum =
    base::Error::sentinel("cannot create Encoder with more than 256 data+parity shards");
inline const base::Error ErrShortData = base::Error::sentinel("not enough data to fill the number of requested shards");
inline const base::Error ErrTooFewShards = base::Error::sentinel("too few shards given");
inline const base::Error ErrShardSize = base::Error::sentinel("shard sizes do not match");

// Splits `data` into d shards of ceil(len/d) bytes (the tail zero-padded) and appends p parity
// shards. The unpadded length is not recorded: the caller keeps it. Fails on bad counts (d < 1,
// p < 0, d + p > 256) and on empty data. The shards share one allocation holding a copy of the
// data, the padding and the parity.
base::Result<ShardList> EncodeIntoShards(int dataShards, int parityShards, std::span<const uint8_t> data);
// The same for a chunk handed over: the data shards that lie wholly inside `data` view it without
// a copy, so only the padded tail and the parity are allocated. The upload path uses this one.
base::Result<ShardList> EncodeIntoShards(int dataShards, int parityShards, std::vector<uint8_t>&& data);

// Rebuilds, in place, every missing (empty) data shard from any d present shards. Missing parity
// shards stay empty. Fails, changing nothing, when the list does not hold d + p entries, when
// fewer than d are present or when the present shards differ in length. The rebuilt shards share
// one new allocation.
base::Result<void> ReconstructDataFrom(int dataShards, int parityShards, ShardList& shards);

// The coder behind both functions, for callers that work on their own buffers (benchmarks, or a
// chunk held in one allocation). Immutable once made; shared between threads.
class ReedSolomon {
 public:
  // The coder for d data and p parity shards; made once per (d, p) and cached for the process.
  static base::Result<std::shared_ptr<const ReedSolomon>> forShards(int dataShards, int parityShards);

  int dataShards() const { return d_; }
  int parityShards() const { return p_; }
  // The (d + p) x d encoding matrix, row-major.
  const std::vector<uint8_t>& matrix() const { return matrix_; }

  // Computes the p parity shards of `len` bytes from the d data shards.
  void encode(const uint8_t* const* data, uint8_t* const* parity, size_t len) const;

  // Rebuilds the data shards listed in `missing` (indexes below d) from the d shards at
  // `present` (distinct indexes below d + p, any order). `sources[i]` is the shard at present[i],
  // `outputs[j]` receives data shard missing[j]. Fails when the chosen rows are singular (never
  // for a well-formed choice: every d rows of the matrix are independent).
  base::Result<void> rebuild(std::span<const int> present, const uint8_t* const* sources, std::span<const int> missing,
                             uint8_t* const* outputs, size_t len) const;

  ReedSolomon(int dataShards, int parityShards, std::vector<uint8_t> matrix);

 private:
  int d_;
  int p_;
  std::vector<uint8_t> matrix_;    // (d + p) x d
  std::vector<uint8_t> encTables_; // ISA-L tables of the parity rows: 32 * d * p bytes
};

}  // namespace tolm::bytes
