#!/usr/bin/env bash
# Builds the demo exporter and runs it on its defaults (127.0.0.1:9464).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --build-only
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF >/dev/null
cmake --build build-release -j "$(nproc)" --target zel-stats-demo
exec build-release/examples/zel-stats-demo "$@"
