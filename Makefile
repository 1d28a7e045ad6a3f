# `make` installs what is missing and builds both deliverables into out/;
# `make check` builds and runs every test. The work is done by CMake presets.
SHELL := /bin/bash
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
OUT := out
# Choices given on the command line are kept in the CMake caches.
cache_value = $(shell sed -n 's/^$(2):[A-Z]*=//p' build/$(1)/CMakeCache.txt 2>/dev/null)
# The device library's -march, read when a recipe runs (after it is configured).
ARM_MARCH = $(call cache_value,armeb,NVSTORE_ARM_MARCH)
# A value given on the command line as one word for the shell, as typed:
# $(call shell_word,$(value NAME)).
shell_word = '$(subst ','\'',$(1))'

FUZZ_SECONDS ?= 600
# Each fuzz target keeps its own corpus under build/. libFuzzer writes new
# inputs only into the first folder it is given, the corpus; the seeds after
# it are only read.
BLOCK_FUZZ_CORPUS := build/fuzz/corpus
BLOCK_FUZZ_SEEDS := nvstore/fuzz/seeds
SETTINGS_FUZZ_CORPUS := build/fuzz/settings-corpus
# Written afresh from the tests' blocks and settings by settings_fuzz_seeds.
SETTINGS_FUZZ_SEEDS := build/fuzz/settings-seeds
SETTINGS_FUZZ_OPTIONS := -max_len=32768 -dict=toolkit/text/fuzz/settings.dict

# What make check runs once everything is built.
CHECK_RUNS := run-artifact-checks run-fuzz-brief run-host-tests run-kernel-cases run-power-cuts run-arm-test \
	run-s390x-tests

.PHONY: all deps test device-library device-runtime device-tool echoprobe host-tool check test-host test-s390x check-artifacts \
	arm-programs test-kernel test-kernel-arm test-powercut powercut powercut-bench test-arm bench echo-bench \
	fuzz fuzz-build fuzz-records fuzz-settings fuzz-brief fuzz-coverage install install-unit clean \
	host-tests-build s390x-tests-build $(CHECK_RUNS)

all: device-library device-runtime device-tool echoprobe host-tool
	@echo
	@echo "Built:"
	@echo "  $(OUT)/armeb/libnvstore.a and $(OUT)/armeb/include/nvstore.h: 32-bit ARM Linux, big-endian, -march=$(ARM_MARCH)"
	@echo "  $(OUT)/armeb/sysroot and $(OUT)/armeb/armeb.specs: a big-endian C runtime (musl, libgcc, the kernel's headers) for static programs:"
	@echo "    $$(tools/device-program-command $(ARM_MARCH))"
	@echo "  $(OUT)/armeb/nvconfig: the configuration tool for the unit, a static big-endian ARM program" \
	    "($$(arm-linux-gnueabi-readelf -h $(OUT)/armeb/nvconfig | grep -q BE8 && echo BE8 || echo BE32), $$(stat -c %s $(OUT)/armeb/nvconfig) bytes)"
	@echo "  $(OUT)/i686/echoprobe: 32-bit x86 Linux, peer $(call cache_value,i686,ECHOPROBE_PEER) port 4001"
	@echo "  $(OUT)/host/nvblock: tool for block images on this workstation"

deps:
	@tools/install-deps

device-library: deps
	tools/configure-preset armeb $(if $(NVSTORE_ARM_MARCH),-DNVSTORE_ARM_MARCH=$(call shell_word,$(value NVSTORE_ARM_MARCH))) $(if $(NVSTORE_ARM_THUMB),-DNVSTORE_ARM_THUMB=$(call shell_word,$(value NVSTORE_ARM_THUMB)))
	cmake --build --preset armeb -j $(JOBS)
	install -D -m 644 build/armeb/nvstore/libnvstore.a $(OUT)/armeb/libnvstore.a
	install -D -m 644 nvstore/include/nvstore.h $(OUT)/armeb/include/nvstore.h

# A big-endian C runtime for programs that use the library on a workstation
# without the unit's toolchain, built for the library's -march.
device-runtime: device-library
	tools/armeb-runtime $(ARM_MARCH) build/armeb-runtime/$(ARM_MARCH)
	tools/armeb-runtime --deliver build/armeb-runtime/$(ARM_MARCH) $(OUT)/armeb
	tools/deliver-run-on-image $(ARM_MARCH) $(OUT)/armeb/bin/run-on-image

# The tool on the unit: a device program linked with that runtime. Also its
# build for the big-endian ARMv7 VM (BE8), from the same objects.
device-tool: device-runtime
	cmake --build --preset armeb -j $(JOBS) --target nvconfig nvconfig_be8
	arm-linux-gnueabi-strip -o $(OUT)/armeb/nvconfig build/armeb/nvconfig/nvconfig

