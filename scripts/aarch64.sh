#!/usr/bin/env bash
# Cross-builds the whole project for aarch64 and runs its tests under
# qemu-user: scripts/aarch64.sh [BUILD_DIR] [cmake options...]
# (default build-aarch64). Needs scripts/setup.sh with TERNIX_AARCH64=1.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-aarch64}; [ $# -gt 0 ] && shift
jobs=$(nproc)
start=$(date +%s)

if [ "$(cat /proc/sys/fs/binfmt_misc/qemu-aarch64 2>/dev/null | head -1)" != enabled ]; then
  echo "aarch64: qemu-aarch64 is not registered with binfmt_misc: tests whose programs" \
       "start other aarch64 programs will fail (run scripts/setup.sh as root with TERNIX_AARCH64=1)" >&2
fi

echo "aarch64: configuring $dir"
# The native build, when there is one, is what the report forms are compared with.
native=""
[ -x build/tools/ternix/ternix ] && native="$PWD/build"
scripts/build.sh "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
  -DTERNIX_WERROR=ON -DTERNIX_BUILD_BENCH=OFF -DTERNIX_NATIVE_BUILD_DIR="$native" "$@"
built=$(date +%s)
echo "aarch64: built in $((built - start)) s; running the tests under qemu"

# Emulation is several times slower than native: generous per-test timeout.
# The crash tests would leave qemu core files (qemu_*.core) in the tree.
ulimit -c 0
status=0
(cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 900) || status=1
echo "aarch64: tests took $(( $(date +%s) - built )) s (whole run $(( $(date +%s) - start )) s)"
exit $status
