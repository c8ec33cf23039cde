#!/usr/bin/env bash
# docs/misuse.md names every report and every end of the process that the
# library's sources hold, and no other: each descriptor of a ZEL_REPORT, a
# zel_bug and the zel_fatal format appears in the table as it is logged.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
doc=$src/docs/misuse.md
status=0

# "file:function:line" of every report and of every zel_bug call.
in_sources() {
  grep -ho 'ZEL_REPORT("[^"]*", "[^"]*", [0-9]*)' "$src"/src/*/*.cpp "$src"/src/*/*.h |
    sed -E 's/ZEL_REPORT\("([^"]*)", "([^"]*)", ([0-9]*)\)/\1:\2:\3/'
  grep -ho 'zel_bug("[^"]*", [0-9]*, "[^"]*")' "$src"/src/*/*.cpp |
    sed -E 's/zel_bug\("([^"]*)", ([0-9]*), "([^"]*)"\)/\1:\3:\2/'
}
in_doc() {
  grep -oE '`(BUG at )?[a-z_]+:[a-z_0-9]+:[0-9]+`' "$doc" | tr -d '`' | sed 's/^BUG at //'
}
reports=$(in_sources | sort -u)
listed=$(in_doc | sort -u)
missing=$(comm -23 <(echo "$reports") <(echo "$listed"))
extra=$(comm -13 <(echo "$reports") <(echo "$listed"))
if [ -n "$missing" ]; then
  echo "check-misuse-doc: reports in src/ that docs/misuse.md does not list:" >&2
  echo "$missing" | sed 's/^/  /' >&2
  status=1
fi
if [ -n "$extra" ]; then
  echo "check-misuse-doc: descriptors in docs/misuse.md that src/ does not report:" >&2
  echo "$extra" | sed 's/^/  /' >&2
  status=1
fi
grep -ho 'zel_fatal("[^"%]*' "$src"/src/*/*.cpp | sed 's/zel_fatal("//' | while read -r text; do
  grep -qF "\`$text" "$doc" || { echo "check-misuse-doc: zel_fatal '$text' not in docs/misuse.md" >&2; exit 1; }
done || status=1
[ $status -ne 0 ] || echo "check-misuse-doc: ok ($(wc -l <<<"$reports") descriptors)"
exit $status
