#!/usr/bin/env bash
# Boots Debian's 32-bit ARM kernel (armmp) under qemu-system-arm -M virt with a
# device tree that wires trigirq to a test GPIO bank, and runs the user-space
# test in a busybox initramfs: once with the full board, once with a board
# that has only three trigger lines.
#
#   run-vm-test.sh [WORK_DIR]
#
# Installs what it needs (apt), and keeps the armhf kernel, headers, kbuild
# tools and busybox in $ZQCAM_VM_CACHE (default ~/.cache/zqcam-vm) so that
# later runs only build and boot. Delete that folder to fetch anew.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
DRIVER=$(cd "$HERE/../.." && pwd)
WORK=${1:-$(mktemp -d /tmp/trigirq-vm.XXXXXX)}
CACHE=${ZQCAM_VM_CACHE:-$HOME/.cache/zqcam-vm}
BOOT_TIMEOUT=${ZQCAM_VM_BOOT_TIMEOUT:-300}
QEMU_MACHINE=(-M virt,highmem=off -cpu cortex-a15 -smp 1 -m 256 -nic none -icount shift=3,sleep=off)
CROSS=arm-linux-gnueabihf-

log() { echo "[trigirq-vm] $*"; }

# ---- packages on the build machine ----
HOST_PACKAGES=(qemu-system-arm qemu-user-static device-tree-compiler
               crossbuild-essential-armhf cpio gzip make)

