# User entry points. Each target installs missing Debian packages first.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
ARGS ?=
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps build run test unit e2e bench install deb clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@OSTREL_BIN=$(abspath $(BUILD))/bin/ostrel-server scripts/run-server $(ARGS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	OSTREL_BIN=$(abspath $(BUILD))/bin/ostrel-server scripts/e2e

unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

e2e: build
	OSTREL_BIN=$(abspath $(BUILD))/bin/ostrel-server scripts/e2e

bench: build
	@bench/run $(if $(QUICK),--quick,)

# The server, its man page, example configuration and systemd units under
# $(PREFIX) (the units' ExecStart names $(PREFIX)/bin), staged under
# $(DESTDIR) when given.
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package (prefix /usr), in $(BUILD)/package.
deb: build
	cpack --config $(BUILD)/CPackConfig.cmake -B $(abspath $(BUILD))/package

clean:
	rm -rf $(BUILD)
