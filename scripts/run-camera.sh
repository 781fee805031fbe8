#!/usr/bin/env bash
# The camera's main job on the virtual board: builds what is needed, lays out a fresh board root
# (zqsim init), starts the virtual board (zqsim board), the system command server and the camera
# daemon, lets the camera run, stops everything and reports what was checked. Exit status 0 only
# when every check passed.
#   scripts/run-camera.sh [--root DIR] [--seconds N] [--keep]
set -euo pipefail
cd "$(dirname "$0")/.."
root=""
seconds=5
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,6p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target zqcamd vtxsysd zqsim

if [ -z "$root" ]; then
  root=$(mktemp -d /tmp/zqcam-root-XXXXXX)
fi
build/sim/zqsim/zqsim init "$root"   # refuses a non-empty folder
root=$(cd "$root" && pwd)
# Forget the factory bands, so that the run shows the camera reading them from the sensors.
sqlite3 "$root/opt/vtx/config/config.db" "update config set value='0' where item like 'Cmos_Band';"
export ZQCAM_ROOT=$root
echo "virtual board root: $root"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

build/sim/zqsim/zqsim board "$root" > "$root/board.log" 2>&1 &
pids+=($!)
build/sim/vtxsysd/vtxsysd > "$root/vtxsysd.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$root/dev/fpga" ] && break; sleep 0.1; done
build/app/zqcamd > >(tee "$root/zqcamd.log") 2>&1 &
campid=$!
pids+=($campid)

echo "camera running for ${seconds}s ..."
sleep "$seconds"
cleanup
pids=()
trap - EXIT
echo

status=0
check() { # description, command...
  local what=$1; shift
  if "$@" >/dev/null 2>&1; then echo "  ok    $what"; else echo "  FAIL  $what"; status=1; fi
}
log1="$root/run/media/mmcblk0p1/log1.txt"
echo "checks:"
check "banner on the terminal" grep -q "ZQ350V2 series multispectral camera Log" "$root/zqcamd.log"
check "banner in log1.txt on the virtual SD card" grep -q "ZQ350V2 series multispectral camera Log" "$log1"
check "memory pool built" grep -q "memp_init end. totle size 689MB" "$root/zqcamd.log"
check "trigger-mode thread started" grep -q "@new thread startup TriModeThread" "$log1"
IFS=, read -r -a fitted < <(sed -n 's/^bands=//p' "$root/run/board/sensors.conf" | sed 's/hp//g')
for n in 1 2 3 4 5 6; do
  check "band of sensor $n (${fitted[$((n-1))]} nm) read from the virtual FPGA into config.db" \
    test "$(sqlite3 "$root/opt/vtx/config/config.db" "select value from config where item='Cmos${n}Band';")" = "${fitted[$((n-1))]}"
done
check "daemon stopped" bash -c "! kill -0 $campid"
echo
if [ "$keep" -eq 1 ] || [ "$status" -ne 0 ]; then
  echo "virtual SD card (log files): $root/run/media/mmcblk0p1/"
else
  rm -rf "$root"
  echo "root removed (--keep keeps it)"
fi
exit $status
