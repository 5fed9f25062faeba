#!/usr/bin/env bash
# The main job: a program with three known leaks (64 KiB, 1 MiB and
# 10 x 4 KiB, next to churn that frees everything) runs under the host with
# corvel, the heap-growth tracker. At its exit the host asks corvel for a
# last heap report; the report's top stacks are the three leaking call
# sites, with their live bytes, block counts and symbolised frames.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
echo "== building"
scripts/build.sh build >/dev/null
ternix=build/tools/ternix/ternix
program=build/corvel/demo/corvel_leak_demo
echo "== running: $ternix run --corvel --report-at-exit -- $program"
echo "   (the program leaks, churns for about 6 s, then exits)"
"$ternix" run --corvel --report-at-exit -- "$program"
echo "== the three leaking call sites should head the Top-10 list above:"
echo "   leak_one_mebibyte (1048576 bytes, 1 block), leak_sixty_four_kib (65536, 2),"
echo "   leak_four_kib_blocks (40960, 10)"
