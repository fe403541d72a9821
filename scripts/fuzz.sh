#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and UndefinedBehaviorSanitizer
# in build/fuzz, then runs each target from its seed corpus for a bounded time:
#   scripts/fuzz.sh [seconds per target, default 60]
# Fails when a target crashes, hangs, leaks or runs out of memory; the input is kept in
# build/fuzz/artifacts/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
dir="$root/build/fuzz"
mkdir -p "$dir/artifacts"

export CCACHE_SLOPPINESS=time_macros
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELLORA_SANITIZE=address -DVELLORA_BUILD_FUZZERS=ON -DVELLORA_BUILD_APP=OFF \
    -DVELLORA_BUILD_BENCHMARKS=OFF > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" --target fuzzers --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

export ASAN_OPTIONS="halt_on_error=1 abort_on_error=1 detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"

for corpus in "$root"/tests/fuzz/corpus/*/; do
    name="$(basename "$corpus")"
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
    echo "=== ${name}_fuzzer for ${seconds} s"
    # New inputs go to the scratch folder; the committed seeds stay as they are.
    "$dir/tests/fuzz/${name}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$dir/artifacts/${name}-" -print_final_stats=1 "$work" "$corpus"
    rm -rf "$work"
done
