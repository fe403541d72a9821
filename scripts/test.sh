#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the plain build, the engine
# tests again under ThreadSanitizer, all but the gui tests under AddressSanitizer with
# UndefinedBehaviorSanitizer, and the fuzzers for a bounded time.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
mkdir -p "$root/build"
jobs="$(nproc)"

section() { echo; echo "=== $*"; }

section "Build and test (RelWithDebInfo)"
"$root/scripts/build.sh" "$root/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir "$root/build/test" --output-on-failure -j "$jobs"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp"
export ASAN_OPTIONS="halt_on_error=1 detect_leaks=1 abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"

section "Engine tests under ThreadSanitizer"
"$root/scripts/build.sh" "$root/build/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLORA_SANITIZE=thread \
    -DVELLORA_BUILD_APP=OFF -DVELLORA_BUILD_BENCHMARKS=OFF
ctest --test-dir "$root/build/tsan" --output-on-failure -j "$jobs" -L "engine|vocoder"

section "Tests under AddressSanitizer and UndefinedBehaviorSanitizer (clang), then the fuzzers"
# One clang build serves the sanitized tests and the libFuzzer targets.
CC=clang CXX=clang++ "$root/scripts/build.sh" "$root/build/asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELLORA_SANITIZE=address -DVELLORA_BUILD_FUZZERS=ON -DVELLORA_BUILD_APP=OFF -DVELLORA_BUILD_BENCHMARKS=OFF
# The gui tests start windows and the page's view process with WebKit; they run in the plain build.
ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs" -LE gui
VELLORA_FUZZ_BUILD_DIR="$root/build/asan" "$root/scripts/fuzz.sh" "${VELLORA_FUZZ_SECONDS:-60}"
