# Entry points. `make demo` and `make test` set up everything on a fresh
# Debian machine: missing packages, the build, then the demo or the tests.
BUILD ?= build
CMAKE_FLAGS ?=
# Jobs for every build, the static libcurl's and the fuzz targets' too.
JOBS ?= $(shell nproc)
export JOBS
# ON: one static executable with the libcurl that scripts/build-static-curl.sh
# builds from Debian's curl source and caches (in CURL_CACHE when set, by
# default under ~/.cache/korvenna, one build per target and inputs). OFF: the
# system's shared libcurl.
STATIC ?= ON
CURL_CACHE ?=
# The first python3 on PATH that can import pytest, as the tests take it.
ifndef PYTHON
PYTHON := $(firstword $(foreach p,$(shell which -a python3 2>/dev/null),\
  $(shell $(p) -c 'import pytest' 2>/dev/null && echo $(p))) python3)
endif
export PYTHON

.PHONY: all build deps demo test test-asan test-memcheck fuzz package bench hot-text check-portability \
  check-fresh clean release dist test-cross check-reproducible

all: build

deps:
	scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKORVENNA_STATIC=$(STATIC) \
	  -DKORVENNA_CURL_CACHE=$(abspath $(CURL_CACHE)) $(CMAKE_FLAGS)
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

# Writes cmake/hot-text.ld anew from runs of $(BUILD)/korvenna under callgrind:
# the code a send runs, which the static link puts first.
hot-text: build
	scripts/install-deps.sh memcheck
	scripts/hot-text.py $(BUILD)

# The release executable in Debian 11 and 13 roots, under the name service
# settings of other distributions.
check-portability: build
	scripts/install-deps.sh roots
	scripts/check-portability.sh $(BUILD)/korvenna

# `make demo` and `make test` on a clean Debian 12 root with only make added.
check-fresh:
	scripts/install-deps.sh roots
	scripts/check-fresh.sh

# The release: the static executable for each architecture of ARCHS, each as
# an archive korvenna-VERSION-linux-ARCH.tar.gz, a Debian package and an SPDX
# document of what it holds, and SHA256SUMS, in $(DIST). `make release` builds
# them in a clean Debian 12 root of their own (scripts/release.sh), which
# leaves this machine's packages alone and is what the SPDX documents record;
# `make dist` builds them here, on a machine with the `release` group of
# scripts/install-deps.sh. Each architecture has a build tree of its own,
# without the tests; x86_64 is the build machine's own, the others are
# cross-built (cmake/cross-linux-gnu.cmake with TARGET_ARCH). Time stamps
# come from the last commit, so that a rebuild gives the same bytes.
RELEASE_BUILD ?= build-release
DIST ?= dist
ARCHS ?= x86_64 aarch64 armhf armel i686 ppc64le s390x
TARGET_aarch64 = aarch64-linux-gnu
TARGET_armhf = arm-linux-gnueabihf
TARGET_armel = arm-linux-gnueabi
TARGET_i686 = i686-linux-gnu
TARGET_ppc64le = powerpc64le-linux-gnu
TARGET_s390x = s390x-linux-gnu
DEB_aarch64 = arm64
DEB_armhf = armhf
DEB_armel = armel
DEB_i686 = i386
DEB_ppc64le = ppc64el
DEB_s390x = s390x
TOOLCHAIN = $(if $(TARGET_$*),-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/cross-linux-gnu.cmake \
  -DKORVENNA_TARGET=$(TARGET_$*))
release dist release-%: export SOURCE_DATE_EPOCH ?= $(shell git log -1 --format=%ct)

