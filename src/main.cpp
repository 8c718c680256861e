#include "src/cmd/cli.h"

int main(int argc, char** argv) { return tolm::cmd::Execute(argc, argv); }
