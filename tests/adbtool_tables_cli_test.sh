#!/usr/bin/env bash
# End-to-end checks of adbtool's table commands: tables made from column lists, 100,000
# generated rows of every value form imported from CSV and exported back byte for byte (CSV) and
# value for value (JSON lines), bad rows stopping an import with their line and column while the
# batches before them stay, update and delete by a value and by NULL, and renaming, emptying and
# dropping tables.
# Usage: adbtool_tables_cli_test.sh PATH-TO-ADBTOOL
set -u
tool=$1
source "$(dirname "$0")/cli_checks.sh"
db=$work/t.adb
# The row count `tables` shows for a table.
row_count() {
  "$tool" tables "$1" | awk -v t="$2" '$1 == "table" { f = $2 == t; next }
    f && $1 == "rows" { sub(",", "", $2); print $2; exit }'
}
# check finds nothing wrong: it walks every table's rows and values too.
check_clean() {
  "$tool" check "$1" >"$work/check.out" 2>&1
}

columns="ID AUTOINC, Title VARCHAR(200) NOT NULL, Note CHAR(60), Added DATE, Stamp DATETIME,
  Alarm TIME, Done BOOLEAN, Price FLOAT, Qty INTEGER, Photo BLOB, Body MEMO, Label WIDECHAR(20)"
"$tool" create "$db" >/dev/null
"$tool" create-table "$db" Items "$columns" --sync off
check "create-table" [ $? -eq 0 ]
"$tool" create-table "$db" Sample "$columns"
"$tool" tables "$db" >"$work/tables"
check "tables: new table has no rows" [ "$(row_count "$db" Items)" = 0 ]
check "tables: NOT NULL shown" grep -q "^ *Title  *STRING(200) NOT NULL$" "$work/tables"
check "tables: column types shown" grep -q "^ *Label  *WIDECHAR(20)$" "$work/tables"
check "tables: system directory kept" grep -q "^ *table list *first page [0-9]*$" "$work/tables"

# Column lists that are refused, with the status and a part of the message.
while IFS='|' read -r list status expected; do
  "$tool" create-table "$db" Bad "$list" >/dev/null 2>"$work/err"
  got=$?
  check "create-table '$list': status $got" [ $got -eq "$status" ]
  check "create-table '$list': says $expected" grep -q "$expected" "$work/err"
done <<'CASES'
A INTEGER, B WHATEVER|2|column 'B': unknown type WHATEVER
A BYTES|2|BYTES needs a size
A INTEGER, a DATE|2|named twice
|2|no columns
CASES
"$tool" create-table "$db" items "A INTEGER" >/dev/null 2>"$work/err"
check "create-table: a name in use is refused" [ $? -eq 1 ]
check "create-table: a name in use is named" grep -q "Table 'items' already exists" "$work/err"
"$tool" create-table "$work/missing.adb" T "A INTEGER" >/dev/null 2>&1
check "create-table: no database file" [ $? -eq 1 ]

# 100,000 rows (VEV_CLI_ROWS, which the sanitizer pass lowers) in the canonical CSV form: every column type, NULLs, quoted text with commas,
# quotes, LF and CR LF inside, Windows-1252 and wider characters, dates, date-times and times
# with and without milliseconds, booleans, floats of every kind of shortest form, BLOB hex.
# sample.csv holds the first 2,000 records, sample-crlf.csv the same with CR LF line ends.
rows=${VEV_CLI_ROWS:-100000}
(cd "$work" && python3 - "$rows" 2000) <<'PY'
import datetime, random, sys
rnd = random.Random(20240611)
n, sample = int(sys.argv[1]), int(sys.argv[2])
words = ['alpha', 'beta', 'gamma', 'delta', 'café', 'Müller', 'naïve', '€uro', 'x', 'zeta']
labels = ['Ωμέγα', '日本語', 'emoji 😀', 'plain', 'ÆØÅ', 'a\tb']
specials = ['0.1', '-2.5', '1e+300', '5e-324', '3.141592653589793', '1e+16', '0', '-0',
            '123456.789', '1e-07', '1e-04']
