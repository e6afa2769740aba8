#!/usr/bin/env bash
# Installs what building and testing need, only where it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev
  xvfb xauth xdotool x11-utils dbus-x11 at-spi2-core
  chromium python3 python3-aiohttp python3-pil
  fonts-noto-cjk fonts-noto-color-emoji
  zenity scrot
  # Tests run in a network namespace of their own (scripts/isolated.sh).
  util-linux iproute2
  # What the web view needs to play ComfyUI's results: H.264 and AAC in MP4 (libav),
  # VP9 in WebM, animated WebP and GIF.
  gstreamer1.0-libav gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-base
  # The real ComfyUI the tests run against (../shared/comfyui-real) on Debian's python3.
  python3-torch python3-torchvision python3-torchaudio python3-numpy python3-scipy python3-tqdm
  python3-psutil python3-sqlalchemy python3-alembic python3-av python3-requests python3-sentencepiece
  python3-packaging python3-yaml
  # The Windows build of the core and its tests: mingw-w64, wine, GoogleTest's sources.
  g++-mingw-w64-x86-64-posix wine64 googletest
  # The formatter of the C++ sources (make format).
  clang-format-14
)
# The download benchmark's peers (make bench-download): a loopback web server and aria2c to compare with.
if [ "${1:-}" = --bench ]; then APT_PACKAGES+=(nginx-light aria2); fi

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

# Page tools (test runner helpers, fonts embedded with the assets).
if [ -f package.json ]; then
  stamp=node_modules/.install-stamp
  if [ ! -f "$stamp" ] || [ package.json -nt "$stamp" ] || { [ -f package-lock.json ] && [ package-lock.json -nt "$stamp" ]; }; then
    if [ -f package-lock.json ]; then npm ci --no-audit --no-fund --loglevel=error; else npm install --no-audit --no-fund --loglevel=error; fi
    touch "$stamp"
  fi
fi
