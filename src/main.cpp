#include "lib/base/memory.h"
#include "src/agent/wiring.h"
#include "src/cmd/cli.h"

int main(int argc, char** argv) {
  // Chunks and answers are buffers of megabytes, made and freed by many threads: each gets a
  // mapping of its own, handed back to the system when freed; blocks and messages reuse memory.
  base::keepLargeBuffersMapped();
  tolm::agent::installAgent();
  return tolm::cmd::Execute(argc, argv);
}