echoprobe: deps
	tools/configure-preset i686 $(if $(ECHOPROBE_PEER),-DECHOPROBE_PEER=$(call shell_word,$(value ECHOPROBE_PEER)))
	cmake --build --preset i686 -j $(JOBS)
	install -D -m 755 build/i686/echoprobe/echoprobe $(OUT)/i686/echoprobe

host-tool: deps
	tools/configure-preset host-tool
	cmake --build --preset host-tool -j $(JOBS)
	install -D -m 755 build/host-tool/nvblock/nvblock $(OUT)/host/nvblock

# Everything is built first, one build at a time; then the runs, which
# build nothing, go side by side.
check: all host-tests-build s390x-tests-build fuzz-build arm-programs
	$(MAKE) --no-print-directory -j $(JOBS) --output-sync=target $(CHECK_RUNS)

# The fast tier for the edit loop (CTest label fast): the tests of the
# library, the tools' shared part and both tools, built for this machine
# without sanitizers, whose start in each of the tools' many processes would
# cost most of the time. No cross build, no VM, no fuzzing. make check runs
# the same tests with the sanitizers, among the rest.
test: deps
	tools/configure-preset fast
	cmake --build --preset fast -j $(JOBS)
	ctest --preset fast -j $(JOBS)

check-artifacts: all
	$(MAKE) --no-print-directory run-artifact-checks

run-artifact-checks:
	tools/check-shell-scripts
	tools/check-device-library $(OUT)/armeb/libnvstore.a
	tools/check-heap-free build/armeb/toolkit/objects.txt
	tools/check-device-tool $(OUT)/armeb/nvconfig build/armeb/nvconfig/nvconfig \
	    $(ARM_MARCH) $(call cache_value,armeb,NVSTORE_ARM_THUMB) \
	    $(OUT)/armeb build/armeb/nvconfig build/armeb/toolkit build/armeb/nvstore
	tools/check-echoprobe-binary $(OUT)/i686/echoprobe
	tools/check-run-on-image
	tools/check-install
	tools/check-cross-package
	tools/check-install-unit
	tools/check-moved-tree
	tools/check-make-variables

# The echo tests run the delivered i686 client, so it is built first; its
# build says which server it was built for (the tests serve on 127.0.0.1).
# The tests of the tool on the unit run its device build on the simulated
# unit under qemu.
test-host: host-tests-build
	$(MAKE) --no-print-directory run-host-tests

host-tests-build: echoprobe device-tool
	cmake --build --preset armeb -j $(JOBS) --target nvconfig_simulated nvconfig_power_cuts
	cpu=$$(tools/qemu-arm-cpu $(ARM_MARCH)) && tools/configure-preset host \
	    -DECHOPROBE_I686_BINARY="$(CURDIR)/$(OUT)/i686/echoprobe" \
	    -DECHOPROBE_I686_PEER=$(call cache_value,i686,ECHOPROBE_PEER) \
	    -DNVCONFIG_ARMEB_TEST_PROGRAM="$(CURDIR)/build/armeb/nvconfig/tests/nvconfig_simulated" \
	    -DNVCONFIG_ARMEB_POWER_CUTS="$(CURDIR)/build/armeb/nvconfig/tests/nvconfig_power_cuts" \
	    -DNVCONFIG_ARMEB_QEMU_CPU="$$cpu"
	cmake --build --preset host -j $(JOBS)

run-host-tests:
	ctest --preset host -j $(JOBS)

# The delivered ARM archive itself, under qemu-armeb-static, linked with the
# runtime device-runtime builds (once, even under make -j).
test-arm: device-runtime
	$(MAKE) --no-print-directory run-arm-test

run-arm-test:
	nvstore/tests/arm/run $(OUT)/armeb/libnvstore.a $(ARM_MARCH)

# The library on the kernel's own flash drivers in a VM, CASES picks some:
# the delivered archive linked as BE8 on a big-endian ARMv7 kernel built here.
# Then nvconfig's saves and recover cut off by killing that VM, on flash
# and a journal disk that outlive it, at chosen system calls.
test-kernel: test-kernel-arm test-powercut

# The VM's programs, and its kernel built once before the VMs that boot it
# (under make -j too).
ARM_PROGRAMS := build/kernel-test/arm-programs
arm-programs: device-tool host-tool
	nvstore/tests/kernel/build-arm-programs $(OUT)/armeb $(ARM_PROGRAMS) build/armeb/nvconfig/nvconfig_be8
	nvstore/tests/kernel/build-arm-kernel >/dev/null

test-kernel-arm: arm-programs
	$(MAKE) --no-print-directory run-kernel-cases

