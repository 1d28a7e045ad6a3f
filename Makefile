# `make` installs what is missing and builds both deliverables into out/;
# `make check` builds and runs every test. The work is done by CMake presets.
# Every target here names no file: each is declared .PHONY where it starts.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
OUT := out
# Choices given on the command line are kept in the CMake caches.
cache_value = $(shell sed -n 's/^$(2):[A-Z]*=//p' build/$(1)/CMakeCache.txt 2>/dev/null)
# The device library's -march, read from the cache when a recipe is expanded:
# only in the recipes of targets that follow device-configure.
ARM_MARCH = $(call cache_value,armeb,NVSTORE_ARM_MARCH)

# Values typed on make's command line (or found in the environment) reach
# the recipes through the environment as typed, whatever they hold: a
# recipe reads "$$NAME", one word for the shell. Each is made a simple
# variable of its own text first, so that make does not expand a $ in it.
PREFIX ?= /usr/local
CUTS ?= 10
TYPED := PREFIX DESTDIR SYSTEMD_UNIT_DIR CASES CUTS NVSTORE_ARM_MARCH NVSTORE_ARM_THUMB ECHOPROBE_PEER
$(foreach name,$(TYPED),$(eval override $(name) := $$(value $(name))))
export $(TYPED)

# A run's builds are its prerequisites, unless make check has built them
# all first (ALREADY_BUILT=yes): its runs then go side by side and build
# nothing.
needs = $(if $(ALREADY_BUILT),,$(1))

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

.PHONY: all
all: device echoprobe host-tool
	@echo
	@echo "Built:"
	@echo "  $(OUT)/armeb/libnvstore.a and $(OUT)/armeb/include/nvstore.h: 32-bit ARM Linux, big-endian, -march=$(ARM_MARCH)"
	@echo "  $(OUT)/armeb/sysroot and $(OUT)/armeb/armeb.specs: a big-endian C runtime (musl, libgcc, the kernel's headers) for static programs:"
	@echo "    $$(tools/device-program-command $(ARM_MARCH))"
	@echo "  $(OUT)/armeb/nvconfig: the configuration tool for the unit, a static big-endian ARM program" \
	    "($$(arm-linux-gnueabi-readelf -h $(OUT)/armeb/nvconfig | grep -q BE8 && echo BE8 || echo BE32), $$(stat -c %s $(OUT)/armeb/nvconfig) bytes)"
	@echo "  $(OUT)/i686/echoprobe: 32-bit x86 Linux, peer $(call cache_value,i686,ECHOPROBE_PEER) port 4001"
	@echo "  $(OUT)/host/nvblock: tool for block images on this workstation"

.PHONY: deps
deps:
	@tools/install-deps

# The device's files: the library, a big-endian C runtime for its -march
# (which programs that use the library on a workstation link, lacking the
# unit's toolchain), and nvconfig linked with that runtime, with its build
# for the big-endian ARMv7 VM (BE8) from the same objects. All is built
# under build/ first; out/armeb is written last.
# The configure is a target of its own: make expands every line of a recipe
# before it runs the first, so the -march the configure chooses can be read
# only by the recipes after it.
.PHONY: device-configure
device-configure: deps
	tools/configure-preset armeb $${NVSTORE_ARM_MARCH:+"-DNVSTORE_ARM_MARCH=$$NVSTORE_ARM_MARCH"} \
	    $${NVSTORE_ARM_THUMB:+"-DNVSTORE_ARM_THUMB=$$NVSTORE_ARM_THUMB"}

.PHONY: device
device: device-configure
	cmake --build --preset armeb -j $(JOBS)
	tools/armeb-runtime $(ARM_MARCH) build/armeb-runtime/$(ARM_MARCH)
	cmake --build --preset armeb -j $(JOBS) --target nvconfig nvconfig_be8
	install -D -m 644 build/armeb/nvstore/libnvstore.a $(OUT)/armeb/libnvstore.a
	install -D -m 644 nvstore/include/nvstore.h $(OUT)/armeb/include/nvstore.h
	tools/armeb-runtime --deliver build/armeb-runtime/$(ARM_MARCH) $(OUT)/armeb
	tools/deliver-run-on-image $(ARM_MARCH) $(OUT)/armeb/bin/run-on-image
	arm-linux-gnueabi-strip -o $(OUT)/armeb/nvconfig build/armeb/nvconfig/nvconfig

.PHONY: echoprobe
echoprobe: deps
	tools/configure-preset i686 $${ECHOPROBE_PEER:+"-DECHOPROBE_PEER=$$ECHOPROBE_PEER"}
	cmake --build --preset i686 -j $(JOBS)
	install -D -m 755 build/i686/echoprobe/echoprobe $(OUT)/i686/echoprobe

.PHONY: host-tool
host-tool: deps
	tools/configure-preset host-tool
	cmake --build --preset host-tool -j $(JOBS)
	install -D -m 755 build/host-tool/nvblock/nvblock $(OUT)/host/nvblock

