#!/usr/bin/env bash
# The Windows module and host library, 64-bit and 32-bit, cross-built with
# mingw-w64 and tested under Wine; the PNG files the Windows build writes are
# decoded with the system's libpng. Run as root, it installs the cross
# compilers and Wine (the 32-bit Wine needs the i386 architecture); otherwise
# it needs them present.
set -euo pipefail
cd "$(dirname "$0")/../.."
packages=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix googletest wine wine64 wine32:i386
  gcc pkg-config libpng-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (install them, or run as root)" >&2
    exit 1
  fi
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

bash scripts/windows-tests.sh mingw-x86_64 mingw-i686
