#!/usr/bin/env bash
# Extraction speed: our extractor against bsdtar (tar.gz, zip) and unzip (zip) on the same
# ~100 MiB archives of mixed content, in one run. Prints each time and our ratio to each peer.
#   bench/extract_bench.sh [build dir]      (default: build-download)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-download}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANTA_BENCH=ON >/dev/null
cmake --build "$build" --target extract_bench >"$build/extract_bench.log" || { cat "$build/extract_bench.log"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/orvanta-extract-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Deterministic content: many small text files, some large text, incompressible binaries and
# mostly-zero files, about 100 MiB in all.
python3 - "$work/tree" <<'EOF'
import os, random, sys
root = sys.argv[1]
rng = random.Random(42)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 10))) for _ in range(5000)]
def text(size):
    out, n = [], 0
    while n < size:
        line = ' '.join(rng.choice(words) for _ in range(rng.randint(4, 14))) + '\n'
        out.append(line); n += len(line)
    return ''.join(out)[:size].encode()
def put(rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f: f.write(data)
for i in range(2000):
    put(f'static/pages/p{i // 100:02d}/page{i}.html', text(10 * 1024))
for i in range(30):
    put(f'share/docs/doc{i}.txt', text(1 << 20))
for i in range(10):
    put(f'bin/blob{i}.bin', rng.randbytes(3 << 20))
for i in range(5):
    data = bytearray(4 << 20)
    for j in range(0, len(data), 4096):
        data[j:j + 64] = rng.randbytes(64)
    put(f'data/sparse{i}.db', bytes(data))
EOF

(cd "$work/tree" && bsdtar -czf "$work/app.tar.gz" . && zip -q -r -6 "$work/app.zip" .)
echo "content: $(du -sm "$work/tree" | cut -f1) MiB; app.tar.gz $(du -m "$work/app.tar.gz" | cut -f1) MiB; app.zip $(du -m "$work/app.zip" | cut -f1) MiB"
rm -rf "$work/tree"

# Medians of three repetitions of five extractions each, repetitions of all contenders
# interleaved so that a change in the machine's load falls on all of them alike.
ORVANTA_EXTRACT_BENCH_DIR=$work "$build/bench/extract_bench" --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/result.json" --benchmark_out_format=json >"$work/bench.log" 2>&1 || { cat "$work/bench.log"; exit 1; }

# Wall time, and CPU time (ours, or the peer process's), which is steadier on a busy machine.
jq -r '
  (.benchmarks | map(select(.aggregate_name == "median") | {(.name | sub("/.*"; "")): {real: .real_time, cpu: .cpu_ms}})
   | add) as $t
  | def line($name; $k): "\($name)\t\($t[$k].real | floor) ms wall\t\($t[$k].cpu | floor) ms cpu";
    def ratio($name; $a; $b): "\($name)\twall \(($t[$a].real / $t[$b].real) * 100 | round / 100)\tcpu \(($t[$a].cpu / $t[$b].cpu) * 100 | round / 100)";
    line("ours tar.gz"; "BM_Ours_TarGz"), line("bsdtar tar.gz"; "BM_Bsdtar_TarGz"),
    line("ours zip"; "BM_Ours_Zip"), line("bsdtar zip"; "BM_Bsdtar_Zip"), line("unzip zip"; "BM_Unzip_Zip"),
    ratio("ours/bsdtar tar.gz"; "BM_Ours_TarGz"; "BM_Bsdtar_TarGz"),
    ratio("ours/bsdtar zip"; "BM_Ours_Zip"; "BM_Bsdtar_Zip"),
    ratio("ours/unzip zip"; "BM_Ours_Zip"; "BM_Unzip_Zip")
' "$work/result.json" | column -t -s $'\t'
