#!/usr/bin/env bash
# The main job: a program with three known leaks (64 KiB, 1 MiB and
# 10 x 4 KiB, next to churn that frees everything) runs under the host with
# corvel, the heap-growth tracker. At its exit the host asks corvel for a
# last heap report; the report's top stacks are the three leaking call
# sites, with their live bytes, block counts and symbolised frames. A report
# every 2 s is stored with its heap profile; the demo then shows how the
# stacks grew over the run and writes a page with the growth chart, a flame
# graph and the top stacks.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
echo "== building"
scripts/build.sh build >/dev/null
ternix=build/tools/ternix/ternix
program=build/corvel/demo/corvel_leak_demo
demo_dir=build/demo
mkdir -p "$demo_dir"
db=$demo_dir/reports.db
rm -f "$db" "$db-wal" "$db-shm"
# A socket folder of the demo's own, so the run's collector writes $db even
# when another collector listens on the usual socket.
runtime_dir=$(mktemp -d)
trap 'rm -rf "$runtime_dir"' EXIT
echo "== running: $ternix run --corvel --report-every 2 --report-at-exit --db $db -- $program"
echo "   (the program leaks, churns for about 6 s, then exits)"
TERNIX_RUNTIME_DIR=$runtime_dir "$ternix" run --corvel --report-every 2 --report-at-exit --db "$db" -- "$program"
echo "== the three leaking call sites should head the Top-10 list above:"
echo "   leak_one_mebibyte (1048576 bytes, 1 block), leak_sixty_four_kib (65536, 2),"
echo "   leak_four_kib_blocks (40960, 10)"
run=$("$ternix" reports runs --db "$db" | awk 'NR > 1 { id = $1 } END { print id }')
if [ -n "$run" ]; then
  echo "== $ternix reports diff --run $run --db $db   (growth from the run's first report to its last)"
  "$ternix" reports diff --run "$run" --db "$db" --limit 5 || true
  page=$demo_dir/heap.html
  "$ternix" reports html --run "$run" --db "$db" -o "$page"
  echo "== the run's page (growth chart, flame graph, top stacks; works offline): $(realpath "$page")"
fi
