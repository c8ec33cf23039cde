#!/usr/bin/env bash
# Installs what the tests need, then builds and runs the whole suite three
# times: Release, with AddressSanitizer + UndefinedBehaviorSanitizer, and
# with ThreadSanitizer.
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
run build-release -DCMAKE_BUILD_TYPE=Release -DZEL_SANITIZE=OFF -DZEL_TSAN=OFF -DZEL_WERROR=ON -DZEL_BUILD_TESTS=ON -DZEL_BUILD_BENCH=ON
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_SANITIZE=ON -DZEL_TSAN=OFF -DZEL_WERROR=ON -DZEL_BUILD_TESTS=ON -DZEL_BUILD_BENCH=OFF
echo "== ThreadSanitizer"
unset ASAN_OPTIONS UBSAN_OPTIONS
# Any report fails the run: halt_on_error ends the program that made it, and
# the reports of every program, those the shell tests start included, go to
# files that are shown at the end. The tests that interpose the allocator
# skip themselves, as under ASan.
reports=$PWD/build-tsan/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"
show_tsan_reports() {
  local rc=$?
  if compgen -G "$reports/report.*" >/dev/null; then
    cat "$reports"/report.* >&2
    echo "ThreadSanitizer reported (the files are in $reports)" >&2
    rc=1
  fi
  exit "$rc"
}
trap show_tsan_reports EXIT
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/report"
run build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_SANITIZE=OFF -DZEL_TSAN=ON -DZEL_WERROR=ON -DZEL_BUILD_TESTS=ON -DZEL_BUILD_BENCH=OFF
