#!/usr/bin/env bash
# Installs what the tests need, then builds and runs the whole suite twice:
# Release, and with AddressSanitizer + UndefinedBehaviorSanitizer; then the
# threaded tests alone with ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
echo "== shellcheck"
# Every shell script, following what each sources; a finding is fixed or
# disabled in place with its reason.
mapfile -t shell_scripts < <(find scripts tests bench .ci -name '*.sh' -o -path .ci/run | sort)
shellcheck -x "${shell_scripts[@]}"
run() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  # A folder configured without tests must fail here, not pass quietly.
  (cd "$dir" && ctest --no-tests=error --output-on-failure -j "$jobs" --timeout 600)
}
echo "== Release"
# Options given in full: a folder configured earlier keeps its cached ones.
run build-release -DCMAKE_BUILD_TYPE=Release -DZEL_SANITIZE=OFF -DZEL_WERROR=ON -DZEL_BUILD_TESTS=ON -DZEL_BUILD_BENCH=ON
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_SANITIZE=ON -DZEL_WERROR=ON -DZEL_BUILD_TESTS=ON -DZEL_BUILD_BENCH=OFF
echo "== ThreadSanitizer (threaded tests)"
unset ASAN_OPTIONS UBSAN_OPTIONS
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_SANITIZE=OFF -DZEL_TSAN=ON -DZEL_WERROR=ON \
  -DZEL_BUILD_TESTS=ON -DZEL_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target test_threads test_exposer
# halt_on_error: any report fails the run
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
build-tsan/tests/test_threads
# The endpoint thread's tests, each in a process of its own as under CTest.
(cd build-tsan && ctest --no-tests=error --output-on-failure -j "$jobs" -R '^(Flags/)?Exposer')