run-kernel-cases:
	nvstore/tests/kernel/run arm $(ARM_PROGRAMS) $(OUT)/host/nvblock $(call shell_word,$(value CASES))

test-powercut: arm-programs
	$(MAKE) --no-print-directory run-power-cuts

run-power-cuts:
	nvstore/tests/kernel/powercut arm $(ARM_PROGRAMS) $(OUT)/host/nvblock cuts

# Outside make check: every call of the save and of recover cut, CUTS
# (10) cuts at a random time, and the cuts of a save without a journal.
CUTS ?= 10
powercut: arm-programs
	@[[ $(call shell_word,$(value CUTS)) =~ ^[0-9]+$$ ]] || \
	    { printf 'make powercut: CUTS must be a number, not %s\n' $(call shell_word,$(value CUTS)); exit 2; }
	nvstore/tests/kernel/powercut arm $(ARM_PROGRAMS) $(OUT)/host/nvblock cuts all
	nvstore/tests/kernel/powercut arm $(ARM_PROGRAMS) $(OUT)/host/nvblock random $(call shell_word,$(value CUTS))
	nvstore/tests/kernel/powercut arm $(ARM_PROGRAMS) $(OUT)/host/nvblock unjournaled

# What a journal adds to a save, and recover's time at boot, in the VM.
powercut-bench: arm-programs
	nvstore/tests/kernel/powercut arm $(ARM_PROGRAMS) $(OUT)/host/nvblock bench

test-s390x: s390x-tests-build
	$(MAKE) --no-print-directory run-s390x-tests

s390x-tests-build: deps
	tools/configure-preset s390x
	cmake --build --preset s390x -j $(JOBS)

run-s390x-tests:
	ctest --preset s390x -j $(JOBS)

# The record operations and the checksum (Google Benchmark), then what
# users of the tools wait for: nvblock check on 1,000 images, nvconfig's
# show and set on the simulated unit under qemu-armeb-static, and what a
# journal adds to the library's config_write there.
bench: deps host-tool device-tool
	tools/configure-preset bench
	cmake --build --preset bench -j $(JOBS)
	build/bench/nvstore/bench/nvstore_bench
	cmake --build --preset armeb -j $(JOBS) --target nvconfig_simulated
	cpu=$$(tools/qemu-arm-cpu $(ARM_MARCH)) && \
	    tools/tool-bench $(OUT)/host/nvblock build/armeb/nvconfig/tests/nvconfig_simulated "$$cpu"
	nvstore/tests/arm/run $(OUT)/armeb/libnvstore.a $(ARM_MARCH) --bench

# The echo client against a bare recv/send loop and socat, on loopback;
# ECHO_BENCH_ROUNDS=9 for steadier figures on a busy machine.
echo-bench: echoprobe
	tools/configure-preset echo-bench
	cmake --build --preset echo-bench -j $(JOBS)
	tools/echo-throughput --peer build/echo-bench/echoprobe/bench/echo_peer --rounds $(or $(ECHO_BENCH_ROUNDS),3) \
	    --yardstick build/echo-bench/echoprobe/bench/bare_echo --native build/echo-bench/echoprobe/echoprobe \
	    $(OUT)/i686/echoprobe "socat TCP:127.0.0.1:4001 PIPE"

# Both targets for FUZZ_SECONDS each (at once with make -j). New inputs go
# to their corpora; a crash is saved as build/fuzz/crash-* (records) or
# build/fuzz/settings-crash-* (settings lines).
fuzz: fuzz-records fuzz-settings

fuzz-build: deps
	tools/configure-preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	rm -rf $(SETTINGS_FUZZ_SEEDS)
	mkdir -p $(SETTINGS_FUZZ_SEEDS) $(BLOCK_FUZZ_CORPUS) $(SETTINGS_FUZZ_CORPUS)
	build/fuzz/toolkit/text/fuzz/settings_fuzz_seeds $(SETTINGS_FUZZ_SEEDS) $(BLOCK_FUZZ_SEEDS)

# Built once for both targets, which run side by side.
fuzz-runs-need := $(if $(FUZZ_BUILT),,fuzz-build)
fuzz-records: $(fuzz-runs-need)
	build/fuzz/nvstore/fuzz/block_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	    -artifact_prefix=build/fuzz/ -print_final_stats=1 $(BLOCK_FUZZ_CORPUS) $(BLOCK_FUZZ_SEEDS)

fuzz-settings: $(fuzz-runs-need)
	build/fuzz/toolkit/text/fuzz/settings_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 $(SETTINGS_FUZZ_OPTIONS) \
	    -artifact_prefix=build/fuzz/settings- -print_final_stats=1 $(SETTINGS_FUZZ_CORPUS) $(SETTINGS_FUZZ_SEEDS)

