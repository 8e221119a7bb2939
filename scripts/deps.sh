#!/usr/bin/env bash
# Installs the Debian packages the project needs, once: apt-get runs only when one is missing.
# Usage: scripts/deps.sh [extra packages...]
set -euo pipefail
pkgs=(build-essential cmake ninja-build g++ pkg-config libgtest-dev libxxhash-dev sip-tester python3
      clang libclang-rt-14-dev libfltk1.3-dev xvfb xdg-utils socat iproute2 kamailio libosip2-dev "$@")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
