#!/usr/bin/env bash
# The camera's main job on the virtual board: installs what the build needs, builds the camera
# daemon, the system command server and the virtual board, then runs `zqsim run`: a fresh board
# root, the camera in external-signal mode, the co-processor's trigger input pulsed N times, every
# band TIFF checked against the frame the board rendered. Exit status 0 only when all passed.
#   scripts/run-camera.sh [--root DIR] [--captures N] [--interval S] [--bands LIST] [--seed N] [--force]
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  -h|--help) sed -n '2,6p' "$0"; exit 0 ;;
esac

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target zqcamd vtxsysd zqsim

exec build/sim/zqsim/zqsim run "$@"
