#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs the whole test suite; then runs the
# unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer, and the daemon's threaded
# code and the stand-ins under ThreadSanitizer. Extra arguments go to the first ctest run
# (e.g. -LE vm).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

echo "== build and test =="
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --output-on-failure "$@"

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer =="
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZQ_SANITIZE=ON -DZQ_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L unit -j"$jobs" --output-on-failure

echo "== daemon and stand-ins under ThreadSanitizer =="
# The integration tests of this pass run the instrumented zqcamd against the normal build's board
# programs: an instrumented virtual board renders too slowly for the camera's frame waits.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZQ_TSAN=ON -DZQ_BENCH=OFF \
  -DZQ_BOARD_TOOLS_DIR="$PWD/build" \
  -DZQ_SUBDIRS="foundation;config;metadata;coprocessor;acquisition;calibration;protocol;payload;sim;app" >/dev/null
cmake --build build-tsan -j"$jobs"
export TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/scripts/tsan.supp"
ctest --test-dir build-tsan -L unit -j"$jobs" --output-on-failure
echo "== the instrumented daemon on the virtual board =="
# The long pulse-train cases (about three minutes each when instrumented) are left to a hand run of
# this line without -E, to keep CI within its time.
ZQ_TEST_TIME_SCALE=4 ctest --test-dir build-tsan -R '^(CameraOnBoard\.|CommandsOnBoard\.ARepeated)' \
  -E 'PulsesBackToBack|PulsesFiftyToAHundred' -j1 --output-on-failure
