#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demonstration
# need and that this machine lacks; nothing when all are there. The README's
# set-up commands and .ci/run call it first, so that each works on a fresh
# Debian machine. With --dry-run it prints what it would run instead.
set -euo pipefail

# The one list: the compilers and build tools, GoogleTest, the readers that
# check our files (Python with Pillow and astropy, fitsverify), clang and
# its sanitizer runtime for the fuzz build, groff for the manual pages,
# LibRaw and pkg-config to find it.
packages=(cmake g++ ninja-build pkg-config libgtest-dev python3 python3-pil python3-astropy fitsverify clang
  libclang-rt-14-dev groff-base libraw-dev)

dry_run=false
case "${1:-}" in
  --dry-run) dry_run=true ;;
  "") ;;
  *)
    echo "usage: $0 [--dry-run]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-packages: every package is installed"
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1 && ! "$dry_run"; then
    echo "install-packages: missing ${missing[*]}; run this as root, or install sudo" >&2
    exit 1
  fi
  as_root=(sudo)
fi
# Each command, or with --dry-run its words on one line.
run() {
  if "$dry_run"; then
    echo "$*"
  else
    "$@"
  fi
}
run "${as_root[@]}" apt-get update
run "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
