#include <malloc.h>

#include "src/agent/wiring.h"
#include "src/cmd/cli.h"

int main(int argc, char** argv) {
  // Chunks, shards and answers are buffers of megabytes, made and freed by many threads. glibc
  // would raise its mmap threshold to the largest buffer freed and then serve such buffers from
  // per-thread arenas, which keep what is freed: a 256 MiB download left the agent 5 times the
  // file's size resident. A fixed threshold keeps every buffer from 1 MiB on its own mapping,
  // handed back to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  tolm::agent::installAgent();
  return tolm::cmd::Execute(argc, argv);
}
