#!/usr/bin/env bash
# Builds the demo exporter in a folder of its own (build-demo: no tests, no
# benchmarks, so that scripts/test.sh never meets a reduced build-release)
# and runs it, on its defaults (127.0.0.1:9464) or with the flags given.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
. "$src/scripts/lib/exporter.sh"
demo=$(zel_build_demo "$src")
exec "$demo" "$@"
