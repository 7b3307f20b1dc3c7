#!/usr/bin/env bash
# Installs everything the engine needs on a fresh Debian machine and builds it
# into .venv (the C++ unit tests are built in the same CMake tree).
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(build-essential cmake ninja-build ccache python3-venv python3-dev
  libjpeg62-turbo-dev libpng-dev libssl-dev libtomlplusplus-dev libkissfft-dev libstb-dev
  fonts-dejavu-core libgtest-dev
  clang-16 libclang-rt-16-dev)
if command -v apt-get >/dev/null; then
  missing=()
  for pkg in "${APT_PACKAGES[@]}"; do dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg"); done
  if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
  fi
fi

PYTHON=${PYTHON:-python3}
[ -x .venv/bin/python ] || "$PYTHON" -m venv .venv
PIP_PACKAGES=("scikit-build-core>=0.10" "onnxruntime>=1.24" numpy onnx pytest Pillow scipy soundfile mypy)
# Asking the index again is the slow part of a set-up that is already done: skip it while
# the list is the one last installed.
if [ "$(cat .venv/.pip-packages 2>/dev/null)" != "${PIP_PACKAGES[*]}" ]; then
  .venv/bin/pip install -q "${PIP_PACKAGES[@]}"
  echo "${PIP_PACKAGES[*]}" > .venv/.pip-packages
fi
.venv/bin/pip install -q --no-build-isolation \
  -C build-dir=build/wheel -C cmake.define.ZEMBREL_BUILD_TESTS=ON .
