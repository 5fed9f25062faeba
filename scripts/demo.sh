#!/usr/bin/env bash
# The main job, for now: a real, unmodified program (python3) runs under the
# malloc-dispatch host with a small demo plug-in, which shows the heap events
# the host delivers to it and a summary at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
echo "== building"
scripts/build.sh build >/dev/null
host=build/libternix.so
plugin=build/runtime/demo/libternix_demo_plugin.so
program=(python3 -c 'import json; print(len(json.dumps(list(range(100000)))), "bytes of JSON")')
[ -x /usr/bin/python3 ] && program[0]=/usr/bin/python3
echo "== running: ${program[*]}"
echo "   with LD_PRELOAD=$host:$plugin"
LD_PRELOAD="$PWD/$host:$PWD/$plugin" TERNIX_LOG_FILE=/dev/null "${program[@]}"
