# The two everyday commands: `make demo` and `make test`. See README.md.
PRESET ?= dev
JOBS ?= $(shell nproc)
BUILD := build/$(PRESET)
# `make build TARGETS="a b"` builds only those targets; `DEPS_FLAGS=--no-interop` skips the
# interop peers' npm packages.
TARGETS ?=
DEPS_FLAGS ?=
# The programs that the demo and the local network run.
NETWORK_PROGRAMS := tolm-agent tolm-devnet tolm-fakes

export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
export CCACHE_DEPEND ?= 1

.PHONY: deps configure build test unit stress demo bench fuzz clean check-layers lint

deps:
	@scripts/install-deps $(DEPS_FLAGS)

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS) $(if $(TARGETS),--target $(TARGETS))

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

# Builds only the three programs it runs, and no interop packages.
demo:
	@$(MAKE) --no-print-directory build PRESET=release TARGETS="$(NETWORK_PROGRAMS)" DEPS_FLAGS=--no-interop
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

# The layout (.clang-format) of the lines this branch changed, or of the whole LINT_FILES, and the
# naming rules (.clang-tidy) over the units of the build's compile database that hold those files
# (LINT_ALL=1: every unit), after the build, whose generated headers the units include:
# `make lint LINT_FILES="src/config/files.cpp"`. Not part of `make test`.
LINT_FILES ?=
lint: build
	@scripts/install-deps --lint --no-interop
	@LINT_BUILD=$(BUILD) LINT_JOBS=$(JOBS) scripts/lint $(LINT_FILES)

clean:
	rm -rf build

# A local network of agents until Ctrl-C (default 4 super and 2 storage nodes; uploads need at least 4
# super nodes): `make devnet DEVNET_ARGS="--super 4 --storage 2 --user 1"`. It runs the release build
# that `make demo` made when there is one, unless PRESET is given, and builds only the programs it
# runs.
DEVNET_PRESET := $(if $(filter command line environment,$(origin PRESET)),$(PRESET),$(if $(wildcard build/release/tests/devnet/tolm-devnet),release,$(PRESET)))
.PHONY: devnet
devnet:
	@$(MAKE) --no-print-directory build PRESET=$(DEVNET_PRESET) TARGETS="$(NETWORK_PROGRAMS)" DEPS_FLAGS=--no-interop
	build/$(DEVNET_PRESET)/tests/devnet/tolm-devnet $(DEVNET_ARGS)
