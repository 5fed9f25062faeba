#!/usr/bin/env bash
# Installs what the project needs on a fresh Debian machine (apt-get), once.
set -euo pipefail
need=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev libdw-dev libelf-dev libsqlite3-dev python3)
if [ "${TERNIX_AARCH64:-0}" = 1 ]; then
  need+=(g++-aarch64-linux-gnu qemu-user)
fi
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