def text(most):
    s = ' '.join(rnd.choice(words) for _ in range(rnd.randint(1, most)))
    k = rnd.random()
    if k < 0.1: s += ', with a comma'
    elif k < 0.15: s = 'say "hi" ' + s
    elif k < 0.2: s += '\nsecond line'
    elif k < 0.22: s += '\r\nafter CR LF'
    return s
def clock():
    t = '%02d:%02d:%02d' % (rnd.randint(0, 23), rnd.randint(0, 59), rnd.randint(0, 59))
    return t + ('.%03d' % rnd.randint(1, 999) if rnd.random() < 0.5 else '')
day0 = datetime.date(1900, 1, 1).toordinal()
def day():
    return datetime.date.fromordinal(day0 + rnd.randint(0, 73000)).isoformat()
cents = [c for c in range(1, 100) if c % 10]
def price():
    if rnd.random() < 0.05: return rnd.choice(specials)
    return '%d.%02d' % (rnd.randint(-10**6, 10**6), rnd.choice(cents))
def field(s):
    return '"' + s.replace('"', '""') + '"' if any(c in s for c in ',"\r\n') else s
# Each column draws from a pool of values in CSV form; '' is NULL.
pools = [
    [field(text(6)) for _ in range(3000)],
    [field(text(8)[:60]) for _ in range(3000)] + [''] * 1300,
    [day() for _ in range(3000)] + [''] * 750,
    [day() + ' ' + clock() for _ in range(3000)] + [''] * 750,
    [clock() for _ in range(3000)] + [''] * 1300,
    ['true', 'false', ''],
    [price() for _ in range(3000)] + [''] * 750,
    [str(rnd.randint(-2**31, 2**31 - 1)) for _ in range(3000)] + [''] * 750,
    ['\\x' + rnd.randbytes(rnd.randint(1, 16)).hex() for _ in range(3000)] + [''] * 2000,
    [field(text(30)) for _ in range(300)] + [''] * 2700,
    [field(l) for l in labels] + [''] * 6,
]
header = 'ID,Title,Note,Added,Stamp,Alarm,Done,Price,Qty,Photo,Body,Label'
rows = [str(i) + ',' + ','.join(rnd.choice(p) for p in pools) for i in range(1, n + 1)]
for name, rows, end in [('big.csv', rows, '\n'), ('sample.csv', rows[:sample], '\n'),
                        ('sample-crlf.csv', rows[:sample], '\r\n')]:
    with open(name, 'w', encoding='utf-8', newline='') as f:
        f.write(header + end + end.join(rows) + end)
PY
check "CSV generated" [ -s "$work/big.csv" ]

"$tool" import "$db" Items "$work/big.csv" --sync off >"$work/out" 2>"$work/err"
check "import $rows rows (status $?)" grep -q "^$rows rows imported$" "$work/out"
check "import: quiet on a non-terminal" [ ! -s "$work/err" ]
"$tool" export "$db" Items >"$work/big.out"
check "export gives the imported CSV back" cmp -s "$work/big.csv" "$work/big.out"
check "tables: $rows rows" [ "$(row_count "$db" Items)" = "$rows" ]
check "check after the import" check_clean "$db"

# CR LF line ends, from standard input; then JSON lines, value for value against the CSV.
"$tool" import "$db" Sample - <"$work/sample-crlf.csv" >"$work/out"
check "import CR LF from standard input" grep -q "^2000 rows imported$" "$work/out"
"$tool" export "$db" Sample --format csv >"$work/sample.out"
check "export of a CR LF import" cmp -s "$work/sample.csv" "$work/sample.out"
"$tool" export "$db" Sample --format jsonl >"$work/sample.jsonl"
python3 - "$work/sample.csv" "$work/sample.jsonl" <<'PY'
import csv, json, sys
with open(sys.argv[1], encoding='utf-8', newline='') as f:
    rows = list(csv.reader(f))
header = rows[0]
numbers = {'ID': int, 'Qty': int, 'Price': float}
lines = open(sys.argv[2], encoding='utf-8').read().split('\n')
assert lines[-1] == '', 'the last line ends with LF'
objects = [json.loads(line) for line in lines[:-1]]
assert len(objects) == len(rows) - 1, (len(objects), len(rows))
for row, obj in zip(rows[1:], objects):
    assert list(obj) == header, list(obj)
    for name, text in zip(header, row):
        value = obj[name]
        if text == '':
            assert value is None, (name, value)
        elif name in numbers:
            assert type(value) in (int, float) and numbers[name](text) == value, (name, text, value)
        elif name == 'Done':
            assert value is (text == 'true'), (name, text, value)
        else:
            assert value == text, (name, text, value)
