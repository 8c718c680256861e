// Volumes: describing one for the local API, and the routine that adds one entry to a volume's
// DAG. Stateless; safe from any thread. A caller that changes a volume holds its MID lock, writes
// its record (with its previous hash) and places the block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/mutable/records.h"
#include "src/transfer/namespace_services.h"
#include "src/tolmtypes/dag.h"

namespace tolm::fsnamespace {

inline const base::Error ErrNotVolumeDescription = base::Error::sentinel("This mid does not describe a Volume");

// One entry of a volume as the local API shows it. Size: the record's unless 0, else the entry's;
// dates: the record's, replaced by the metadata "createDate" / "updateDate" when they are base-10
// integers; all 0 for an entry without a record.
struct ContentDescriptor {
  std::string Mid;
  std::string Name;
  int64_t Size = 0;
  std::string Type;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  bool operator==(const ContentDescriptor&) const = default;
};

struct VolumeDescriptor {
  std::string Mid;
  std::string Name;
  int64_t Size = 0;
  std::vector<ContentDescriptor> Content;  // in DAG order
};

// The volume's record, DAG and the records of its entries (one bulk read).
base::Result<VolumeDescriptor> GetVolume(const base::Context& ctx, const mutablelayer::ReadKey& readKey,
                                         const std::string& volumeMid);

// Reads the volume record, appends `entry` to the given DAG's entries (no check for one of the
// same MID), stores the DAG under the record's dedup key, and returns the record with the new
// Cid and hex BlockKey and the descriptor of the new block (MPTR the volume's MID). A failed
// dedup-key decoding logs "Unable to decode dedup key: %s". On failure nothing may be used.
base::Result<transfer::VolumeDag> BuildVolumeMIDsAndCIDDesc(const base::Context& ctx, const std::string& volumeMid,
                                                            const mutablelayer::ReadKey& readKey,
                                                            tolmtypes::TolmVolumeDag volume,
                                                            const tolmtypes::MidDesc& entry);

}  // namespace tolm::fsnamespace
