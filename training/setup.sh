#!/usr/bin/env bash
# Installs everything the recogniser training needs on a fresh Debian 12 machine.
# Safe to re-run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
APT="apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends"
if [ "$(id -u)" -ne 0 ]; then APT="sudo $APT"; fi
$APT python3-torch libopenblas0-pthread python3-pil python3-numpy python3-opencv \
     python3-onnx python3-fonttools python3-pytest gettext hunspell-vi \
     fonts-dejavu-core fonts-dejavu-extra fonts-liberation2 fonts-roboto fonts-roboto-unhinted \
     fonts-croscore fonts-sil-charis fonts-sil-gentium fonts-sil-gentiumplus fonts-sil-andika \
     fonts-linuxlibertine fonts-open-sans fonts-lato fonts-noto-core fonts-noto-ui-core \
     fonts-inter fonts-sil-doulos fonts-paratype fonts-hack fonts-cantarell fonts-crosextra-carlito fonts-crosextra-caladea \
     fonts-freefont-ttf fonts-beteckna fonts-adf-universalis fonts-adf-baskervald fonts-adf-romande fonts-cabin \
     fonts-lmodern fonts-cmu fonts-stix fonts-ebgaramond fonts-inconsolata fonts-jetbrains-mono fonts-noto-mono
# fonts-freefont-ttf is installed only for the evaluation split (never trained on). Faces that
# cover printable ASCII but not Vietnamese (Beteckna, the ADF faces, Cabin, PT, DejaVu Serif)
# widen the English lines' designs. Latin Modern, Computer Modern Unicode, STIX and EB Garamond
# are the faces of typeset manuals and papers; Inconsolata, JetBrains Mono and Noto Mono their
# code listings.

command -v npm >/dev/null || $APT nodejs npm

# ONNX Runtime for checking exported graphs and for benchmarks (npm package, real ORT).
# Its install script only fetches optional GPU providers; the CPU binaries ship in the package.
ortdir="${LUMO_ORT_DIR:-$HOME/.cache/lumo/onnxruntime-node}"
if [ ! -f "$ortdir/node_modules/onnxruntime-node/package.json" ]; then
  mkdir -p "$ortdir"
  (cd "$ortdir" && [ -f package.json ] || echo '{"private":true}' > package.json
   cd "$ortdir" && npm install --ignore-scripts --no-audit --no-fund onnxruntime-node@1.23.2)
fi
echo "setup done"
