#!/usr/bin/env bash
# End-to-end checks of adbtool's index commands: indexes made over imported rows, rows exported
# and found in index order (case-insensitive and descending columns, key prefixes, ranges), a
# unique index refused over duplicates, check over sound and damaged index pages, and dropping.
# Usage: adbtool_index_cli_test.sh PATH-TO-ADBTOOL
set -u
tool=$1
source "$(dirname "$0")/cli_checks.sh"
db=$work/t.adb
rows=${VEV_CLI_ROWS:-20000}
"$tool" create "$db" --page-size 1024 >/dev/null
"$tool" create-table "$db" Items "ID AUTOINC, Title VARCHAR(12), Qty INTEGER" --sync off
# Titles of letters only (their case-insensitive order is that of their lower-case form), many
# repeated in other letter cases; quantities with NULLs.
(cd "$work" && python3 - "$rows") <<'PY'
import random, sys
rnd = random.Random(7)
n = int(sys.argv[1])
stems = [''.join(rnd.choice('abcdefgh') for _ in range(rnd.randint(1, 6))) for _ in range(n // 8)]
with open('items.csv', 'w') as f:
    f.write('Title,Qty\n')
    for i in range(n):
        t = ''.join(c.upper() if rnd.random() < 0.5 else c for c in rnd.choice(stems))
        q = '' if rnd.random() < 0.1 else str(rnd.randint(-500, 500))
        f.write(t + ',' + q + '\n')
PY
"$tool" import "$db" Items "$work/items.csv" --sync off >/dev/null
"$tool" create-index "$db" Items ByTitle "Title NOCASE, Qty DESC" --sync off
check "create-index over $rows rows" [ $? -eq 0 ]
"$tool" create-index "$db" Items ByID ID --primary
check "create-index --primary" [ $? -eq 0 ]
"$tool" tables "$db" >"$work/tables"
check "tables lists the index" grep -q "^ *ByTitle (Title NOCASE, Qty DESC) root page [0-9]*$" "$work/tables"
check "tables lists the primary index" grep -q "^ *ByID (ID) primary root page" "$work/tables"

# Index order against the same order computed here.
"$tool" export "$db" Items --index ByTitle >"$work/by-title.csv"
python3 - "$work/by-title.csv" <<'PY'
import csv, sys
rows = list(csv.reader(open(sys.argv[1])))[1:]
def key(r):
    q = int(r[2]) if r[2] else None
    # NULL sorts first ascending, so last in a descending column.
    return (r[1].lower(), 1 if q is None else 0, -(q or 0))
assert rows == sorted(rows, key=key), 'not in index order'
ids = [int(r[0]) for r in rows]
assert sorted(ids) == list(range(1, len(ids) + 1)), 'rows missing or repeated'
PY
check "export --index: every row once, in index order" [ $? -eq 0 ]

# find: the rows of a title in any letter case, a prefix of the key; a range of the primary key.
title=$(sed -n 2p "$work/items.csv" | cut -d, -f1)
upper=$(printf '%s' "$title" | tr 'a-z' 'A-Z')
"$tool" find "$db" Items --index ByTitle "$upper" >"$work/found.csv"
awk -F, -v t="$title" 'NR == 1 || tolower($2) == tolower(t)' "$work/by-title.csv" >"$work/expected.csv"
check "find by a title in other letter case" cmp -s "$work/expected.csv" "$work/found.csv"
check "find finds something" [ "$(wc -l <"$work/found.csv")" -gt 1 ]
qty=$(sed -n 2p "$work/found.csv" | cut -d, -f3)
if [ -n "$qty" ]; then
  "$tool" find "$db" Items --index ByTitle "$title" "$qty" --format jsonl >"$work/found.jsonl"
  check "find with two key values" [ "$(grep -c "\"Qty\":$qty}" "$work/found.jsonl")" = "$(wc -l <"$work/found.jsonl")" ]
fi
"$tool" find "$db" Items --index ByID --from 100 --to 109 | cut -d, -f1 >"$work/range"
check "find --from --to" [ "$(tr '\n' ' ' <"$work/range")" = "ID 100 101 102 103 104 105 106 107 108 109 " ]
"$tool" find "$db" Items --index ByID --to 3 | cut -d, -f1 >"$work/range"
check "find --to alone" [ "$(tr '\n' ' ' <"$work/range")" = "ID 1 2 3 " ]
"$tool" find "$db" Items --index ByID --from $((rows - 1)) | cut -d, -f1 >"$work/range"
check "find --from alone" [ "$(tr '\n' ' ' <"$work/range")" = "ID $((rows - 1)) $rows " ]
"$tool" find "$db" Items --index ByID 999999 >"$work/none"
check "find without a match writes the header only" [ "$(cat "$work/none")" = "ID,Title,Qty" ]

# A negative key value is a value, not an option.
"$tool" create-index "$db" Items ByQty Qty --sync off
neg=$(awk -F, 'NR > 1 && $3 ~ /^-/ { print $3; exit }' "$work/by-title.csv")
"$tool" find "$db" Items --index ByQty "$neg" | tail -n +2 | cut -d, -f3 | sort -u >"$work/neg"
check "find by a negative key value ($neg)" [ "$(cat "$work/neg")" = "$neg" ]

"$tool" check "$db" >"$work/check.out" 2>&1
check "check over sound indexes (status $?)" grep -q "no problems found" "$work/check.out"

# A unique index over duplicate titles is refused and leaves nothing behind.
"$tool" create-index "$db" Items UTitle "Title NOCASE" --unique >/dev/null 2>"$work/err"
check "unique index over duplicates refused (status $?)" grep -q "Constraint unique 'UTitle' violated. Duplicate found." "$work/err"
check "refused index not listed" [ -z "$("$tool" tables "$db" | grep UTitle)" ]
"$tool" check "$db" >"$work/check.out" 2>&1
check "nothing left by the refused index" grep -q "no problems found" "$work/check.out"

# Errors and usage errors.
while IFS='|' read -r args status expected; do
  # shellcheck disable=SC2086
  "$tool" $args >/dev/null 2>"$work/err"
  got=$?
  check "$args: status $got" [ $got -eq "$status" ]
  check "$args: says $expected" grep -q "$expected" "$work/err"
done <<CASES
create-index $db Items ByTitle Qty|1|the table has an index of that name
create-index $db Items Other Nope|1|Cannot find index field 'Nope'
create-index $db Items Other Title,|2|a column name is missing
drop-index $db Items Nope|1|Index 'Nope' not found in table 'Items'
find $db Items --index Nope x|2|no index 'Nope'
find $db Items --index ByID 1 2|2|index ByID has 1 columns, 2 values given
find $db Items --index ByID abc|2|ID
find $db Items 1|2|expected FILE TABLE --index NAME
export $db Items --index Nope|2|no index 'Nope'
CASES

# Damage: the primary index's root claims more entries than its page holds.
root=$("$tool" tables "$db" | awk '$1 == "ByID" && /root page/ { print $NF }')
first=$("$tool" info "$db" | awk -F': *' '/^first page at offset/ { print $2 }')
python3 - "$db" "$first" 1024 "$root" <<'PY'
import sys
path, first, size, root = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
with open(path, 'r+b') as f:
    f.seek(first + root * size + 14)
    f.write(b'\xff\x7f')
PY
"$tool" check "$db" >"$work/check.out" 2>&1
status=$?
check "check finds the damaged index (status $status)" [ $status -eq 2 ]
check "check names the index" grep -q "table Items: index ByID: " "$work/check.out"
"$tool" export "$db" Items --index ByID >/dev/null 2>"$work/err"
status=$?
check "export --index over the damage fails cleanly (status $status)" [ $status -eq 1 ]
check "the failure is the engine's error" grep -q "damaged" "$work/err"
"$tool" create-index "$db" Items Other "Title SIDEWAYS" >/dev/null 2>"$work/err"
check "an unknown column option is a usage error (status $?)" grep -q "unknown option 'SIDEWAYS'" "$work/err"
"$tool" drop-index "$db" Items ByTitle
check "drop-index" [ $? -eq 0 ]
check "dropped index not listed" [ -z "$("$tool" tables "$db" | grep "ByTitle (")" ]

finish
