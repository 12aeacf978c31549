#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test: the C++ tests (CTest)
# and the Python tests (pytest) with Debian's interpreter.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=${LUMO_PYTHON:-/usr/bin/python3}
build=${LUMO_BUILD_DIR:-$root/build}

bash "$root/scripts/setup.sh"

ctest --test-dir "$build" --output-on-failure --no-tests=error
cd "$root"
LUMO_BUILD_DIR=$build "$python" -m pytest -q tests/python
