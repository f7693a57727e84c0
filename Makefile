# The two commands of the README, plus benchmarks and fuzzing.
#   make run    install what is missing, build Release into build/, start peltaserver
#   make test   install what is missing, build, check the layout, includes
#               against links, run clang-tidy, run every test
#   make format lay out every source as .clang-format says
#   make test-sanitize  the unit tests again under ASan and UBSan (build-asan/)
#   make bench  build and run every benchmark (not part of CI)
#   make fuzz   build the fuzz targets with clang and run each for FUZZ_SECONDS

BUILD_DIR    ?= build
BUILD_TYPE   ?= Release
JOBS         ?= $(shell nproc)
FUZZ_DIR     ?= build-fuzz
ASAN_DIR     ?= build-asan
FUZZ_SECONDS ?= 300
# The section-signing key `make run` uses when PELTA_SIGNING_KEY is unset.
SIGNING_KEY_FILE = $(BUILD_DIR)/signing-key

.PHONY: all deps configure build run test check format test-sanitize bench fuzz clean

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

test: build check
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Static checks of the tree: every source is laid out as .clang-format says,
# every target includes only headers of the libraries it links, no library
# cycle, none of the links the check forbids (the dependency check tests
# itself first), and clang-tidy's fault-finding checks.
check: build
	@bash scripts/check-format.sh
	@python3 scripts/check-deps.py --self-test
	@python3 scripts/check-deps.py $(BUILD_DIR)
	@bash scripts/run-clang-tidy.sh $(BUILD_DIR) $(JOBS)

format: deps
	@bash scripts/check-format.sh --fix

# The unit tests (not the integration tests, which start whole programs) once
# more with AddressSanitizer and UndefinedBehaviorSanitizer (warnings stay
# warnings there: the instrumented build makes GCC report false positives).
# An allocation too large to serve throws std::bad_alloc, as it does without
# the sanitizer, so the tests of oversized image headers see the same error.
test-sanitize: deps
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELTA_SANITIZE=ON -DPELTA_WERROR=OFF \
		-DPELTA_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)
	@cd $(ASAN_DIR) && LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp \
		ASAN_OPTIONS=allocator_may_return_null=1 \
		ctest --output-on-failure -j $(JOBS) -LE integration

bench: build
	@bash scripts/install-deps.sh --bench
	@bash scripts/run-benches.sh $(BUILD_DIR)

fuzz: deps
	@bash scripts/run-fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_DIR) $(ASAN_DIR)
