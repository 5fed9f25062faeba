#!/usr/bin/env bash
# Install and package checks, run by CTest from the build tree:
#   install_test.sh moved    BUILD   install into a prefix, move it, run the demos through it
#   install_test.sh deb      BUILD   build the .deb with CPack, check its files and dependencies
#   install_test.sh mismatch BUILD   a plug-in of another version is refused with its message
set -euo pipefail
case_name=$1
build=$(cd "$2" && pwd)
work=$(mktemp -d -t ternix-install-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
export TERNIX_RUNTIME_DIR=$work/run HOME=$work/home
mkdir -p "$HOME"

fail() { echo "FAIL: $*" >&2; exit 1; }
expect_in() {  # expect_in FILE TEXT WHAT
  grep -qF -- "$2" "$1" || { cat "$1" >&2; fail "$3: '$2' not found"; }
}

install_moved() {  # installs into $work/prefix, moves it to $work/moved
  cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 \
    || { cat "$work/install.log" >&2; fail "cmake --install failed"; }
  mv "$work/prefix" "$work/moved"
}

case $case_name in
moved)
  install_moved
  for f in bin/ternix lib/ternix/libternix.so lib/ternix/libcorvel.so lib/ternix/libfennick.so \
           include/ternix/host/malloc_dispatch.h share/doc/ternix/README.md; do
    [ -e "$work/moved/$f" ] || fail "$f is not installed"
  done
  cd "$work"  # not the source or build tree
  "$work/moved/bin/ternix" --version >"$work/version.out"
  expect_in "$work/version.out" "ternix " "ternix --version"
  status=0
  "$work/moved/bin/ternix" run --corvel --report-at-exit -- "$work/moved/lib/ternix/demo/corvel_leak_demo" \
    >"$work/corvel.out" 2>&1 || status=$?
  [ $status = 0 ] || { cat "$work/corvel.out" >&2; fail "the leak demo ended with $status"; }
  expect_in "$work/corvel.out" "dispatching heap events to $work/moved/lib/ternix/libcorvel.so" "corvel from the moved tree"
  expect_in "$work/corvel.out" "leak_one_mebibyte" "the leak demo's report"
  status=0
  "$work/moved/bin/ternix" run --fennick -- "$work/moved/lib/ternix/demo/uaf_demo" >"$work/fennick.out" 2>&1 || status=$?
  [ $status = 139 ] || { cat "$work/fennick.out" >&2; fail "the use-after-free demo ended with $status, not 139"; }
  expect_in "$work/fennick.out" "dispatching heap events to $work/moved/lib/ternix/libfennick.so" "fennick from the moved tree"
  expect_in "$work/fennick.out" "drop_head" "the use-after-free report's free stack"
  ;;
deb)
  command -v cpack >/dev/null && command -v dpkg-deb >/dev/null || { echo "no cpack or dpkg-deb: skipped"; exit 0; }
  (cd "$build" && cpack -G DEB -B "$work/deb") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
  deb=$(ls "$work"/deb/ternix_*.deb)
  dpkg-deb -c "$deb" | awk '{print $6}' >"$work/files"
  for f in ./usr/bin/ternix ./usr/lib/ternix/libternix.so ./usr/lib/ternix/libcorvel.so \
           ./usr/lib/ternix/libfennick.so ./usr/lib/ternix/demo/corvel_leak_demo \
           ./usr/include/ternix/host/malloc_dispatch.h ./usr/share/doc/ternix/README.md; do
    grep -qx -- "$f" "$work/files" || { cat "$work/files" >&2; fail "$f is not in the package"; }
  done
  dpkg-deb -f "$deb" Depends >"$work/depends"
  for dep in libdw1 libsqlite3-0 libstdc++6 libc6; do expect_in "$work/depends" "$dep" "the package's dependencies"; done
  if grep -q ternix "$work/depends"; then fail "the package depends on itself: $(cat "$work/depends")"; fi
  ;;
mismatch)
  install_moved
  lib=$work/moved/lib/ternix/libcorvel.so
  version=$("$work/moved/bin/ternix" --version | awk '{print $2}')
  # Same length, so the note stays well-formed: only its version differs.
  other=$(echo "$version" | tr '0-9' '9012345678')
  python3 - "$lib" "$version" "$other" <<'PY'
import sys
path, old, new = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
data = open(path, 'rb').read()
marker = b'ternix\0\0' + old + b' '
assert data.count(marker) >= 1, 'a version note'  # the debug info may hold a copy
open(path, 'wb').write(data.replace(marker, b'ternix\0\0' + new + b' '))
PY
  status=0
  "$work/moved/bin/ternix" run --corvel -- true >"$work/run.out" 2>&1 || status=$?
  [ $status = 1 ] || { cat "$work/run.out" >&2; fail "a mismatched plug-in ended with $status, not 1"; }
  expect_in "$work/run.out" "libcorvel.so is version $other" "the refusal"
  expect_in "$work/run.out" "but this ternix is $version" "the refusal"
  # The other plug-in is still taken.
  "$work/moved/bin/ternix" run --fennick -- true >"$work/fennick.out" 2>&1 || { cat "$work/fennick.out" >&2; fail "fennick was refused too"; }
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
echo "PASS: $case_name"
