#!/usr/bin/env bash
# Builds trigirq with Kbuild on this machine, outside the source tree, and
# fails on any compiler warning.
#   build-host.sh module OUT_DIR   the module against the installed 6.1 headers
#   build-host.sh api49  OUT_DIR   compile-only: the 4.9 branches of the guards,
#                                  forced on against the same headers
# KDIR overrides the kernel tree.
set -euo pipefail

what=${1:?module or api49}
out=${2:?output directory}
src=$(cd "$(dirname "$0")/.." && pwd)
kdir=${KDIR:-$(ls -d /usr/src/linux-headers-6.1.*-amd64 2>/dev/null | sort -V | tail -1)}
if [ -z "$kdir" ] || [ ! -e "$kdir/Makefile" ]; then
  echo "no 6.1 kernel headers found: install linux-headers-amd64 (deps/trigirq.txt) or set KDIR" >&2
  exit 1
fi

rm -rf "$out"
mkdir -p "$out"
cp "$src/trigirq.c" "$src/Kbuild" "$out/"
echo "building against $kdir"

case $what in
  module)
    make -C "$kdir" M="$out" modules 2>&1 | tee "$out/build.log"
    ko="$out/trigirq.ko"
    [ -f "$ko" ] || { echo "no trigirq.ko" >&2; exit 1; }
    license=$(modinfo -F license "$ko")
    alias=$(modinfo -F alias "$ko")
    [ "$license" = GPL ] || { echo "module licence is '$license', not GPL" >&2; exit 1; }
    case $alias in
      *Ctrigirq*) ;;
      *) echo "module does not match compatible \"trigirq\" (alias: $alias)" >&2; exit 1 ;;
    esac
    echo "trigirq.ko: licence $license, alias $alias"
    ;;
  api49)
    make -C "$kdir" M="$out" trigirq.o \
      KCFLAGS="-DTRIGIRQ_FORCE_4_9_API -include $src/tests/compat-4.9-decls.h" 2>&1 | tee "$out/build.log"
    [ -f "$out/trigirq.o" ] || { echo "no trigirq.o" >&2; exit 1; }
    # the object must call the 4.9 helpers, not their successors
    syms=$(nm "$out/trigirq.o")
    if ! grep -q ' U tasklet_init$' <<<"$syms" || grep -qE ' U (tasklet_setup|dev_err_probe)$' <<<"$syms"; then
      echo "the 4.9 branches were not the ones compiled" >&2; exit 1
    fi
    ;;
  *) echo "unknown build '$what'" >&2; exit 1 ;;
esac

if grep -q 'warning:' "$out/build.log"; then
  echo "compiler warnings" >&2
  exit 1
fi
echo "built without warnings"
