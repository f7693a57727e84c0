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
# The section-signing key `make run` uses when PELTA_SIGNING_KEY is unset.
SIGNING_KEY_FILE = $(BUILD_DIR)/signing-key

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
	@# peltaserver has no built-in signing key. Without PELTA_SIGNING_KEY, the
	@# key of this checkout is used: made once from /dev/urandom, kept in
	@# $(SIGNING_KEY_FILE) readable by its owner only, never printed.
	@if [ -z "$${PELTA_SIGNING_KEY+set}" ]; then \
		if [ ! -s $(SIGNING_KEY_FILE) ]; then \
			(umask 077 && od -An -tx1 -N32 /dev/urandom | tr -d ' \n' > $(SIGNING_KEY_FILE)) || exit 1; \
			echo "make run: made a signing key for this checkout in $(SIGNING_KEY_FILE)" >&2; \
		fi; \
		chmod 600 $(SIGNING_KEY_FILE); \
		echo "make run: PELTA_SIGNING_KEY is unset; using the key in $(SIGNING_KEY_FILE)" >&2; \
		PELTA_SIGNING_KEY=$$(cat $(SIGNING_KEY_FILE)) VANTU_PATH=$(CURDIR)/$(BUILD_DIR)/bin exec $(BUILD_DIR)/bin/peltaserver; \
	else \
		VANTU_PATH=$(CURDIR)/$(BUILD_DIR)/bin exec $(BUILD_DIR)/bin/peltaserver; \
	fi

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	@bash scripts/install-deps.sh --bench
	@bash scripts/run-benches.sh $(BUILD_DIR)

fuzz: deps
	@bash scripts/run-fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_DIR)
