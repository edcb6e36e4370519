# User entry points. Each target installs missing Debian packages first.
#
# SANITIZE=address (ASan + UBSan, with the thread-affinity checks) or
# SANITIZE=thread (TSan): build with clang-16 into build-asan or build-tsan,
# and run every test under it;
# sanitizer reports go to $(BUILD)/sanitizer/ and fail the run.
# make fuzz FUZZ_SECONDS=N: each libFuzzer target of tests/fuzz for N seconds.
# WERROR=ON: compiler warnings fail the build (CI's builds, .ci/run); the
# value is given to the build folder's configuration each time.
SANITIZE ?=
BUILD_TYPE ?= RelWithDebInfo
ARGS ?=
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=
CLANGXX ?= clang++-16
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
MINUTES ?= 10
WERROR ?=

ifeq ($(SANITIZE),)
BUILD ?= build
CMAKE_EXTRA :=
RUN :=
else ifeq ($(SANITIZE),address)
BUILD ?= build-asan
else ifeq ($(SANITIZE),thread)
BUILD ?= build-tsan
else
$(error SANITIZE must be address or thread)
endif
ifneq ($(SANITIZE),)
CMAKE_EXTRA := -DCMAKE_CXX_COMPILER=$(CLANGXX) -DOSTREL_SANITIZE=$(SANITIZE)
RUN := scripts/sanitized $(abspath $(BUILD))/sanitizer
endif
# The ASan build also aborts on an object used off its context's thread
# (OSTREL_THREAD_CHECKS), given each time so that an older build-asan turns
# them on too.
ifeq ($(SANITIZE),address)
CMAKE_EXTRA += -DOSTREL_THREAD_CHECKS=ON
THREAD_CHECKS_CONFIGURE = cmake -S . -B $(1) -DOSTREL_THREAD_CHECKS=ON > /dev/null
endif
ifneq ($(WERROR),)
CMAKE_EXTRA += -DOSTREL_WERROR=$(WERROR)
WERROR_CONFIGURE = cmake -S . -B $(1) -DOSTREL_WERROR=$(WERROR) > /dev/null
endif

.PHONY: all deps build run test unit e2e bench soak install deb systemd-test image image-test fuzz lint lint-fix clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_EXTRA)

build: deps $(BUILD)/build.ninja
	$(call WERROR_CONFIGURE,$(BUILD))
	$(call THREAD_CHECKS_CONFIGURE,$(BUILD))
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@OSTREL_BIN=$(abspath $(BUILD))/bin/ostrel-server scripts/run-server $(ARGS)

test: build
	$(RUN) ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	OSTREL_BIN=$(abspath $(BUILD))/bin/ostrel-server $(RUN) scripts/e2e

unit: build
	$(RUN) ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

e2e: build
	OSTREL_BIN=$(abspath $(BUILD))/bin/ostrel-server $(RUN) scripts/e2e

bench: build
	@bench/run $(if $(QUICK),--quick,)

# Mixed load on one server for MINUTES (fractions too: MINUTES=0.5), in a
# private network namespace; fails when a byte is lost or the server leaks.
soak: build
	@OSTREL_BIN=$(abspath $(BUILD))/bin/ostrel-server bench/soak --minutes $(MINUTES)

# The server, its man page, example configuration and systemd units under
# $(PREFIX) (the units' ExecStart names $(PREFIX)/bin), staged under
# $(DESTDIR) when given.
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package (prefix /usr), in $(BUILD)/package.
deb: build
	rm -f $(BUILD)/package/*.deb
	cpack --config $(BUILD)/CPackConfig.cmake -B $(abspath $(BUILD))/package

# The package under a real systemd: a cached Debian 12 root booted with
# systemd-nspawn (needs root; the first run makes the root, about 2 minutes).
systemd-test: deb
	scripts/systemd-test $(abspath $(BUILD))/package

# The container image from the package (root, mmdebstrap, podman): a
# Debian 12 root of the package's libraries (cached), the two programs, run
# as nobody; localhost/ostrel-server:VERSION and $(BUILD)/image/*.tar.
image: deb
	scripts/image $(abspath $(BUILD))

# The image under podman with runc (relays, health, hang-up, stop) and the
# Kubernetes example under podman kube play; skips where podman cannot run.
image-test: deb
	tests/image/run $(abspath $(BUILD))

$(FUZZ_BUILD)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DCMAKE_CXX_COMPILER=$(CLANGXX) -DOSTREL_FUZZ=ON $(if $(WERROR),-DOSTREL_WERROR=$(WERROR))

fuzz: deps $(FUZZ_BUILD)/build.ninja
	$(call WERROR_CONFIGURE,$(FUZZ_BUILD))
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The naming rule and the bug-prone and concurrency checks (clang-tidy-16,
# .clang-tidy) and the house style (clang-format-16) over every file the
# build compiles, on the compile commands of $(BUILD), and no include loop
# between modules (scripts/include-loops); lint-fix applies the naming rule
# and the style.
lint: deps $(BUILD)/build.ninja
	@scripts/lint $(BUILD) $(JOBS)

lint-fix: deps $(BUILD)/build.ninja
	@scripts/lint-fix $(BUILD) $(JOBS)

clean:
	rm -rf $(BUILD) build-asan build-tsan $(FUZZ_BUILD)
