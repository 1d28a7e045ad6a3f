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

# run_device_program PROGRAM HOW: runs the example device program built on
# this workstation as a device team runs one here, with run-on-image
# ($run_on_image, which the caller sets, as $nvblock for the image tool):
# twice on a new block image, each run saving the block. The image then
# holds boot_count 2 and is still one block.
run_device_program() {
  local program=$1 how=$2 dir image run output status count size
  : "${run_on_image:?run_device_program needs run_on_image, the command that runs a program on an image}"
  : "${nvblock:?run_device_program needs nvblock, the image tool}"
  static_device_program "$program" "$how"
  dir=$(mktemp -d "${TMPDIR:-/tmp}/device-program.XXXXXX") || fail "$how: no directory for the image"
  image=$dir/unit.bin
  "$nvblock" new "$image" >/dev/null || fail "$how: $nvblock new cannot make an image"
  for run in 1 2; do
    status=0
    output=$("$run_on_image" "$image" "$program" 2>&1) || status=$?
    if [ "$status" -ne 0 ] || [ -n "$output" ]; then
      fail "the program $how made printed '$output', status $status, on its run $run with $run_on_image"
    fi
  done
  count=$("$nvblock" get "$image" boot_count) || fail "$how: $nvblock cannot read boot_count from the image"
  [ "$count" = 2 ] || fail "the program $how made left boot_count $count after two runs, not 2"
  size=$(stat -c %s "$image") || fail "$how: stat cannot read the image's size"
  [ "$size" = 8192 ] || fail "the program $how made left an image of $size bytes, not 8192"
  rm -rf "$dir"
}