# After deps: its own make would otherwise install packages alongside ours.
# Both targets at once, FUZZ_BRIEF_SECONDS each.
FUZZ_BRIEF_SECONDS ?= 15
fuzz-brief: fuzz-build
	$(MAKE) --no-print-directory run-fuzz-brief

run-fuzz-brief:
	$(MAKE) --no-print-directory -j 2 fuzz-records fuzz-settings FUZZ_SECONDS=$(FUZZ_BRIEF_SECONDS) FUZZ_BUILT=yes

# Line coverage of the library and of the shared text module by everything
# in both corpora and their seeds.
fuzz-coverage: fuzz-build
	tools/configure-preset fuzz-coverage
	cmake --build --preset fuzz-coverage -j $(JOBS)
	rm -f build/fuzz-coverage/*.profraw
	LLVM_PROFILE_FILE=build/fuzz-coverage/block_fuzz.profraw \
	    build/fuzz-coverage/nvstore/fuzz/block_fuzz -runs=0 $(BLOCK_FUZZ_CORPUS) $(BLOCK_FUZZ_SEEDS)
	LLVM_PROFILE_FILE=build/fuzz-coverage/settings_fuzz.profraw \
	    build/fuzz-coverage/toolkit/text/fuzz/settings_fuzz -runs=0 $(SETTINGS_FUZZ_OPTIONS) \
	    $(SETTINGS_FUZZ_CORPUS) $(SETTINGS_FUZZ_SEEDS)
	llvm-profdata merge -o build/fuzz-coverage/fuzz.profdata build/fuzz-coverage/*.profraw
	llvm-cov report build/fuzz-coverage/nvstore/fuzz/block_fuzz -object build/fuzz-coverage/toolkit/text/fuzz/settings_fuzz \
	    -instr-profile=build/fuzz-coverage/fuzz.profdata "$(CURDIR)/nvstore/core" "$(CURDIR)/nvstore/devices" "$(CURDIR)/nvstore/binding"
	llvm-cov report build/fuzz-coverage/toolkit/text/fuzz/settings_fuzz \
	    -instr-profile=build/fuzz-coverage/fuzz.profdata $(foreach f,$(wildcard toolkit/text/*.cpp toolkit/text/*.h),"$(CURDIR)/$(f)")

# The SDK: the device's files in PREFIX/armeb, its sysroot (the library,
# the runtime, the unit's files) beside the runtime's specs file and the
# toolchain file; the workstation's in PREFIX/bin and PREFIX/share. Staged
# under DESTDIR when it is set; the files name PREFIX.
install: device-tool host-tool
	cmake --install build/armeb --prefix $(call shell_word,$(value PREFIX))/armeb/sysroot/usr
	tools/install-sdk $(call shell_word,$(value PREFIX)) $(ARM_MARCH)
	$(call install_unit_files,"$$DESTDIR"$(call shell_word,$(value PREFIX))/armeb/sysroot)
	cmake --install build/host-tool --prefix $(call shell_word,$(value PREFIX))

# The unit's files, each as MODE FILE PLACE: install-unit puts them in the
# unit's root file system, install in the SDK's sysroot.
UNIT_FILES = \
	755 $(OUT)/armeb/nvconfig /usr/sbin/nvconfig \
	644 nvconfig/nvconfig.8 /usr/share/man/man8/nvconfig.8 \
	644 nvstore/nvstore.conf.5 /usr/share/man/man5/nvstore.conf.5 \
	755 boot/S05nvconfig /etc/init.d/S05nvconfig
# $(call install_unit_files,ROOT), ROOT as the shell is to read it. Then the
# files that name the journal: /etc/nvstore.conf, kept where ROOT has one,
# and the systemd service in SYSTEMD_UNIT_DIR (by default the one the unit's
# pkg-config names, see tools/install-journal-files) with a drop-in for
# the journal that file names.
install_unit_files = set -- $(UNIT_FILES); \
	while [ $$\# -gt 0 ]; do install -D -m "$$1" "$$2" $(1)"$$3" || exit; shift 3; done; \
	tools/install-journal-files $(1) $(call shell_word,$(value SYSTEMD_UNIT_DIR)) build/host-tool/boot/journal_drop_in

# What the unit's root file system needs for nvconfig, under DESTDIR: the
# program, its configuration, their manual pages and the boot files that
# run recover.
install-unit: device-tool host-tool
	@[ -n $(call shell_word,$(value DESTDIR)) ] || \
	    { echo "make install-unit: DESTDIR=DIR names the unit's root file system; this machine's / is not one"; exit 2; }
	$(call install_unit_files,$(call shell_word,$(value DESTDIR)))

clean:
	rm -rf build $(OUT)