install_packages() {
  local missing=() p
  for p in "${HOST_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  local need_update=0
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    log "adding the armhf architecture to dpkg"
    dpkg --add-architecture armhf
    need_update=1
  fi
  [ ${#missing[@]} -gt 0 ] && need_update=1
  # armhf package lists are needed only when the cache is not filled yet
  if [ ! -e "$CACHE/ready" ] && ! apt-cache show linux-image-armmp:armhf >/dev/null 2>&1; then
    need_update=1
  fi
  if [ $need_update = 1 ]; then
    log "apt-get update"
    apt-get -o DPkg::Lock::Timeout=600 update -qq
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# ---- armhf kernel, headers, kbuild tools and busybox, cached ----
# Debian's armhf kbuild tools run through qemu-arm-static: fixdep and
# modpost know the target architecture (the amd64 modpost rejects ARM).
wrap_arm_tools() {
  local scripts=$1 f elves
  mapfile -t elves < <(find "$scripts" -type f -perm -u+x -exec sh -c \
      'head -c 20 "$1" | od -An -tx1 | tr -d " \n" | grep -q "^7f454c46010101.*2800$"' _ {} \; -print)
  for f in "${elves[@]}"; do
    mv "$f" "$f.arm"
    arm_wrapper "${f##*/}.arm" >"$f"
    chmod +x "$f"
  done
  # Debian's modpost picks a helper by ELF class with an exec that qemu-user
  # cannot follow: go straight to the 32-bit little-endian one.
  arm_wrapper modpost.real-lsb-32.arm >"$scripts/mod/modpost"
}

arm_wrapper() {
  printf '#!/bin/sh\nexec qemu-arm-static -L /usr/arm-linux-gnueabihf "$(dirname "$0")/%s" "$@"\n' "$1"
}

fill_cache() {
  [ -e "$CACHE/ready" ] && return 0
  local image abi ver dl root
  image=$(apt-cache depends linux-image-armmp:armhf | sed -n 's/.*Depends: \(linux-image-[^ ]*-armmp\).*/\1/p' | head -1)
  [ -n "$image" ] || { log "cannot resolve linux-image-armmp:armhf"; exit 1; }
  abi=${image#linux-image-}; abi=${abi%-armmp}
  ver=$(apt-cache show "$image:armhf" | sed -n 's/^Version: //p' | head -1)
  log "fetching $image ($ver), headers, kbuild and busybox for armhf"
  rm -rf "$CACHE.tmp"
  dl="$CACHE.tmp/deb"; root="$CACHE.tmp/root"
  mkdir -p "$dl" "$root"
  chmod 777 "$dl"   # apt-get download drops privileges to _apt where it can
  (cd "$dl" && apt-get download -q "$image:armhf" "linux-headers-$abi-armmp:armhf" \
      "linux-headers-$abi-common=$ver" "linux-kbuild-6.1:armhf=$ver" busybox-static:armhf >/dev/null)
  for f in "$dl"/*.deb; do dpkg-deb -x "$f" "$root"; done
  # the flavour's Makefile includes the common tree by absolute path
  echo "include $CACHE/root/usr/src/linux-headers-$abi-common/Makefile" \
    >"$root/usr/src/linux-headers-$abi-armmp/Makefile"
  wrap_arm_tools "$root/usr/lib/linux-kbuild-6.1/scripts"
  rm -rf "$dl" "$CACHE"
  mv "$CACHE.tmp" "$CACHE"
  ln -s "root/boot/vmlinuz-$abi-armmp" "$CACHE/vmlinuz"
  ln -s "root/usr/src/linux-headers-$abi-armmp" "$CACHE/kdir"
  echo "$image $ver" >"$CACHE/ready"
}

# ---- build ----
build_modules() {
  local m
  rm -rf "$WORK/kmod"
  mkdir -p "$WORK/kmod/trigirq" "$WORK/kmod/testgpio"
  cp "$DRIVER/trigirq.c" "$DRIVER/Kbuild" "$WORK/kmod/trigirq/"
  cp "$HERE/testgpio/trigirq_testgpio.c" "$HERE/testgpio/Kbuild" "$WORK/kmod/testgpio/"
  for m in trigirq testgpio; do
    make -s -C "$CACHE/kdir/" M="$WORK/kmod/$m" ARCH=arm CROSS_COMPILE=$CROSS -j2 modules \
      >"$WORK/kmod/$m.log" 2>&1 || { cat "$WORK/kmod/$m.log"; exit 1; }
    if grep -q 'warning:' "$WORK/kmod/$m.log"; then
      cat "$WORK/kmod/$m.log"; log "warnings building $m for armhf"; exit 1
    fi
  done
}

build_initramfs() {
  local ir="$WORK/initramfs" a
  rm -rf "$ir"
  mkdir -p "$ir"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,lib/modules}
  cp "$CACHE/root/bin/busybox" "$ir/bin/busybox"
  # applet links, but never one for busybox itself
  for a in $(qemu-arm-static "$ir/bin/busybox" --list-full); do
    [ "$a" = bin/busybox ] || ln -sf /bin/busybox "$ir/$a"
  done
  ${CROSS}gcc -static -O2 -pthread -Wall -Wextra -Werror -o "$ir/bin/trigirq_test" "$HERE/trigirq_test.c"
  cp "$WORK/kmod/trigirq/trigirq.ko" "$WORK/kmod/testgpio/trigirq_testgpio.ko" "$ir/lib/modules/"
  install -m 755 "$HERE/init" "$ir/init"
  (cd "$ir" && find . | cpio -o -H newc --quiet | gzip -1) >"$WORK/initramfs.cpio.gz"
}

build_dtbs() {
  local d="$WORK/dt"
  mkdir -p "$d"
  qemu-system-arm "${QEMU_MACHINE[@]}" -machine dumpdtb="$d/virt.dtb" -display none >/dev/null 2>&1
  dtc -q -I dtb -O dts -o "$d/virt.dts" "$d/virt.dtb"
  cat "$d/virt.dts" "$HERE/trigirq-nodes.dtsi" >"$d/four.dts"
  cat "$d/four.dts" "$HERE/three-children.dtsi" >"$d/three.dts"
  dtc -q -I dts -O dtb -o "$d/four.dtb" "$d/four.dts"
  dtc -q -I dts -O dtb -o "$d/three.dtb" "$d/three.dts"
}

# ---- boot ----
boot() {
  local scenario=$1 dtb=$2 out="$WORK/console-$1.log" start rc=0
  log "booting scenario '$scenario'"
  start=$(date +%s)
  timeout "$BOOT_TIMEOUT" qemu-system-arm "${QEMU_MACHINE[@]}" \
    -display none -monitor none -serial stdio -no-reboot \
    -kernel "$CACHE/vmlinuz" -initrd "$WORK/initramfs.cpio.gz" -dtb "$dtb" \
    -append "console=ttyAMA0 panic=-1 loglevel=4 trigirq_test=$scenario" \
    </dev/null >"$out" 2>&1 || rc=$?
  # the user-space test's own report
  sed -n '/== trigirq test/,/TRIGIRQ-TEST/p' "$out" | tr -d '\r'
  log "scenario '$scenario' took $(( $(date +%s) - start )) s"
  if ! grep -q "TRIGIRQ-TEST $scenario: PASS" "$out"; then
    [ $rc = 124 ] && log "timed out after $BOOT_TIMEOUT s"
    log "scenario '$scenario' failed; console:"; tr -d '\r' <"$out" | tail -80
    return 1
  fi
}

main() {
  local t0=$(date +%s) failed=0
  mkdir -p "$WORK"
  install_packages
  fill_cache
  log "kernel: $(cat "$CACHE/ready")"
  build_modules
  build_initramfs
  build_dtbs
  log "set-up took $(( $(date +%s) - t0 )) s"
  boot main "$WORK/dt/four.dtb" || failed=1
  boot three "$WORK/dt/three.dtb" || failed=1
  log "total $(( $(date +%s) - t0 )) s"
  [ $failed = 0 ] && log "all scenarios passed" || log "FAILED"
  return $failed
}

main
