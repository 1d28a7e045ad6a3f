# `make` installs what is missing and builds both deliverables into out/;
# `make check` builds and runs every test. The work is done by CMake presets.
SHELL := /bin/bash
PREFIX ?= /usr/local
ECHOPROBE_PEER ?= 127.0.0.1
JOBS ?= $(shell nproc)
OUT := out

.PHONY: all deps device-library echoprobe check test-host test-s390x check-artifacts bench install clean

all: device-library echoprobe
	@echo
	@echo "Built:"
	@echo "  $(OUT)/armeb/libnvstore.a and $(OUT)/armeb/include/nvstore.h: 32-bit ARM Linux, big-endian, -march=$$(sed -n 's/^NVSTORE_ARM_MARCH:STRING=//p' build/armeb/CMakeCache.txt)"
	@echo "  $(OUT)/i686/echoprobe: 32-bit x86 Linux, peer $(ECHOPROBE_PEER) port 4001"

deps:
	@tools/install-deps

device-library: deps
	cmake --preset armeb
	cmake --build --preset armeb -j $(JOBS)
	install -D -m 644 build/armeb/nvstore/libnvstore.a $(OUT)/armeb/libnvstore.a
	install -D -m 644 nvstore/include/nvstore.h $(OUT)/armeb/include/nvstore.h

echoprobe: deps
	cmake --preset i686 -DECHOPROBE_PEER=$(ECHOPROBE_PEER)
	cmake --build --preset i686 -j $(JOBS)
	install -D -m 755 build/i686/echoprobe/echoprobe $(OUT)/i686/echoprobe

check: all check-artifacts test-host test-s390x

check-artifacts: all
	tools/check-device-library $(OUT)/armeb/libnvstore.a
	tools/check-echoprobe-binary $(OUT)/i686/echoprobe

# The echo tests run on a loopback port of their own peer, so the host build
# and the delivered i686 program are both tested against 127.0.0.1.
test-host: deps
	cmake --preset host -DECHOPROBE_EXTRA_BINARY=$(if $(filter 127.%,$(ECHOPROBE_PEER)),$(CURDIR)/$(OUT)/i686/echoprobe,)
	cmake --build --preset host -j $(JOBS)
	ctest --preset host

test-s390x: deps
	cmake --preset s390x
	cmake --build --preset s390x -j $(JOBS)
	ctest --preset s390x

install: device-library
	cmake --install build/armeb --prefix $(PREFIX)

clean:
	rm -rf build $(OUT)