PY
check "JSON lines match the CSV" [ $? -eq 0 ]

# Auto-increment: numbered after the highest value when left out or empty; a value given stays.
printf 'Title\nleft out\n' | "$tool" import "$db" Sample - >/dev/null
printf 'ID,Title\n,empty\n5000,given\n,after\n' | "$tool" import "$db" Sample - >/dev/null
"$tool" export "$db" Sample | tail -n 4 | cut -d, -f1,2 >"$work/out"
printf '2001,left out\n2002,empty\n5000,given\n5001,after\n' >"$work/expected"
check "auto-increment numbering" cmp -s "$work/expected" "$work/out"

# Bad rows. Each case imports into an empty table in batches of 2 (rows start on line 2): the
# import stops with status 1 naming the line, the column and what is wrong; the batches before
# the bad row stay. ';' stands for a line end.
"$tool" create-table "$db" Small "ID AUTOINC, Name VARCHAR(5) NOT NULL, Born DATE, Pic BLOB, N SMALLINT"
while IFS='|' read -r name csv line column expected kept; do
  "$tool" empty-table "$db" Small
  printf '%s\n' "$csv" | tr ';' '\n' >"$work/bad.csv"
  "$tool" import "$db" Small "$work/bad.csv" --batch 2 >/dev/null 2>"$work/err"
  status=$?
  check "$name: status $status" [ $status -eq 1 ]
  check "$name: names line $line${column:+ and column $column}" \
    grep -q "bad.csv line $line${column:+, column $column}: .*$expected" "$work/err"
  check "$name: $kept rows kept" [ "$(row_count "$db" Small)" = "$kept" ]
done <<'CASES'
unknown column|Name,Colour;a,red|1||no column 'Colour'|0
column named twice|Name,name;a,b|1||column name is named twice|0
NOT NULL column left out|Born;2000-01-01|1||column Name is NOT NULL|0
wrong type|Name,Born;a,2000-01-01;b,2000-01-02;c,2000-01-03;d,2000-02-30|5|Born|'2000-02-30' is not a date|2
integer out of range|Name,N;a,1;b,2;c,40000;d,4|4|N|outside the range of SIGNEDINT16|2
bad hex|Name,Pic;a,\x00;b,\xzz|3|Pic|not \\x followed by pairs of hex digits|0
unterminated quote|Name,Born;a,;b,;c,;"d,2000-01-01|5|Name|not closed|2
text after a closing quote|Name,Born;a,;b,;"c"d,|4|Name|text follows the closing quote|2
text longer than the field|Name;a;b;c;abcdef|5|Name|text of 6 characters is longer than the column's 5|2
NOT NULL value missing|Name,Born;a,;b,;c,;,2000-01-01|5|Name|NOT NULL|2
wrong field count|Name,Born;a,;b,;c,;d|5||1 field, but the header names 2 columns|2
line count across a quoted line end|Name,Born;"x;y",;z,2001-02-29|4|Born|is not a date|0
CASES

# update and delete: each step, what it prints, and the rows after it (ID,Name,Qty,Price,Ok,Pic).
"$tool" create-table "$db" Stock "ID AUTOINC, Name VARCHAR(10) NOT NULL, Qty INTEGER, Price FLOAT, Ok BOOLEAN, Pic BLOB"
printf 'Name,Qty,Price,Ok,Pic\na,1,1.5,true,\\x01\nb,2,,,\nc,1,2.25,false,\\x01\nd,,1.5,true,\ne,1,0.1,,\\xff\n' |
  "$tool" import "$db" Stock - >/dev/null
while IFS='|' read -r command args message rows; do
  # shellcheck disable=SC2086
  "$tool" $command "$db" Stock $args --sync normal >"$work/out" 2>&1
  check "$command $args: says $message" [ "$(cat "$work/out")" = "$message" ]
  "$tool" export "$db" Stock | tail -n +2 >"$work/out"
  printf '%s\n' "$rows" | tr ';' '\n' >"$work/expected"
  check "$command $args: rows after" cmp -s "$work/expected" "$work/out"
