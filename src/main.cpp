#include "src/agent/wiring.h"
#include "src/cmd/cli.h"

int main(int argc, char** argv) {
  tolm::agent::installAgent();
  return tolm::cmd::Execute(argc, argv);
}
