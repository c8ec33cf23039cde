#!/usr/bin/env bash
# docs/misuse.md and the table of reports (src/common/report_table.h) say
# the same: each MISUSE and INVARIANT row of the table is a row of the
# doc's table of its kind, word for word, and the doc has no other; each
# FATAL row's descriptor is in the doc's table of ends; every row is
# reported somewhere in src/, no descriptor is in two rows, and every
# zel_fatal format of src/ is in the doc.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
doc=$src/docs/misuse.md
table=$src/src/common/report_table.h
status=0

fail() {
  echo "check-misuse-doc: $*" >&2
  status=1
}
indent() { sed 's/^/  /'; }

# KIND<TAB>ID<TAB>| `file:function:number` | misuse | then |, one per row;
# the C strings are unescaped.
rows=$(perl -ne 'my $s = q{"((?:[^"\\\\]|\\\\.)*)"};
  next unless /^ZEL_REPORT_ROW\(([A-Z0-9_]+), ([A-Z]+), $s, $s, ([0-9]+), $s, $s\)$/;
  my @f = ($1, $2, $3, $4, $5, $6, $7);
  s/\\(.)/$1/g for @f;
  print "$f[1]\t$f[0]\t| `$f[2]:$f[3]:$f[4]` | $f[5] | $f[6] |\n";' "$table")
nrows=$(grep -c '^ZEL_REPORT_ROW(' "$table")
[ "$(wc -l <<<"$rows")" -eq "$nrows" ] || fail "report_table.h: a row does not read as ZEL_REPORT_ROW(ID, KIND, \"file\", \"function\", number, \"misuse\", \"then\") on one line"

# The doc's rows of one table, found by the heading line before it.
doc_rows() {
  awk -v start="$1" 'index($0, start) == 1 { on = 1; next }
    on && /^\| `/ { print; seen = 1; next }
    on && seen && !/^\|/ { exit }' "$doc"
}
compare() { # kind, heading, name
  local want have
  want=$(awk -F'\t' -v k="$1" '$1 == k { print $3 }' <<<"$rows" | sort)
  have=$(doc_rows "$2" | sort)
  local missing extra
  missing=$(comm -23 <(echo "$want") <(echo "$have"))
  extra=$(comm -13 <(echo "$want") <(echo "$have"))
  [ -z "$missing" ] || fail "$3 rows of report_table.h that docs/misuse.md does not have as written:
$(indent <<<"$missing")"
  [ -z "$extra" ] || fail "$3 rows of docs/misuse.md that report_table.h does not have:
$(indent <<<"$extra")"
}
compare MISUSE '## Misuses that are reported' misuse
compare INVARIANT 'Broken invariants' invariant

ends=$(awk '/^## / { on = index($0, "## Misuses that end the process") == 1; next } on' "$doc")
while IFS=$'\t' read -r _ id line; do
  # shellcheck disable=SC2016 # the backquotes are the doc's, not the shell's
  d=$(sed -E 's/^\| `([^`]*)`.*/\1/' <<<"$line")
  grep -qF "BUG at $d\`" <<<"$ends" || fail "FATAL row $id ($d) is not in the doc's table of ends"
done < <(awk -F'\t' '$1 == "FATAL"' <<<"$rows")

# shellcheck disable=SC2016 # as above
dups=$(cut -f3 <<<"$rows" | sed -E 's/^\| `([^`]*)`.*/\1/' | sort | uniq -d)
[ -z "$dups" ] || fail "descriptors in more than one row: $dups"

used=$(grep -rhoE '(ZEL_REPORT|ZEL_REPORT_FATAL)\([A-Z0-9_]+\)|ZEL_WARN_ON\(.*, [A-Z0-9_]+\)' \
  "$src"/src --include='*.cpp' --include='*.h' | sed -E 's/.*[(, ]([A-Z0-9_]+)\)$/\1/' | sort -u)
while read -r id; do
  grep -qx "$id" <<<"$used" || fail "row $id is reported nowhere in src/"
done < <(cut -f2 <<<"$rows")

while read -r text; do
  grep -qF "\`$text" "$doc" || fail "zel_fatal '$text' not in docs/misuse.md"
done < <(grep -rhoE 'zel_fatal\("[^"%]*' "$src"/src --include='*.cpp' | sed 's/zel_fatal("//')

[ $status -ne 0 ] || echo "check-misuse-doc: ok ($nrows rows)"
exit $status
