# Entry points. `make demo` and `make test` set up everything on a fresh
# Debian machine: missing packages, the build, then the demo or the tests.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
# ON: one static executable with the libcurl that scripts/build-static-curl.sh
# builds from Debian's curl source and caches in CURL_CACHE. OFF: the
# system's shared libcurl.
STATIC ?= ON
CURL_CACHE ?= .cache/static-curl

.PHONY: all build deps demo test test-asan test-memcheck fuzz package bench check-portability \
  check-fresh clean release release-x86_64 release-aarch64 test-aarch64 check-reproducible

all: build

deps:
	scripts/install-deps.sh

build: deps
ifeq ($(STATIC),ON)
	scripts/build-static-curl.sh $(CURL_CACHE) >/dev/null
endif
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKORVENNA_STATIC=$(STATIC) \
	  -DKORVENNA_CURL_PREFIX=$(abspath $(CURL_CACHE))/prefix $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	scripts/install-deps.sh packaging peers
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Builds for checking memory use against the system's shared libcurl: the
# sanitizer runtimes link only dynamically, and memcheck misreads a static
# glibc.
ASAN_BUILD ?= build-asan
MEMCHECK_BUILD ?= build-memcheck
FUZZ_BUILD ?= build-fuzz

# Every test (unit, cli, slow) with AddressSanitizer, UndefinedBehaviorSanitizer
# and leak checks.
test-asan: deps
	scripts/install-deps.sh peers
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVENNA_SANITIZE=ON \
	  -DKORVENNA_STATIC=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# Whole runs of the tool under valgrind's memcheck.
test-memcheck: deps
	scripts/install-deps.sh memcheck
	cmake -S . -B $(MEMCHECK_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVENNA_STATIC=OFF \
	  -DKORVENNA_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(MEMCHECK_BUILD) -j $(JOBS) --target korvenna
	cd $(MEMCHECK_BUILD) && ctest --output-on-failure -L memcheck

# Each fuzz target for FUZZ_SECONDS (default 60) on its seed corpus.
fuzz: deps
	scripts/install-deps.sh fuzz
	FUZZ_BUILD=$(FUZZ_BUILD) CMAKE_FLAGS="$(CMAKE_FLAGS)" scripts/fuzz.sh

# The Debian package, korvenna_VERSION_ARCH.deb in $(BUILD).
package: build
	cd $(BUILD) && cpack

demo: build
	scripts/demo.sh $(BUILD)/korvenna

# Times the executable against Debian's curl and the floor programs of bench/floor/;
# writes bench/results.md and .png. BEFORE=EXECUTABLE times an earlier build
# beside it and writes to $(BUILD)/bench-paired instead. The encoder's
# micro-benchmark writes bench/encoder.txt.
bench: build
	scripts/install-deps.sh bench
	bench/run.sh $(BUILD)/korvenna
	cmake $(BUILD) >/dev/null && cmake --build $(BUILD) -j $(JOBS) --target korvenna_encoder_bench
	$(BUILD)/bench/korvenna_encoder_bench --benchmark_repetitions=5 \
	  --benchmark_report_aggregates_only=true >bench/encoder.txt

# The release executable in Debian 11 and 13 roots, under the name service
# settings of other distributions.
check-portability: build
	scripts/install-deps.sh roots
	scripts/check-portability.sh $(BUILD)/korvenna

# `make demo` and `make test` on a clean Debian 12 root with only make added.
check-fresh:
	scripts/install-deps.sh roots
	scripts/check-fresh.sh

# The release: the static executable for x86-64 and one cross-built for 64-bit
# Arm, each as an archive and a Debian package, and SHA256SUMS, in $(DIST).
# Each architecture has a build tree of its own, without the tests, and a
# libcurl cache of its own (.cache/static-curl, .cache/static-curl-aarch64).
# Time stamps come from the last commit, so that a rebuild gives the same bytes.
RELEASE_BUILD ?= build-release
DIST ?= dist
TOOLCHAIN_aarch64 = -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake
release release-x86_64 release-aarch64: export SOURCE_DATE_EPOCH ?= \
  $(shell git log -1 --format=%ct)

release: release-x86_64 release-aarch64
	rm -rf $(DIST)
	mkdir -p $(DIST)
	cp $(RELEASE_BUILD)-x86_64/release/* $(RELEASE_BUILD)-aarch64/release/* $(DIST)/
	cd $(DIST) && LC_ALL=C sha256sum -- $$(LC_ALL=C ls) >SHA256SUMS

release-x86_64 release-aarch64: release-%: deps
	scripts/install-deps.sh release
	cmake -S . -B $(RELEASE_BUILD)-$* -DCMAKE_BUILD_TYPE=Release -DKORVENNA_TESTS=OFF \
	  $(TOOLCHAIN_$*) $(CMAKE_FLAGS)
	cmake --build $(RELEASE_BUILD)-$* -j $(JOBS) --target korvenna_release

# The command-line tests against the aarch64 executable, run by qemu-user;
# the peer tests too, where their namespace can be made (77: it cannot).
AARCH64_TEST_ENV = KORVENNA=$(abspath $(RELEASE_BUILD)-aarch64/korvenna) \
  KORVENNA_RUNNER=qemu-aarch64-static
test-aarch64: release-aarch64
	scripts/install-deps.sh peers
	$(AARCH64_TEST_ENV) /usr/bin/python3 -m pytest -q -m "not slow" -p no:cacheprovider tests/cli \
	  --ignore=tests/cli/test_memcheck.py --ignore=tests/cli/test_peers.py
	$(AARCH64_TEST_ENV) /usr/bin/python3 tests/cli/peers.py -q -p no:cacheprovider || [ $$? -eq 77 ]

# `make release` twice, in two fresh clones of the last commit at different
# paths, each building its own x86-64 libcurl (and its aarch64 one with
# REPRODUCIBLE_FLAGS=--all); the files must be byte for byte the same.
REPRODUCIBLE_FLAGS ?=
check-reproducible: deps
	scripts/install-deps.sh release
	scripts/check-reproducible.sh $(REPRODUCIBLE_FLAGS)

clean:
	rm -rf $(BUILD)
