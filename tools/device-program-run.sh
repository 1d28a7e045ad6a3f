# shellcheck shell=bash
# Sourced by the checks that build device programs (bash). Both functions
# need fail MESSAGE; HOW names how the program was built, for messages.
#
# static_device_program PROGRAM HOW: fails unless PROGRAM is a static
# big-endian ARM program, as the unit runs one.
static_device_program() {
  local header
  header=$(arm-linux-gnueabi-readelf -h -l "$1") || fail "$2: readelf cannot read $1"
  if ! grep -q 'big endian' <<<"$header" || ! grep -q 'Machine: *ARM' <<<"$header" ||
      ! grep -q 'Type: *EXEC' <<<"$header" || grep -q 'INTERP' <<<"$header"; then
    fail "$2 did not make a static big-endian ARM program"
  fi
}

# run_device_program PROGRAM HOW: runs a device program built on this
# workstation as a device team runs one here. For now under
# qemu-armeb-static alone (-cpu $cpu, which the caller sets), where the
# partition is missing: the program starts and reaches its open of
# /dev/mtd5. The run against an image file is to take this step's place.
run_device_program() {
  local program=$1 how=$2 output status=0
  : "${cpu:?run_device_program needs cpu, the qemu processor to run the program on}"
  static_device_program "$program" "$how"
  output=$(qemu-armeb-static -cpu "$cpu" "$program") || status=$?
  if [ "$status" -ne 1 ] || [ "$output" != "Open node [/dev/mtd5] fail [2] !" ]; then
    fail "the program $how made printed '$output', status $status"
  fi
}
