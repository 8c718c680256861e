/*
 * Copies, compares and serializes the record of one upload. Counters are read one by one through
 * their atomics, while the per-step seconds sit in a map behind a mutex and are reached through
 * timeProfiling and addTimeProfiling. The encoder writes a MessagePack map of named fields, and
 * the decoder fills a fresh event from such a map in whatever order the names come. A new field
 * therefore has to be added to the copy, the comparison, the encoder with its entry count, and the
 * decoder.
 */
#include "src/metrics/upload_event.h"

#include "lib/base/msgpack/msgpack.h"

namespace tolm::metrics {
namespace {

namespace mp = base::msgpack;

// Atomics cannot be copied, so each counter is loaded and stored singly; counters that change
// meanwhile may come from slightly different moments. The profiling map is left to the callers,
// which need its lock.
void copyInto(FileUploadEvent& to, const FileUploadEvent& from) {
  to.TaskID = from.TaskID;
  to.SizeBytes = from.SizeBytes;
  to.FileExtension = from.FileExtension;
  to.Strategy = from.Strategy;
  to.NbDataShards = from.NbDataShards.load();
  to.NbParityShards = from.NbParityShards.load();
  to.NbDataShardsUploaded = from.NbDataShardsUploaded.load();
  to.NbParityShardsUploaded = from.NbParityShardsUploaded.load();
  to.NbChunks = from.NbChunks.load();
  to.NbChunksUploaded = from.NbChunksUploaded.load();
  to.SuccessfulShardPins = from.SuccessfulShardPins.load();
  to.TimeStart = from.TimeStart;
  to.TimeEnd = from.TimeEnd;
  to.Success = from.Success;
  to.TotalNumberOfProxiedBlocks = from.TotalNumberOfProxiedBlocks.load();
  to.TotalNumberOfBlocks = from.TotalNumberOfBlocks.load();
  to.FailureReason = from.FailureReason;
  to.ConnectivityMode = from.ConnectivityMode;
}

}  // namespace

FileUploadEvent::FileUploadEvent(const FileUploadEvent& other) {
  copyInto(*this, other);
  // The other event's lock is taken and released inside timeProfiling before this one's is taken.
  // Holding only one at a time means that two events assigned to each other on two threads cannot
  // deadlock.
  auto profiling = other.timeProfiling();
  std::lock_guard lock(profilingMu_);
  timeProfiling_ = std::move(profiling);
}

FileUploadEvent& FileUploadEvent::operator=(const FileUploadEvent& other) {
  if (this == &other) return *this;
  copyInto(*this, other);
  auto profiling = other.timeProfiling();
  std::lock_guard lock(profilingMu_);
  timeProfiling_ = std::move(profiling);
  return *this;
}

// A new label starts at zero and repeated calls add up: 1.5 and then 0.5 under one label give 2.0.
void FileUploadEvent::addTimeProfiling(const std::string& label, double seconds) {
  std::lock_guard lock(profilingMu_);
  timeProfiling_[label] += seconds;
}

// Returns a copy, so that the caller can walk it without the lock while other threads go on
// adding.
std::map<std::string, double> FileUploadEvent::timeProfiling() const {
  std::lock_guard lock(profilingMu_);
  return timeProfiling_;
}

// The profiling maps are copied one after the other, each under its own lock. Seconds are compared
// exactly, without a tolerance.
bool FileUploadEvent::operator==(const FileUploadEvent& o) const {
  return TaskID == o.TaskID && SizeBytes == o.SizeBytes && FileExtension == o.FileExtension &&
         Strategy == o.Strategy && NbDataShards == o.NbDataShards && NbParityShards == o.NbParityShards &&
         NbDataShardsUploaded == o.NbDataShardsUploaded && NbParityShardsUploaded == o.NbParityShardsUploaded &&
         NbChunks == o.NbChunks && NbChunksUploaded == o.NbChunksUploaded &&
         SuccessfulShardPins == o.SuccessfulShardPins && TimeStart == o.TimeStart && TimeEnd == o.TimeEnd &&
         Success == o.Success && TotalNumberOfProxiedBlocks == o.TotalNumberOfProxiedBlocks &&
         TotalNumberOfBlocks == o.TotalNumberOfBlocks && FailureReason == o.FailureReason &&
         ConnectivityMode == o.ConnectivityMode && timeProfiling() == o.timeProfiling();
}

std::vector<uint8_t> encodeFileUploadEvent(const FileUploadEvent& e) {
  mp::Writer w;
  // Must equal the number of name and value pairs written below, with TimeProfiling counted as one
  // whatever its size; otherwise a reader takes the wrong number of entries.
  w.mapHeader(19);
  w.str("TaskID"); w.str(e.TaskID);
  w.str("SizeBytes"); w.integer(e.SizeBytes);
  w.str("FileExtension"); w.str(e.FileExtension);
  // The name in the map differs from the member's name, and the decoder looks for this same
  // spelling.
  w.str("ChunkStrategy"); w.str(e.Strategy);
  w.str("NbDataShards"); w.integer(e.NbDataShards.load());
  w.str("NbParityShards"); w.integer(e.NbParityShards.load());
  w.str("NbDataShardsUploaded"); w.integer(e.NbDataShardsUploaded.load());
  w.str("NbParityShardsUploaded"); w.integer(e.NbParityShardsUploaded.load());
  w.str("NbChunks"); w.integer(e.NbChunks.load());
  w.str("NbChunksUploaded"); w.integer(e.NbChunksUploaded.load());
  w.str("SuccessfulShardPins"); w.integer(e.SuccessfulShardPins.load());
  w.str("TimeStart"); w.integer(e.TimeStart);
  w.str("TimeEnd"); w.integer(e.TimeEnd);
  w.str("Success"); w.boolean(e.Success);
  w.str("TimeProfiling");
  // One copy serves both the header and the loop, so the announced size matches the entries even
  // if a label is added meanwhile.
  auto profiling = e.timeProfiling();
  w.mapHeader(static_cast<uint32_t>(profiling.size()));
  for (const auto& [label, seconds] : profiling) {
    w.str(label);
    w.float64(seconds);
  }
  w.str("TotalNumberOfProxiedBlocks"); w.integer(e.TotalNumberOfProxiedBlocks.load());
  w.str("TotalNumberOfBlocks"); w.integer(e.TotalNumberOfBlocks.load());
  w.str("FailureReason"); w.str(e.FailureReason);
  w.str("ConnectivityMode"); w.str(e.ConnectivityMode);
  return w.take();
}

// Fields missing from the map keep their defaults, so a map with no entries gives a default event.
// Any read error ends the decoding without a partial result.
base::Result<FileUploadEvent> decodeFileUploadEvent(std::span<const uint8_t> bytes) {
  mp::Reader r(bytes);
  FileUploadEvent e;
  auto n = r.readMapHeader();
  if (!n) return std::unexpected(n.error());
  auto text = [&](std::string& out) -> base::Result<void> {
    auto s = r.readStr();
    if (!s) return std::unexpected(s.error());
    out = std::string(*s);
    return base::ok();
  };
  // The generic parameter lets one helper fill both plain integers and atomic counters.
  auto integer = [&](auto& out) -> base::Result<void> {
    auto v = r.readInt();
    if (!v) return std::unexpected(v.error());
    out = *v;
    return base::ok();
  };
  for (uint32_t i = 0; i < *n; ++i) {
    auto key = r.readStr();
    if (!key) return std::unexpected(key.error());
    // A nil value is consumed here and the field keeps what it had, before any typed read could
    // refuse it.
    if (r.readNilIf()) continue;
    const std::string_view k = *key;
    base::Result<void> got = base::ok();
    if (k == "TaskID") got = text(e.TaskID);
    else if (k == "SizeBytes") got = integer(e.SizeBytes);
    else if (k == "FileExtension") got = text(e.FileExtension);
    else if (k == "ChunkStrategy") got = text(e.Strategy);
    else if (k == "NbDataShards") got = integer(e.NbDataShards);
    else if (k == "NbParityShards") got = integer(e.NbParityShards);
    else if (k == "NbDataShardsUploaded") got = integer(e.NbDataShardsUploaded);
    else if (k == "NbParityShardsUploaded") got = integer(e.NbParityShardsUploaded);
    else if (k == "NbChunks") got = integer(e.NbChunks);
    else if (k == "NbChunksUploaded") got = integer(e.NbChunksUploaded);
    else if (k == "SuccessfulShardPins") got = integer(e.SuccessfulShardPins);
    else if (k == "TimeStart") got = integer(e.TimeStart);
    else if (k == "TimeEnd") got = integer(e.TimeEnd);
    else if (k == "Success") {
      auto b = r.readBool();
      if (!b) return std::unexpected(b.error());
      e.Success = *b;
    } else if (k == "TimeProfiling") {
      auto m = r.readMapHeader();
      if (!m) return std::unexpected(m.error());
      for (uint32_t j = 0; j < *m; ++j) {
        auto label = r.readStr();
        if (!label) return std::unexpected(label.error());
        auto seconds = r.readFloat();
        if (!seconds) return std::unexpected(seconds.error());
        // Going through the adder means that a label repeated in the input has its seconds summed,
        // while a repeated plain field takes its last value.
        e.addTimeProfiling(std::string(*label), *seconds);
      }
    } else if (k == "TotalNumberOfProxiedBlocks") got = integer(e.TotalNumberOfProxiedBlocks);
    else if (k == "TotalNumberOfBlocks") got = integer(e.TotalNumberOfBlocks);
    else if (k == "FailureReason") got = text(e.FailureReason);
    else if (k == "ConnectivityMode") got = text(e.ConnectivityMode);
    else got = r.skip();
    // One test for the branches that store their outcome in got; the Success and TimeProfiling
    // branches return their own errors.
    if (!got) return std::unexpected(got.error());
  }
  // The map must fill the input exactly, so bytes left after its last entry are an error.
  if (!r.atEnd()) return base::fail("trailing bytes after the upload event");
  return e;
}

}  // namespace tolm::metrics
