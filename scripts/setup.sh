#!/usr/bin/env bash
# Installs what the project needs on a fresh Debian machine (apt-get), once.
set -euo pipefail
# chromium: the heap profile page is checked in a headless browser;
# libunwind-dev: only the unwind benchmark's comparison with unw_backtrace.
need=(cmake g++ make pkg-config dpkg-dev file libgtest-dev libgmock-dev libbenchmark-dev libdw-dev libelf-dev libsqlite3-dev python3
      zlib1g-dev chromium libunwind-dev)
# The programs the real-program tests run under the tools (nginx and
# PostgreSQL: servers with processes of their own below a master).
need+=(coreutils bash dash mawk findutils sed grep perl sqlite3 git gzip xz-utils nginx postgresql-15)
if [ "${TERNIX_AARCH64:-0}" = 1 ]; then
  # Cross compiler, the static emulator (a dynamic one would take the tests'
  # LD_PRELOAD itself), GoogleTest's sources, and the target's libraries
  # through Debian multiarch.
  need+=(g++-aarch64-linux-gnu qemu-user-static googletest
         libdw-dev:arm64 libelf-dev:arm64 libsqlite3-dev:arm64 libstdc++6:arm64 zlib1g-dev:arm64)
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "setup: adding the arm64 architecture (multiarch)"
    $([ "$(id -u)" = 0 ] || echo sudo) dpkg --add-architecture arm64
  fi
fi
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  # Installing a server must not start it (the tests start their own, on
  # ports and paths of their own): no service starts during the install
  # unless the machine already has a policy of its own.
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [ ! -e $policy ]; then
    $SUDO sh -c "printf '#!/bin/sh\nexit 101\n' > $policy && chmod 755 $policy" && own_policy=1
  fi
  status=0
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null || status=$?
  [ $own_policy = 1 ] && $SUDO rm -f $policy
  [ $status = 0 ] || exit $status
fi

if [ "${TERNIX_AARCH64:-0}" = 1 ]; then
  # Programs that emulated tests start are aarch64 binaries too: let the kernel
  # hand them to qemu (binfmt_misc). Without it only programs started by ctest
  # itself run; scripts/aarch64.sh says so.
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  binfmt=/proc/sys/fs/binfmt_misc
  if [ ! -e $binfmt/qemu-aarch64 ]; then
    [ -e $binfmt/register ] || $SUDO mount -t binfmt_misc binfmt_misc $binfmt 2>/dev/null || true
    if [ -e $binfmt/register ] && [ -r /usr/lib/binfmt.d/qemu-aarch64.conf ]; then
      $SUDO sh -c "cat /usr/lib/binfmt.d/qemu-aarch64.conf > $binfmt/register" 2>/dev/null \
        || echo "setup: could not register qemu-aarch64 with binfmt_misc"
    else
      echo "setup: binfmt_misc is not available; aarch64 programs cannot start each other"
    fi
  fi
fi
