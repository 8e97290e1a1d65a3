#!/usr/bin/env bash
# End-to-end checks of large BLOB and memo values from the command line: put-blob and get-blob
# under each compression, through pipes and in an encrypted database; the rows they must find;
# import and export of values of several megabytes; and check over what they stored.
# Usage: adbtool_blob_cli_test.sh PATH-TO-ADBTOOL
set -u
tool=$1
source "$(dirname "$0")/cli_checks.sh"
db=$work/b.adb
"$tool" create "$db" >/dev/null
"$tool" create-table "$db" Docs "ID AUTOINC, Name VARCHAR(20), Plain BLOB, Z BLOB COMPRESS ZLIB 6, \
B BLOB COMPRESS BZIP2 9, P BLOB COMPRESS PPMD 4, Notes MEMO COMPRESS ZLIB 6" --sync off
printf 'Name\nfirst\nsecond\nsecond\n' >"$work/names.csv"
"$tool" import "$db" Docs "$work/names.csv" --sync off >/dev/null

# Two megabytes: random bytes, then text that compresses.
head -c 1000000 /dev/urandom >"$work/value"
seq 1 200000 | sed 's/$/ some words that repeat/' | head -c 1000000 >>"$work/value"
for column in Plain Z B P; do
  "$tool" put-blob "$db" Docs --where Name=first --column $column "$work/value" --sync off \
    >"$work/out"
  check "put-blob into $column" grep -qx "2000000 bytes stored" "$work/out"
  "$tool" get-blob "$db" Docs --where ID=1 --column $column "$work/back.$column"
  check "get-blob from $column gives the same bytes" cmp -s "$work/value" "$work/back.$column"
done
check "compressed values take less room" \
  [ "$(stat -c %s "$db")" -lt $((4 * 2000000)) ]
"$tool" check "$db" >/dev/null
check "check passes over the stored values" [ $? -eq 0 ]

head -c 300000 "$work/value" | "$tool" put-blob "$db" Docs --where ID=1 --column Z - >/dev/null
"$tool" get-blob "$db" Docs --where ID=1 --column Z - | cmp -s - <(head -c 300000 "$work/value")
check "a value through standard input and output replaces the old one" [ $? -eq 0 ]
: >"$work/empty"
"$tool" put-blob "$db" Docs --where ID=1 --column P "$work/empty" >/dev/null
"$tool" export "$db" Docs >"$work/out.csv"
python3 - "$work/out.csv" <<'PY'
import csv, sys
csv.field_size_limit(1 << 30)
rows = list(csv.DictReader(open(sys.argv[1], newline="")))
sys.exit(0 if rows[0]["P"] == "" and rows[0]["Z"] != "" else 1)
PY
check "an empty file makes the value NULL" [ $? -eq 0 ]

"$tool" put-blob "$db" Docs --where Name=second --column Z "$work/value" 2>"$work/err"
status=$?
check "two matching rows are refused (status $status)" [ $status -eq 1 ]
check "and named" grep -q "2 rows match Name=second" "$work/err"
"$tool" get-blob "$db" Docs --where ID=9 --column Z "$work/none" 2>"$work/err"
status=$?
check "no matching row (status $status)" [ $status -eq 1 ]
check "leaves no output file" [ ! -e "$work/none" ] && [ ! -e "$work/none.part" ]
"$tool" get-blob "$db" Docs --where ID=1 --column Name "$work/none" 2>"$work/err"
status=$?
check "a column that is not a BLOB or memo is refused (status $status)" [ $status -eq 2 ]

# Import and export of values of several megabytes, a BLOB and a memo in one row.
python3 - "$work/big.csv" <<'PY'
import random, sys
random.seed(17)
blob = bytes(random.getrandbits(8) for _ in range(2500000))
memo = "".join(random.choice("abc def,\"\n") for _ in range(2000000))
with open(sys.argv[1], "w", newline="") as out:
    out.write('Name,Z,Notes\n')
    out.write('big,\\x' + blob.hex() + ',"' + memo.replace('"', '""') + '"\n')
PY
"$tool" import "$db" Docs "$work/big.csv" --sync off >/dev/null
check "a row with large BLOB and memo values imports" [ $? -eq 0 ]
"$tool" export "$db" Docs >"$work/all.csv"
python3 - "$work/big.csv" "$work/all.csv" <<'PY'
import csv, sys
csv.field_size_limit(1 << 30)
want = list(csv.DictReader(open(sys.argv[1], newline="")))[0]
rows = [r for r in csv.DictReader(open(sys.argv[2], newline="")) if r["Name"] == "big"]
sys.exit(0 if len(rows) == 1 and all(rows[0][k] == v for k, v in want.items()) else 1)
PY
check "and exports byte for byte" [ $? -eq 0 ]

# An encrypted database: the values are stored encrypted and read back with the key.
printf 'blob secret\n' >"$work/pw"
enc=$work/enc.adb
"$tool" create "$enc" --cipher Rijndael_256 --cipher-mode CBC --password-file "$work/pw"
"$tool" create-table "$enc" Docs "ID AUTOINC, Data BLOB" --password-file "$work/pw"
printf 'Data\n\\x01\n' >"$work/one.csv"
"$tool" import "$enc" Docs "$work/one.csv" --password-file "$work/pw" >/dev/null
seq 1 100000 | sed 's/$/ plain marker text/' >"$work/text"
"$tool" put-blob "$enc" Docs --where ID=1 --column Data "$work/text" --password-file "$work/pw" \
  >/dev/null
check "put-blob into an encrypted database" [ $? -eq 0 ]
ADB_PASSWORD='blob secret' "$tool" get-blob "$enc" Docs --where ID=1 --column Data "$work/text.out"
check "get-blob with the key" cmp -s "$work/text" "$work/text.out"
check "the value is not readable in the file" [ "$(grep -c 'plain marker' "$enc")" -eq 0 ]
"$tool" get-blob "$enc" Docs --where ID=1 --column Data "$work/x" 2>/dev/null
status=$?
check "get-blob without the key fails (status $status)" [ $status -eq 1 ]

finish
