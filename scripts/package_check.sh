#!/usr/bin/env bash
# Builds the .deb from a native build tree, installs it with apt-get as a
# fresh machine would, runs the leak demo through the installed ternix from
# another directory, then removes the package again (only what this script
# installed). Needs root; prints "PASS: package" or the reason it failed.
#   scripts/package_check.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d -t ternix-package.XXXXXX)
installed=0
cleanup() {
  if [ $installed = 1 ]; then DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq ternix >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: package: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || fail "needs root to install the package"
if dpkg-query -W -f='${Status}' ternix 2>/dev/null | grep -q 'install ok installed'; then
  fail "a ternix package is installed already; not touching it"
fi
(cd "$build" && cpack -G DEB -B "$work/deb") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/deb/ternix_*.deb)
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install failed"; }
installed=1
cd /
export TERNIX_RUNTIME_DIR=$work/run HOME=$work/home
mkdir -p "$HOME"
status=0
ternix run --corvel --report-at-exit -- /usr/lib/ternix/demo/corvel_leak_demo >"$work/run.out" 2>&1 || status=$?
[ $status = 0 ] || { cat "$work/run.out"; fail "the leak demo ended with $status"; }
grep -qF "dispatching heap events to /usr/lib/ternix/libcorvel.so" "$work/run.out" || { cat "$work/run.out"; fail "corvel not loaded from the package"; }
grep -qF "leak_one_mebibyte" "$work/run.out" || { cat "$work/run.out"; fail "no leak site in the report"; }
echo "PASS: package ($(basename "$deb"), $(dpkg-deb -f "$deb" Depends))"
