#!/bin/sh
# Times our loader (hexload_cli) against srec_cat and Python intelhex on the
# same images and prints ours/theirs ratios (below 1: ours is faster).
#   compare_hex.sh [BUILD_DIR]   (default: build)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
cli=$build/bench/programming/hexload_cli
[ -x "$cli" ] || { echo "no $cli; build the hexload_cli target" >&2; exit 2; }
command -v srec_cat >/dev/null || { echo "srec_cat not on PATH" >&2; exit 2; }
py=/usr/bin/python3
"$py" -c 'import intelhex' 2>/dev/null || py=python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
runs=${RUNS:-5}

# Best of $runs wall-clock runs of a command, in milliseconds.
best_ms() {
    "$py" - "$runs" "$@" <<'PY'
import subprocess, sys, time
runs = int(sys.argv[1]); cmd = sys.argv[2:]
best = None
for _ in range(runs):
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    d = (time.perf_counter() - t) * 1000
    best = d if best is None or d < best else best
print(f"{best:.2f}")
PY
}

for size in 65536 1048576; do
    head -c "$size" /dev/urandom > "$work/in.bin"
    srec_cat "$work/in.bin" -Binary -offset 0x10000 -o "$work/img.hex" -Intel -Output_Block_Size=16
    ours=$(best_ms "$cli" "$work/img.hex" $((0x10000 + size)))
    srec=$(best_ms srec_cat "$work/img.hex" -Intel -o "$work/out.bin" -Binary)
    ih=$(best_ms "$py" -c "from intelhex import IntelHex; IntelHex('$work/img.hex')")
    "$py" - "$size" "$ours" "$srec" "$ih" <<'PY'
import sys
size, ours, srec, ih = sys.argv[1], *map(float, sys.argv[2:])
print(f"{int(size)//1024} KB data: hexload_cli {ours:.2f} ms, srec_cat {srec:.2f} ms, intelhex {ih:.2f} ms; "
      f"ours/srec_cat {ours/srec:.3f}, ours/intelhex {ours/ih:.3f}")
PY
done
