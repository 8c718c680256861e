// The namespace's part of the start-up: installs into the transfer engine what its upload commit
// calls here (the MID lock table, the record status check and the two DAG append routines).
#pragma once

namespace tolm::fsnamespace {

// Installs the namespace into the transfer engine. Idempotent; call at start-up (and in tests).
void install();

}  // namespace tolm::fsnamespace
