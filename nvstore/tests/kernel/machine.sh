# What the VM harnesses (run, powercut) share, sourced by them: the machine,
# its guest's root and initramfs. Expects `here` (this directory) and `name`
# (for messages) to be set.

# A system tool by its usual place, whatever PATH holds.
system_tool() {
  local d
  for d in /usr/sbin /sbin /usr/bin /bin; do
    [ -x "$d/$1" ] && { echo "$d/$1"; return 0; }
  done
  echo "$name: $1 not found (is kmod installed?)" >&2
  return 1
}

# Sets what is particular to MACHINE: kernel (its directory), release,
# byte_order, boot_modules (what the guest loads for its disk), console,
# ram_base (where its RAM starts), disk_device, qemu (the command without
# memory, disk, console or kernel command line; no default devices, such as
# a network card; -M and its options come last, so that more can follow) and guest (runs a guest program on the host).
machine_setup() {
  case $1 in
    arm)
      kernel=$("$here/build-arm-kernel")
      byte_order=big
      boot_modules= # virtio-mmio and the disk driver are built in
      console=ttyAMA0
      ram_base=$((0x40000000))
      disk_device=virtio-blk-device
      qemu=(qemu-system-arm -nodefaults -cpu cortex-a15 -kernel "$kernel/boot-image" -M virt)
      guest() { qemu-armeb-static -cpu cortex-a15 "$@"; }
      ;;
    *) echo "$name: no machine $1 (arm)" >&2; exit 2 ;;
  esac
  release=$(cat "$kernel/release")
}

# One file per module: the module files to load in order, the module last.
module_list() {
  local module paths modprobe
  modprobe=$(system_tool modprobe)
  for module in "$@"; do
    paths=$("$modprobe" -d "$kernel/modules" -S "$release" --show-depends "$module" | sed -n "s|^insmod $kernel/modules||p" | cut -d' ' -f1)
    [ -n "$paths" ] || { echo "$name: $module is not a module of this kernel" >&2; return 1; }
    echo "$paths"
  done | awk '!seen[$0]++'
}

# Makes ROOT/modules/MODULE for each MODULE (and "boot" for boot_modules),
# copies the modules they list into ROOT, and packs ROOT into INITRAMFS.
pack_root() {
  local root=$1 initramfs=$2 module path
  shift 2
  mkdir -p "$root/modules"
  for module in "$@"; do module_list "$module" > "$root/modules/$module"; done
  [ -z "$boot_modules" ] || module_list $boot_modules > "$root/modules/boot"
  for path in $(cat "$root"/modules/*); do
    mkdir -p "$root$(dirname "$path")"
    case $path in
      *.xz) xz -dc "$kernel/modules$path" > "$root${path%.xz}" ;;
      *.zst) zstd -qdc "$kernel/modules$path" > "$root${path%.zst}" ;;
      *) cp "$kernel/modules$path" "$root$path" ;;
    esac
  done
  sed -i 's/\.\(xz\|zst\)$//' "$root"/modules/*
  (cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$initramfs"
}
