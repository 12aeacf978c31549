#!/usr/bin/env bash
# Prepares a fresh Debian 12 machine for LUMO and builds it.
#
# Installs the missing Debian packages, assembles ONNX Runtime in .cache/
# when the system has none, configures and builds into build/, prepares the
# default weights folder weights/ and links the `lumo` command. Every step
# is skipped when its result is already there, so running it again is quick.
#
# Environment:
#   LUMO_PYTHON        interpreter to build for (default: Debian's /usr/bin/python3)
#   LUMO_BUILD_DIR     build folder (default: build/)
#   LUMO_CMAKE_ARGS    further arguments for CMake's configure step
#   LUMO_BIN_DIR       where the `lumo` command is linked (default: /usr/local/bin)
#   ONNXRUNTIME_ROOT   an ONNX Runtime (>= 1.21) folder with include/ and lib/ to use instead
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=${LUMO_PYTHON:-/usr/bin/python3}
build=${LUMO_BUILD_DIR:-$root/build}
cache=$root/.cache

ort_version=1.23.2
ort_integrity=sha512-OBTsG0W8ddBVOeVVVychpVBS87A9YV5sa2hJ6lc025T97Le+J4v++PwSC4XFs1C62SWyNdof0Mh4KvnZgtt4aw==
ort_headers_package=libonnxruntime-dev
ort_headers_suite=trixie

packages=(
    build-essential cmake pkg-config git
    libopencv-dev pybind11-dev nlohmann-json3-dev libpolyclipping-dev libgtest-dev libpoppler-cpp-dev libtiff-dev
    python3 python3-dev python3-numpy python3-pytest python3-onnx python3-opencv python3-tqdm python3-pil python3-distributed
    ocrmypdf python3-img2pdf python3-pikepdf python3-fonttools poppler-utils
    fonts-dejavu-core openssl
    npm
)

log() { printf '[setup] %s\n' "$*" >&2; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
    local missing=() p
    for p in "${packages[@]}"; do
        # npm may come with a Node.js from elsewhere; only install it when absent.
        if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing: ${missing[*]}"
    as_root apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=900 "${missing[@]}"
}

# shellcheck source=npm_fetch.sh
source "$root/scripts/npm_fetch.sh"

# The official shared library ships inside the npm package onnxruntime-node;
# its C/C++ headers (API version 21) come from Debian 13's libonnxruntime-dev,
# fetched with a private apt state so the system's apt configuration is untouched.
assemble_onnxruntime() {
    local dest=$cache/onnxruntime
    if [ -f "$dest/lib/libonnxruntime.so.1" ] && [ -f "$dest/include/onnxruntime_cxx_api.h" ] \
        && [ "$(cat "$dest/VERSION" 2>/dev/null)" = "$ort_version" ]; then
        return 0
    fi
    local arch work
    case "$(uname -m)" in
        x86_64) arch=x64 ;;
        aarch64) arch=arm64 ;;
        *) log "no ONNX Runtime build for $(uname -m)"; exit 1 ;;
    esac
    work=$cache/downloads
    mkdir -p "$work" "$dest/lib" "$dest/include"

    local tgz
    tgz=$(npm_fetch onnxruntime-node "$ort_version" "$ort_integrity" "$work")
    tar -xzf "$tgz" -C "$work" "package/bin/napi-v6/linux/$arch/libonnxruntime.so.1"
    cp "$work/package/bin/napi-v6/linux/$arch/libonnxruntime.so.1" "$dest/lib/"
    ln -sf libonnxruntime.so.1 "$dest/lib/libonnxruntime.so"

    local apt_dir=$work/apt mirror
    mirror=$(grep -rhoE '^(URIs:|deb)[[:space:]]+[^[:space:]]+' /etc/apt/sources.list /etc/apt/sources.list.d/*.sources 2>/dev/null \
        | awk '{print $2}' | grep -E '/debian/?$' | head -n 1 || true)
    mirror=${mirror:-http://deb.debian.org/debian}
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $ort_headers_suite main" > "$apt_dir/sources.list"
    local apt_opts=(
        -o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o Dir::Etc::sourceparts=-
        -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
        -o APT::Sandbox::User=root
    )
    log "fetching $ort_headers_package from $ort_headers_suite"
    apt-get -q "${apt_opts[@]}" update >/dev/null
    (cd "$work" && apt-get -q "${apt_opts[@]}" download "$ort_headers_package" >/dev/null)
    local deb
    deb=$(ls "$work"/${ort_headers_package}_*.deb | head -n 1)
    rm -rf "$work/headers"
    dpkg -x "$deb" "$work/headers"
    cp -r "$work/headers/usr/include/onnxruntime/." "$dest/include/"
    echo "$ort_version" > "$dest/VERSION"
}

install_packages

cmake_args=(-DCMAKE_BUILD_TYPE=Release "-DPython_EXECUTABLE=$python")
# shellcheck disable=SC2206  # word splitting of the extra arguments is intended
cmake_args+=(${LUMO_CMAKE_ARGS:-})
if [ -n "${ONNXRUNTIME_ROOT:-}" ]; then
    cmake_args+=("-DONNXRUNTIME_ROOT=$ONNXRUNTIME_ROOT")
elif ! pkg-config --atleast-version=1.21 libonnxruntime 2>/dev/null; then
    assemble_onnxruntime
    cmake_args+=("-DONNXRUNTIME_ROOT=$cache/onnxruntime")
fi

cmake -S "$root" -B "$build" "${cmake_args[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"

# The default weights folder: the detector converted from PP-OCR, the
# orientation classifier of models/cls joined with PP-OCR's, the recognisers
# shipped in models/en and models/vi.
bash "$root/tools/weights/prepare_weights.sh" "$root/weights"

# The command-line tool, linked so that it finds this checkout.
bin_dir=${LUMO_BIN_DIR:-/usr/local/bin}
if [ -w "$bin_dir" ] && [ "$(readlink -f "$bin_dir/lumo" 2>/dev/null)" != "$root/scripts/lumo" ]; then
    ln -sf "$root/scripts/lumo" "$bin_dir/lumo"
    log "installed $bin_dir/lumo"
fi
