#!/usr/bin/env bash
# Builds the demo exporter in a folder of its own (build-demo: no tests, no
# benchmarks, so that scripts/test.sh never meets a reduced build-release)
# and runs it, on its defaults (127.0.0.1:9464) or with the flags given.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --build-only
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" --target zel-stats-demo
exec build-demo/examples/zel-stats-demo "$@"
