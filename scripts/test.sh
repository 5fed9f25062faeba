#!/usr/bin/env bash
# Runs every test from a fresh machine: installs what is missing, builds the
# native tree and runs its tests, then the sanitizer builds of the unit
# tests, then (where set up) the aarch64 suite under qemu.
set -euo pipefail
cd "$(dirname "$0")/.."
TERNIX_AARCH64=${TERNIX_AARCH64:-1} scripts/setup.sh
jobs=$(nproc)
status=0

echo "== native build and tests"
scripts/build.sh build -DTERNIX_WERROR=ON
(cd build && ctest --output-on-failure -j"$jobs" --timeout 300) || status=1

for san in thread address; do
  echo "== unit tests under the $san sanitizer"
  scripts/build.sh "build-$san" -DTERNIX_WERROR=ON -DTERNIX_SANITIZE=$san -DTERNIX_BUILD_BENCH=OFF
  (cd "build-$san" && ctest --output-on-failure -j"$jobs" -L unit --timeout 300) || status=1
done

if [ -x scripts/aarch64.sh ] && [ "${TERNIX_AARCH64:-1}" = 1 ]; then
  echo "== aarch64 build and tests under qemu"
  scripts/aarch64.sh || status=1
fi
exit $status
