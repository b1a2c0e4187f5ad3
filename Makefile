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

.PHONY: all build deps demo test package bench clean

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
	scripts/install-deps.sh packaging
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The Debian package, korvenna_VERSION_ARCH.deb in $(BUILD).
package: build
	cd $(BUILD) && cpack

demo: build
	scripts/demo.sh $(BUILD)/korvenna

# Times the executable against Debian's curl; writes bench/results.md and .png.
bench: build
	scripts/install-deps.sh bench
	bench/run.sh $(BUILD)/korvenna

clean:
	rm -rf $(BUILD)