# The fast tier for the edit loop (CTest label fast): the tests of the
# library, the tools' shared part and both tools, built for this machine
# without sanitizers, whose start in each of the tools' many processes would
# cost most of the time. No cross build, no VM, no fuzzing. make check runs
# the same tests with the sanitizers, among the rest.
.PHONY: test
test: deps
	tools/configure-preset fast
	cmake --build --preset fast -j $(JOBS)
	ctest --preset fast -j $(JOBS)

# Everything is built first, one build at a time; then the runs, which
# build nothing, go side by side.
CHECK_RUNS := check-artifacts fuzz-brief test-host test-kernel-arm test-powercut test-save-race test-arm test-s390x
.PHONY: check
check: all host-tests-build s390x-tests-build fuzz-build arm-programs
	$(MAKE) --no-print-directory -j $(JOBS) --output-sync=target ALREADY_BUILT=yes $(CHECK_RUNS)

.PHONY: check-artifacts
check-artifacts: $(call needs,all)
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

# The CTest tests of this machine. The echo tests run the delivered i686
# client, so it is built first; its build says which server it was built
# for (the tests serve on 127.0.0.1). The tests of the tool on the unit run
# its device build on the simulated unit under qemu.
.PHONY: host-tests-build
host-tests-build: echoprobe device
	cmake --build --preset armeb -j $(JOBS) --target nvconfig_simulated nvconfig_power_cuts
	cpu=$$(tools/qemu-arm-cpu $(ARM_MARCH)) && tools/configure-preset host \
	    -DECHOPROBE_I686_BINARY="$(CURDIR)/$(OUT)/i686/echoprobe" \
	    -DECHOPROBE_I686_PEER=$(call cache_value,i686,ECHOPROBE_PEER) \
	    -DNVCONFIG_ARMEB_TEST_PROGRAM="$(CURDIR)/build/armeb/nvconfig/tests/nvconfig_simulated" \
	    -DNVCONFIG_ARMEB_POWER_CUTS="$(CURDIR)/build/armeb/nvconfig/tests/nvconfig_power_cuts" \
	    -DNVCONFIG_ARMEB_QEMU_CPU="$$cpu"
	cmake --build --preset host -j $(JOBS)

.PHONY: test-host
test-host: $(call needs,host-tests-build)
	ctest --preset host -j $(JOBS)

# The delivered ARM archive itself, under qemu-armeb-static, linked with the
# runtime the device's build makes.
.PHONY: test-arm
test-arm: $(call needs,device)
	nvstore/tests/arm/run $(OUT)/armeb/libnvstore.a $(ARM_MARCH)

# The library on the kernel's own flash drivers in a VM, CASES picks some:
# the delivered archive linked as BE8 on a big-endian ARMv7 kernel built here.
# Then the journaled saves of nvconfig and of a device program, restore and
# recover cut off by killing that VM, on flash and a journal disk that
# outlive it, at chosen system calls; and the two programs saving side by side.
.PHONY: test-kernel
test-kernel: test-kernel-arm test-powercut test-save-race

# The VM's programs, and its kernel built once before the VMs that boot it
# (under make -j too).
ARM_PROGRAMS := build/kernel-test/arm-programs
.PHONY: arm-programs
arm-programs: device host-tool
	nvstore/tests/kernel/build-arm-programs $(OUT)/armeb $(ARM_PROGRAMS) build/armeb/nvconfig/nvconfig_be8
	nvstore/tests/kernel/build-arm-kernel >/dev/null

.PHONY: test-kernel-arm
test-kernel-arm: $(call needs,arm-programs)
	nvstore/tests/kernel/run arm $(ARM_PROGRAMS) $(OUT)/host/nvblock "$$CASES"

.PHONY: test-powercut
test-powercut: $(call needs,arm-programs)
	nvstore/tests/kernel/powercut arm $(ARM_PROGRAMS) $(OUT)/host/nvblock cuts

# nvconfig set and a device program, RACE_SAVES saves each, side by side.
RACE_SAVES := 200
.PHONY: test-save-race
test-save-race: $(call needs,arm-programs)
	nvstore/tests/kernel/powercut arm $(ARM_PROGRAMS) $(OUT)/host/nvblock race $(RACE_SAVES)

# Outside make check: every call of each save and of recover cut, CUTS
# (10) cuts of each save at a random time, and the cuts of a save without
# a journal.
.PHONY: powercut
powercut: arm-programs
	@[[ $$CUTS =~ ^[0-9]+$$ ]] || { printf 'make powercut: CUTS must be a number, not %s\n' "$$CUTS"; exit 2; }
	nvstore/tests/kernel/powercut arm $(ARM_PROGRAMS) $(OUT)/host/nvblock cuts all
	nvstore/tests/kernel/powercut arm $(ARM_PROGRAMS) $(OUT)/host/nvblock random "$$CUTS"
	nvstore/tests/kernel/powercut arm $(ARM_PROGRAMS) $(OUT)/host/nvblock unjournaled

# What a journal adds to nvconfig's save and to config_write, and recover's
# time at boot, in the VM.
.PHONY: powercut-bench
powercut-bench: arm-programs
	nvstore/tests/kernel/powercut arm $(ARM_PROGRAMS) $(OUT)/host/nvblock bench

