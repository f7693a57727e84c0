# The two commands of the README, plus benchmarks and fuzzing.
#   make run    install what is missing, build Release into build/, start peltaserver
#   make test   install what is missing, build, run every test
#   make bench  build and run every benchmark (not part of CI)
#   make fuzz   build the fuzz targets with clang and run each for FUZZ_SECONDS

BUILD_DIR    ?= build
BUILD_TYPE   ?= Release
JOBS         ?= $(shell nproc)
FUZZ_DIR     ?= build-fuzz
FUZZ_SECONDS ?= 300

.PHONY: all deps configure build run test bench fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@if [ ! -x $(BUILD_DIR)/bin/peltaserver ]; then \
		echo "make run: peltaserver is not part of this build yet; nothing to start." >&2; exit 1; \
	fi
	VANTU_PATH=$(CURDIR)/$(BUILD_DIR)/bin exec $(BUILD_DIR)/bin/peltaserver

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	@bash scripts/install-deps.sh --bench
	@bash scripts/run-benches.sh $(BUILD_DIR)

fuzz: deps
	@bash scripts/run-fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_DIR)
