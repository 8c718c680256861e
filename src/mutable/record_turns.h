// Turns on records within this agent. A writer that reads a record and writes it back whole with a
// part changed (a metadata merge; a structural change between its last check of what it read and
// its write) holds the record's MID for that span, so that no other such writer of this agent
// lands in between and is overwritten. The platform's previous-hash check does the same across
// agents for the fields under the hash; the metadata is not under it, hence these turns.
//
// A hold takes all its MIDs at once or waits, so two holders never wait on each other; a waiter
// gives up when its context ends. Holders of a workspace lock may take turns, never the reverse.
// Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace tolm::mutablelayer {

class RecordTurn {
 public:
  explicit RecordTurn(std::vector<std::string> mids) : mids_(std::move(mids)) {}
  ~RecordTurn();
  RecordTurn(const RecordTurn&) = delete;
  RecordTurn& operator=(const RecordTurn&) = delete;

 private:
  std::vector<std::string> mids_;
};

// Waits until no other turn holds any of `mids`, then holds them all until the result goes. Fails
// with the context's error when it ends first. A MID named twice is held once.
base::Result<std::unique_ptr<RecordTurn>> takeRecordTurn(const base::Context& ctx, std::vector<std::string> mids);

// Whether some turn holds the MID. For tests.
bool isRecordTurnHeld(const std::string& mid);

}  // namespace tolm::mutablelayer
