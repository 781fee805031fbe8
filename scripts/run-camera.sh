#!/usr/bin/env bash
# The camera's main job on the virtual board: installs what the build needs, builds the camera
# daemon, the system command server and the virtual board, then runs `zqsim run --flight`: a fresh
# board root, the camera in overlap mode on the simulated aircraft flying the built-in survey
# (about four minutes), every picture checked against the frames the board rendered and the
# flown truth. Exit status 0 only when all passed.
#   scripts/run-camera.sh [MISSION] [--aircraft TYPE] [--overlap PERCENT] [--root DIR] [--force]
#   scripts/run-camera.sh --ground [--captures N] [--interval S] [--root DIR] ...
#     the ground scenario: external-signal mode, the co-processor's trigger input pulsed N times
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
esac

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target zqcamd vtxsysd zqsim

if [ "${1:-}" = "--ground" ]; then
  shift
  exec build/sim/zqsim/zqsim run "$@"
fi
exec build/sim/zqsim/zqsim run --flight "$@"
