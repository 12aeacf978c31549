#!/usr/bin/env bash
# Installs what the Python benchmarks (pages.py, english_accuracy.py) need on Debian 12:
# Tesseract with its Vietnamese and English models, the evaluation fonts, and the
# packages whose message catalogs and documentation the page texts come from.
# Safe to re-run. The engine itself is built by scripts/setup.sh.
set -euo pipefail
packages=(
    tesseract-ocr tesseract-ocr-vie tesseract-ocr-eng tesseract-ocr-osd
    fonts-freefont-ttf fonts-noto-core fonts-texgyre
    coreutils git libc-l10n libglib2.0-data libgtk-3-common
    libtasn1-doc shared-mime-info
    groff poppler-utils ocrmypdf python3-img2pdf
    python3-numpy python3-opencv python3-pil python3-onnx
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=()
    if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
fi
