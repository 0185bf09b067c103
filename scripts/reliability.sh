#!/usr/bin/env bash
# The long forms of the reliability tests: the soak, fault, signal and exhaustion tests with
# RELIABILITY_SCALE times the clients of their short forms (release build, GCC), then each fuzzer
# for FUZZ_SECONDS in the sanitizer build (Clang), keeping in tests/fuzz/corpus only the inputs
# that add coverage. Figures and logs go to build/reliability/.
#
#   scripts/reliability.sh                    # scale 10: a soak of 200,000 connections
#   RELIABILITY_SCALE=100 scripts/reliability.sh   # 2,000,000
set -euo pipefail
cd "$(dirname "$0")/.."

scale="${RELIABILITY_SCALE:-10}"
fuzz_seconds="${FUZZ_SECONDS:-300}"
release=build/rel-gcc
sanitized=build/rel-clang
out=build/reliability
mkdir -p "$out"

cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc >/dev/null
cmake -S . -B "$sanitized" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DENABLE_SANITIZERS=ON \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
cmake --build "$release"
cmake --build "$sanitized"

status=0
echo "== load, faults, signals and exhaustion at scale $scale"
RELIABILITY_SCALE="$scale" ctest --test-dir "$release" -L reliability -LE fuzz -j 4 \
    --timeout 7200 --output-on-failure -V >"$out/tests.log" 2>&1 || status=1
grep -h 'FIGURES\|Passed\|Failed\|tests passed' "$out/tests.log" || true

for fuzzer in literal_fuzzer readline_fuzzer; do
    echo "== $fuzzer for $fuzz_seconds s"
    corpus="tests/fuzz/corpus/$fuzzer"
    found="$out/found-$fuzzer"
    rm -rf "$found" && mkdir -p "$found"
    if ! "$sanitized/tests/fuzz/$fuzzer" -max_total_time="$fuzz_seconds" \
        -artifact_prefix="$out/$fuzzer-" "$found" "$corpus" >"$out/$fuzzer.log" 2>&1; then
        echo "$fuzzer failed: see $out/$fuzzer.log and $out/$fuzzer-*"
        status=1
    fi
    tail -n 1 "$out/$fuzzer.log"
    # The kept corpus becomes the smallest set of old and new inputs that reaches every edge.
    minimal="$out/minimal-$fuzzer"
    rm -rf "$minimal" && mkdir -p "$minimal"
    "$sanitized/tests/fuzz/$fuzzer" -merge=1 -use_counters=0 "$minimal" "$corpus" "$found" \
        >"$out/$fuzzer-merge.log" 2>&1
    rm -f "$corpus"/* && cp "$minimal"/* "$corpus"/
    echo "corpus: $(ls "$corpus" | wc -l) inputs, $(du -sk "$corpus" | cut -f1) KiB"
done
exit "$status"
