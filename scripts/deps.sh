#!/usr/bin/env bash
# Installs the Debian packages the build needs, when missing and run as root.
# Usage: scripts/deps.sh [package...]   (default: the packages of the main build)
set -euo pipefail
packages=("$@")
if [ ${#packages[@]} -eq 0 ]; then
  packages=(cmake make g++ binutils libgtest-dev libpng-dev libjpeg-dev pkgconf scdoc man-db
            libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin qt6-base-dev imagemagick libssl-dev python3 liblcms2-dev libdeflate-dev)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (install them, or run as root)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