done <<'STEPS'
update|--where Qty=1 --set Ok=false --set Name=one|3 rows updated|1,one,1,1.5,false,\x01;2,b,2,,,;3,one,1,2.25,false,\x01;4,d,,1.5,true,;5,one,1,0.1,false,\xff
update|--where Ok= --set Qty=9|1 row updated|1,one,1,1.5,false,\x01;2,b,9,,,;3,one,1,2.25,false,\x01;4,d,,1.5,true,;5,one,1,0.1,false,\xff
update|--where Price=1.50 --set Pic=|2 rows updated|1,one,1,1.5,false,;2,b,9,,,;3,one,1,2.25,false,\x01;4,d,,1.5,true,;5,one,1,0.1,false,\xff
update|--where Pic=\xFF --set Price=-0|1 row updated|1,one,1,1.5,false,;2,b,9,,,;3,one,1,2.25,false,\x01;4,d,,1.5,true,;5,one,1,-0,false,\xff
delete|--where Price=0|1 row deleted|1,one,1,1.5,false,;2,b,9,,,;3,one,1,2.25,false,\x01;4,d,,1.5,true,
delete|--where Price=|1 row deleted|1,one,1,1.5,false,;3,one,1,2.25,false,\x01;4,d,,1.5,true,
delete|--where Name=nobody|0 rows deleted|1,one,1,1.5,false,;3,one,1,2.25,false,\x01;4,d,,1.5,true,
delete|--where Ok=TRUE|1 row deleted|1,one,1,1.5,false,;3,one,1,2.25,false,\x01
STEPS

# rename, empty and drop.
"$tool" rename-table "$db" Stock Goods
check "rename-table" [ $? -eq 0 ]
check "renamed table keeps its rows" [ "$(row_count "$db" Goods)" = 2 ]
"$tool" export "$db" Stock >/dev/null 2>"$work/err"
check "old name gone (status $?)" grep -q "Stock" "$work/err"
"$tool" rename-table "$db" Goods small >/dev/null 2>&1
check "rename-table to a name in use refused" [ $? -eq 1 ]
"$tool" empty-table "$db" Goods --sync off
check "empty-table" [ "$(row_count "$db" Goods)" = 0 ]
check "empty table keeps its columns" grep -q "rows 0, columns 6:" <("$tool" tables "$db")
"$tool" drop-table "$db" Goods
check "drop-table" [ $? -eq 0 ]
check "dropped table not listed" [ -z "$("$tool" tables "$db" | grep "table Goods")" ]
"$tool" drop-table "$db" Goods >/dev/null 2>&1
check "drop-table of a missing table refused" [ $? -eq 1 ]
check "check after the changes" check_clean "$db"
# A repair of the allocation maps keeps every table page: nothing to change, the rows intact.
"$tool" export "$db" Small >"$work/before.csv"
"$tool" check --repair "$db" >"$work/repair.out" 2>&1
check "check --repair changes nothing on a sound file" grep -q "nothing changed" "$work/repair.out"
"$tool" export "$db" Small >"$work/after.csv"
check "check --repair keeps the rows" cmp -s "$work/before.csv" "$work/after.csv"

# Usage errors: status 2 and a message, nothing changed.
while read -r args; do
  # shellcheck disable=SC2086
  "$tool" $args >/dev/null 2>"$work/err"
  status=$?
  check "usage error: $args (status $status)" [ $status -eq 2 ]
  check "usage error named: $args" [ -s "$work/err" ]
done <<CASES
tables
import $db Small
import $db Small $work/bad.csv --batch 0
import $db Small $work/bad.csv --sync fast
export $db Small --format xml
export $db Small --sync off
update $db Small --set Name=a
update $db Small --where Name=a
update $db Small --where Nope=1 --set Name=b
update $db Small --where N=abc --set Name=b
update $db Small --where N=1 --set Name=
delete $db Small
delete $db Small --where Born=yesterday
rename-table $db Small
empty-table $db Small --frobnicate
drop-table $db Small --sync
CASES

finish
