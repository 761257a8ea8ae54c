#!/usr/bin/env bash
# Installs what is missing: the Debian development packages, a virtual
# environment in .venv and the Python requirements. Safe to run repeatedly.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(libzstd-dev libflatbuffers-dev flatbuffers-compiler zlib1g-dev libgtest-dev pkg-config
          libfmt-dev nlohmann-json3-dev libdeflate-dev samtools)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing Debian packages: ${missing[*]}"
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
fi
stamp=.venv/.requirements-installed
if [ ! -f "$stamp" ] || [ requirements-dev.txt -nt "$stamp" ]; then
  .venv/bin/python -m pip install -q --upgrade pip >/dev/null
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  touch "$stamp"
fi
