#!/usr/bin/env bash
# Installs the build and test dependencies from Debian's packages; does
# nothing when they are all present.
set -euo pipefail
pkgs=(cmake g++ make pkg-config zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev libuv1-dev curl prometheus python3-prometheus-client protobuf-compiler python3-protobuf locales clang shellcheck)
build_only=0
[ "${1:-}" = "--build-only" ] && { build_only=1; pkgs=(cmake g++ make pkg-config zlib1g-dev); }
sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The exposition test checks that numbers ignore a decimal-comma locale.
if [ $build_only -eq 0 ] && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  $sudo localedef -i de_DE -f UTF-8 de_DE.UTF-8 || echo "install-deps: could not generate de_DE.UTF-8" >&2
fi
