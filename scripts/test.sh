#!/usr/bin/env bash
# Runs every test from a fresh machine: installs what is missing, builds the
# native tree and runs its tests, then the sanitizer builds of the unit
# tests (ThreadSanitizer; AddressSanitizer with UBSan), then the aarch64
# suite under qemu-user (TERNIX_AARCH64=0 leaves it out).
set -euo pipefail
cd "$(dirname "$0")/.."
export TERNIX_AARCH64=${TERNIX_AARCH64:-1}
scripts/setup.sh
jobs=$(nproc)
status=0
passed=0
failed=0
start=$(date +%s)

# Tests never talk to a collector the user may have running.
# Nor store into the user's database.
TERNIX_RUNTIME_DIR=$(mktemp -d -t ternix-test-run.XXXXXX)
XDG_DATA_HOME=$(mktemp -d -t ternix-test-data.XXXXXX)
export TERNIX_RUNTIME_DIR XDG_DATA_HOME
trap 'rm -rf "$TERNIX_RUNTIME_DIR" "$XDG_DATA_HOME"' EXIT

# run_ctest LOG DIR [ctest options...]: runs one suite and adds its counts.
run_ctest() {
  local log=$1 dir=$2; shift 2
  (cd "$dir" && ctest --output-on-failure "$@") 2>&1 | tee "$log" || status=1
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
  if [ -n "$line" ]; then
    local f t
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + t - f)); failed=$((failed + f))
  else
    echo "test.sh: no test summary from $dir" >&2
    status=1
  fi
}

echo "== native build and tests"
scripts/build.sh build -DTERNIX_WERROR=ON
run_ctest build.test.log build -j"$jobs" --timeout 300

# On CI (a fresh machine, as root): the .deb installs with apt-get and works
# from another directory.
if [ "${CI:-}" = true ] && [ "$(id -u)" = 0 ]; then
  echo "== Debian package"
  if scripts/package_check.sh build; then passed=$((passed + 1)); else failed=$((failed + 1)); status=1; fi
fi

for san in thread address; do
  echo "== unit tests under the $san sanitizer"
  if scripts/build.sh "build-$san" -DTERNIX_WERROR=ON -DTERNIX_SANITIZE=$san -DTERNIX_BUILD_BENCH=OFF; then
    run_ctest "build-$san.test.log" "build-$san" -j"$jobs" -L unit --timeout 300
  else
    status=1
  fi
done

if [ "$TERNIX_AARCH64" = 1 ] && [ -x scripts/aarch64.sh ]; then
  echo "== aarch64 build and tests under qemu"
  if scripts/aarch64.sh build-aarch64 > >(tee build-aarch64.run.log) 2>&1; then :; else status=1; fi
  wait
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' build-aarch64.run.log | tail -1 || true)
  if [ -n "$line" ]; then
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + t - f)); failed=$((failed + f))
  else
    status=1
  fi
fi

echo "== all suites done in $(( $(date +%s) - start )) s"
[ $status = 0 ] || [ $failed -gt 0 ] || failed=1  # a build that broke counts as a failure
echo "$passed passed, $failed failed"
exit $status
