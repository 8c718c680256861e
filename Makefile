# The two everyday commands: `make demo` and `make test`. See README.md.
PRESET ?= dev
JOBS ?= $(shell nproc)
BUILD := build/$(PRESET)

export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
export CCACHE_DEPEND ?= 1

.PHONY: deps configure build test unit stress demo bench fuzz clean check-layers

deps:
	@scripts/install-deps

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The layer check first: an include that runs upward fails the tests before any test runs.
test: build
	scripts/check-layers
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

# The unit and integration suites five times over at twice as many jobs as cores (not part of
# `make test`): tests that hang or fail under load show up here.
stress:
	@$(MAKE) --no-print-directory build PRESET=dev
	@scripts/stress build/dev

demo:
	@$(MAKE) --no-print-directory build PRESET=release
	@scripts/demo build/release

bench:
	@$(MAKE) --no-print-directory build PRESET=release
	@scripts/bench build/release

# Builds the fuzzers with clang and runs each FUZZ_TIME seconds, FUZZ_JOBS at once, ending with a
# table of targets, executions and crashes: `make fuzz FUZZ_TIME=300 FUZZ_JOBS=3`.
FUZZ_TIME ?= 60
FUZZ_JOBS ?= 1
fuzz:
	@scripts/install-deps --fuzz
	cmake --preset fuzz >/dev/null
	cmake --build build/fuzz -j $(JOBS) --target fuzzers
	scripts/fuzz build/fuzz $(FUZZ_TIME) $(FUZZ_JOBS) $(FUZZ_TARGETS)

check-layers:
	@scripts/check-layers

clean:
	rm -rf build

# A local network of agents until Ctrl-C (default 4 super and 2 storage nodes; uploads need at least 4
# super nodes): `make devnet DEVNET_ARGS="--super 4 --storage 2 --user 1"`.
.PHONY: devnet
devnet: build
	$(BUILD)/tests/devnet/tolm-devnet $(DEVNET_ARGS)
