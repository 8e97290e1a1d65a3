#!/usr/bin/env bash
# End-to-end checks of adbtool compress/decompress: round trips through files and pipes for every
# method, the packed form read by an independent zlib, and clear failures on bad input.
# Usage: adbtool_cli_test.sh PATH-TO-ADBTOOL
set -u
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
# A clean refusal: non-zero, and not a death by signal (128 + signal number).
refused() { [ "$1" -ne 0 ] && [ "$1" -lt 128 ]; }
check() {
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $name"; fi
}

# Text with some repetition and a binary tail.
for i in $(seq 1 400); do echo "line $i of a sample text, the quick brown fox $((i % 7))"; done >"$work/in"
head -c 3000 /dev/urandom >>"$work/in"
: >"$work/empty"

for method in zlib bzip ppm; do
  for input in in empty; do
    "$tool" compress --method $method --mode 6 "$work/$input" "$work/$input.$method" 2>"$work/err"
    check "$method $input compress" [ $? -eq 0 ]
    "$tool" decompress --method $method "$work/$input.$method" "$work/$input.$method.out"
    check "$method $input decompress" cmp -s "$work/$input" "$work/$input.$method.out"
  done
  "$tool" compress --method $method --mode 9 - - <"$work/in" | "$tool" decompress --method $method - - >"$work/pipe.out"
  check "$method through pipes" cmp -s "$work/in" "$work/pipe.out"
done

# The packed form is the input length (4 bytes, little-endian) and a zlib stream.
if command -v python3 >/dev/null; then
  python3 - "$work/in.zlib" "$work/in" <<'PY'
import sys, zlib, struct
packed = open(sys.argv[1], 'rb').read()
original = open(sys.argv[2], 'rb').read()
assert struct.unpack('<I', packed[:4])[0] == len(original)
assert zlib.decompress(packed[4:]) == original
PY
  check "zlib payload read by python" [ $? -eq 0 ]
fi

# Bad input: a clear message and a non-zero status.
"$tool" compress --method zlib --mode 6 "$work/in" "$work/good.zlib"
head -c 20 "$work/good.zlib" >"$work/cut.zlib"
printf '\xff\xff\xff\x7f' >"$work/huge.zlib"
cat "$work/in" >>"$work/huge.zlib"
for case in "decompress --method zlib $work/cut.zlib $work/o" \
            "decompress --method zlib $work/huge.zlib $work/o" \
            "decompress --method bzip $work/good.zlib $work/o" \
            "compress --method lzma --mode 6 $work/in $work/o" \
            "compress --method bzip --mode 0 $work/in $work/o" \
            "compress --method zlib --mode 6 $work/missing $work/o" \
            "frobnicate"; do
  # shellcheck disable=SC2086
  "$tool" $case >/dev/null 2>"$work/err"
  status=$?
  check "refused: $case" [ $status -ne 0 ]
  check "message: $case" [ -s "$work/err" ]
done
"$tool" --help >/dev/null
check "help" [ $? -eq 0 ]

# Database files: create, describe, list and check; damage is reported, never a crash.
db=$work/new.adb
"$tool" create "$db" --page-size 1024 --extent-pages 8 >/dev/null
check "create" [ $? -eq 0 ]
"$tool" create "$db" >/dev/null 2>&1
check "create refuses an existing file" [ $? -ne 0 ]
"$tool" info "$db" >"$work/info"
check "info" [ $? -eq 0 ]
check "info: page size" grep -q "^page size: *1024$" "$work/info"
check "info: maps consistent" grep -q "allocation maps: *consistent" "$work/info"
"$tool" tables "$db" >"$work/tables"
check "tables" grep -q "table list" "$work/tables"
"$tool" check "$db" >/dev/null
check "check: clean file" [ $? -eq 0 ]
cp "$db" "$work/damaged.adb"
printf '\xff\xff' | dd of="$work/damaged.adb" bs=1 seek=12 conv=notrunc 2>/dev/null
for cmd in info tables check; do
  "$tool" $cmd "$work/damaged.adb" >/dev/null 2>"$work/err"
  status=$?
  check "$cmd on damaged header: refused" refused $status
  check "$cmd on damaged header: message" [ -s "$work/err" ]
done
"$tool" info "$work/in" >/dev/null 2>"$work/err"
status=$?
check "info on a file that is no database" refused $status

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
