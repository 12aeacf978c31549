#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for a bounded time.
#
#   bash fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]
#
# Corpora grow in build-fuzz/corpus/<target>, seeded from fuzz/seeds/<target>;
# crash inputs are written to build-fuzz/findings/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_vocab fuzz_ctc_decoder fuzz_box_extraction fuzz_strips fuzz_pipeline)
build=$root/build-fuzz
python=${LUMO_PYTHON:-/usr/bin/python3}

command -v clang++ >/dev/null || (apt-get install -y -q clang libclang-rt-14-dev >/dev/null)
CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DONNXRUNTIME_ROOT="$root/.cache/onnxruntime" -DLUMO_BUILD_FUZZERS=ON \
    -DLUMO_SANITIZE=address,undefined,fuzzer-no-link \
    -DLUMO_BUILD_PYTHON=OFF -DLUMO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
"$python" "$root/tests/models/contract_models.py" "$build/fuzz/models" >/dev/null

mkdir -p "$build/findings"
status=0
for target in "${targets[@]}"; do
    corpus=$build/corpus/$target
    mkdir -p "$corpus"
    [ -d "$root/fuzz/seeds/$target" ] && cp -n "$root/fuzz/seeds/$target"/* "$corpus"/ 2>/dev/null || true
    echo "== $target: ${seconds}s"
    if ! ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
        "$build/fuzz/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
        -artifact_prefix="$build/findings/$target-" -print_final_stats=1 "$corpus" 2>"$build/findings/$target.log"; then
        echo "   FINDING: see $build/findings/$target.log"
        status=1
    fi
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build/findings/$target.log" | sed 's/^/   /'
done
exit $status
