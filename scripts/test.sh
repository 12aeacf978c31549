#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test: the C++ tests (CTest)
# and the Python tests (pytest) with Debian's interpreter.
#
#   bash scripts/test.sh              normal build in build/
#   bash scripts/test.sh --sanitize   AddressSanitizer and UndefinedBehaviorSanitizer
#                                     build in build-sanitize/, same tests
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=${LUMO_PYTHON:-/usr/bin/python3}

preload=""
if [ "${1:-}" = "--sanitize" ]; then
    export LUMO_BUILD_DIR=${LUMO_BUILD_DIR:-$root/build-sanitize}
    export LUMO_CMAKE_ARGS="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_SANITIZE=address,undefined"
    # The interpreter itself is not instrumented: the runtime must be loaded
    # first, with the C++ library it intercepts exceptions in, and the
    # interpreter's own allocations at exit are not ours to report.
    preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
build=${LUMO_BUILD_DIR:-$root/build}
export LUMO_BUILD_DIR=$build

bash "$root/scripts/setup.sh"

ctest --test-dir "$build" --output-on-failure --no-tests=error
cd "$root"
LD_PRELOAD=$preload "$python" -m pytest -q tests/python