.PHONY: s390x-tests-build
s390x-tests-build: deps
	tools/configure-preset s390x
	cmake --build --preset s390x -j $(JOBS)

.PHONY: test-s390x
test-s390x: $(call needs,s390x-tests-build)
	ctest --preset s390x -j $(JOBS)

# The record operations and the checksum (Google Benchmark), then what
# users of the tools wait for: nvblock check on 1,000 images, nvconfig's
# show and set on the simulated unit under qemu-armeb-static, and what a
# journal adds to the library's config_write there.
.PHONY: bench
bench: deps host-tool device
	tools/configure-preset bench
	cmake --build --preset bench -j $(JOBS)
	build/bench/nvstore/bench/nvstore_bench
	cmake --build --preset armeb -j $(JOBS) --target nvconfig_simulated
	cpu=$$(tools/qemu-arm-cpu $(ARM_MARCH)) && \
	    tools/tool-bench $(OUT)/host/nvblock build/armeb/nvconfig/tests/nvconfig_simulated "$$cpu"
	nvstore/tests/arm/run $(OUT)/armeb/libnvstore.a $(ARM_MARCH) --bench

# The echo client against a bare recv/send loop and socat, on loopback;
# ECHO_BENCH_ROUNDS=9 for steadier figures on a busy machine.
.PHONY: echo-bench
echo-bench: echoprobe
	tools/configure-preset echo-bench
	cmake --build --preset echo-bench -j $(JOBS)
	tools/echo-throughput --peer build/echo-bench/echoprobe/bench/echo_peer --rounds $(or $(ECHO_BENCH_ROUNDS),3) \
	    --yardstick build/echo-bench/echoprobe/bench/bare_echo --native build/echo-bench/echoprobe/echoprobe \
	    $(OUT)/i686/echoprobe "socat TCP:127.0.0.1:4001 PIPE"

# Both targets for FUZZ_SECONDS each (at once with make -j). New inputs go
# to their corpora; a crash is saved as build/fuzz/crash-* (records) or
# build/fuzz/settings-crash-* (settings lines).
.PHONY: fuzz
fuzz: fuzz-records fuzz-settings

.PHONY: fuzz-build
fuzz-build: deps
	tools/configure-preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	rm -rf $(SETTINGS_FUZZ_SEEDS)
	mkdir -p $(SETTINGS_FUZZ_SEEDS) $(BLOCK_FUZZ_CORPUS) $(SETTINGS_FUZZ_CORPUS)
	build/fuzz/toolkit/text/fuzz/settings_fuzz_seeds $(SETTINGS_FUZZ_SEEDS) $(BLOCK_FUZZ_SEEDS)

.PHONY: fuzz-records
fuzz-records: $(call needs,fuzz-build)
	build/fuzz/nvstore/fuzz/block_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	    -artifact_prefix=build/fuzz/ -print_final_stats=1 $(BLOCK_FUZZ_CORPUS) $(BLOCK_FUZZ_SEEDS)

.PHONY: fuzz-settings
fuzz-settings: $(call needs,fuzz-build)
	build/fuzz/toolkit/text/fuzz/settings_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 $(SETTINGS_FUZZ_OPTIONS) \
	    -artifact_prefix=build/fuzz/settings- -print_final_stats=1 $(SETTINGS_FUZZ_CORPUS) $(SETTINGS_FUZZ_SEEDS)

# Both targets at once, FUZZ_BRIEF_SECONDS each, built once before them.
FUZZ_BRIEF_SECONDS ?= 15
.PHONY: fuzz-brief
fuzz-brief: $(call needs,fuzz-build)
	$(MAKE) --no-print-directory -j 2 fuzz-records fuzz-settings FUZZ_SECONDS=$(FUZZ_BRIEF_SECONDS) ALREADY_BUILT=yes

# Line coverage of the library and of the tools' shared part by everything
# in both corpora and their seeds.
.PHONY: fuzz-coverage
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
.PHONY: install
install: device host-tool
	cmake --install build/armeb --prefix "$$PREFIX/armeb/sysroot/usr"
	tools/install-sdk "$$PREFIX" $(ARM_MARCH)
	$(call install_unit_files,"$$DESTDIR$$PREFIX/armeb/sysroot")
	cmake --install build/host-tool --prefix "$$PREFIX"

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
	tools/install-journal-files $(1) "$$SYSTEMD_UNIT_DIR" build/host-tool/boot/journal_drop_in

# What the unit's root file system needs for nvconfig, under DESTDIR: the
# program, its configuration, their manual pages and the boot files that
# run recover.
.PHONY: install-unit
install-unit: device host-tool
	@[ -n "$$DESTDIR" ] || \
	    { echo "make install-unit: DESTDIR=DIR names the unit's root file system; this machine's / is not one"; exit 2; }
	$(call install_unit_files,"$$DESTDIR")

.PHONY: clean
clean:
	rm -rf build $(OUT)