define gather_release
rm -rf $(DIST)
mkdir -p $(DIST)
cp $(foreach a,$(ARCHS),$(RELEASE_BUILD)-$(a)/release/*) $(DIST)/
cd $(DIST) && LC_ALL=C sha256sum -- $$(LC_ALL=C ls) >SHA256SUMS
endef

release:
	scripts/install-deps.sh roots
	CURL_CACHE=$(abspath $(CURL_CACHE)) scripts/release.sh $(ARCHS) -- \
	  RELEASE_BUILD=$(RELEASE_BUILD) CMAKE_FLAGS="$(CMAKE_FLAGS)"
	$(gather_release)

dist: $(addprefix release-,$(ARCHS))
	$(gather_release)

# One architecture's archive, Debian package and SPDX document, in
# $(RELEASE_BUILD)-ARCH/release.
release-%: deps
	scripts/install-deps.sh $(if $(DEB_$*),cross-$(DEB_$*))
	cmake -S . -B $(RELEASE_BUILD)-$* -DCMAKE_BUILD_TYPE=Release -DKORVENNA_TESTS=OFF \
	  -DKORVENNA_RELEASE_ARCH=$* -DKORVENNA_CURL_CACHE=$(abspath $(CURL_CACHE)) \
	  $(if $(filter $*,$(CROSS_UNITS)),-DKORVENNA_ENCODER_TESTS=ON) $(TOOLCHAIN) $(CMAKE_FLAGS)
	cmake --build $(RELEASE_BUILD)-$* -j $(JOBS) --target korvenna_release
	$(PYTHON) scripts/sbom.py $(RELEASE_BUILD)-$*/release $*=$(RELEASE_BUILD)-$*
	$(if $(filter $*,$(CROSS_UNITS)),cmake --build $(RELEASE_BUILD)-$* -j $(JOBS) \
	  --target korvenna_encoder_tests)

# The command-line tests against each architecture's release executable
# (`make release` builds them), run by qemu-user with the oldest processor
# model the Debian architecture supports: for x86_64, SSE2 and nothing
# after it, so that nothing built for SSSE3 or AVX2 runs where the processor
# lacks it. The whole suite (not the slow tests) runs on the
# architectures of CROSS_FULL (all; about 40 s each), one row of each test table on the others
# (`--one-row`); the peer tests, where their namespace can be made (77: it
# cannot), on those of CROSS_PEERS (big-endian s390x and 32-bit armhf among
# them; x86_64 has them in `make test`); the message over 4 GiB on armhf,
# for the 32-bit code (CROSS_32BIT; i686 and armel share it, and take 10
# minutes each to escape 4 GiB under emulation); and the encoder's unit
# tests, built with the release, on the architectures of CROSS_UNITS (about
# two minutes each): they check the word path byte by byte on big-endian
# s390x and 32-bit armhf, and on x86_64 that each path the processor model
# has picks no instruction it lacks, there and again on the model of
# UNITS_RUNNER_x86_64, which has SSSE3 and none of SSE4, POPCNT or AVX2.
CROSS_ARCHS ?= x86_64 aarch64 armhf armel i686 ppc64le s390x
CROSS_UNITS ?= x86_64 armhf s390x
CROSS_FULL ?= $(CROSS_ARCHS)
CROSS_PEERS ?= aarch64 armhf s390x
CROSS_32BIT ?= armhf
RUNNER_x86_64 = qemu-x86_64-static -cpu qemu64,-sse3
UNITS_RUNNER_x86_64 = qemu-x86_64-static -cpu Conroe
RUNNER_aarch64 = qemu-aarch64-static -cpu cortex-a53
RUNNER_armhf = qemu-arm-static -cpu cortex-a7
RUNNER_armel = qemu-arm-static -cpu arm1176
RUNNER_i686 = qemu-i386-static -cpu pentium3
RUNNER_ppc64le = qemu-ppc64le-static -cpu power8
RUNNER_s390x = qemu-s390x-static
CLI_IGNORE = --ignore=tests/cli/test_memcheck.py --ignore=tests/cli/test_peers.py
test-cross: $(addprefix test-cross-,$(CROSS_ARCHS))

test-cross-%:
	@[ -x $(RELEASE_BUILD)-$*/korvenna ] || \
	  { echo "no $(RELEASE_BUILD)-$*/korvenna: run make release first" >&2; exit 1; }
	scripts/install-deps.sh peers cross
	@start=$$(date +%s); \
	export KORVENNA=$(abspath $(RELEASE_BUILD)-$*/korvenna) KORVENNA_RUNNER="$(RUNNER_$*)"; \
	$(PYTHON) -m pytest -q -p no:cacheprovider tests/cli $(CLI_IGNORE) \
	  -m "not slow" $(if $(filter $*,$(CROSS_FULL)),,--one-row) && \
	{ [ -z "$(filter $*,$(CROSS_32BIT))" ] || $(PYTHON) -m pytest -q -p no:cacheprovider \
	    tests/cli/test_large_message.py -k over_4_gib; } && \
	{ [ -z "$(filter $*,$(CROSS_PEERS))" ] || \
	  $(PYTHON) tests/cli/peers.py -q -p no:cacheprovider || [ $$? -eq 77 ]; } && \
	{ [ -z "$(filter $*,$(CROSS_UNITS))" ] || \
	  $(RUNNER_$*) $(RELEASE_BUILD)-$*/korvenna_encoder_tests --gtest_brief=1; } && \
	{ [ -z "$(filter $*,$(CROSS_UNITS))" ] || [ -z "$(UNITS_RUNNER_$*)" ] || \
	  $(UNITS_RUNNER_$*) $(RELEASE_BUILD)-$*/korvenna_encoder_tests --gtest_brief=1; } && \
	echo "test-cross: $* took $$(( $$(date +%s) - start )) s" >&2

# `make release` twice, in two fresh clones of the last commit at different
# paths, each in a release root of its own and building its own x86-64
# libcurl (every architecture's with REPRODUCIBLE_FLAGS=--all), for the
# architectures of REPRODUCIBLE_ARCHS; the files must be byte for byte the same.
REPRODUCIBLE_FLAGS ?=
REPRODUCIBLE_ARCHS ?= $(ARCHS)
check-reproducible:
	scripts/install-deps.sh roots
	CURL_CACHE=$(abspath $(CURL_CACHE)) ARCHS="$(REPRODUCIBLE_ARCHS)" \
	  scripts/check-reproducible.sh $(REPRODUCIBLE_FLAGS)

clean:
	rm -rf $(BUILD)
