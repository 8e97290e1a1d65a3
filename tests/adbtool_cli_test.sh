#!/usr/bin/env bash
# End-to-end checks of adbtool: compress/decompress round trips through files and pipes for every
# method, the packed form read by an independent zlib, clear failures on bad input; database
# files created, described and checked, damage of every kind `check` knows reported, and
# `check --repair` on damaged, sound, broken and busy files.
# Usage: adbtool_cli_test.sh PATH-TO-ADBTOOL
set -u
tool=$1
source "$(dirname "$0")/cli_checks.sh"
# A clean refusal: non-zero, and not a death by signal (128 + signal number).
refused() { [ "$1" -ne 0 ] && [ "$1" -lt 128 ]; }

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
  "$tool" $cmd "$work/damaged.adb" >"$work/out" 2>"$work/err"
  status=$?
  check "$cmd on damaged header: refused" refused $status
  # check reports what it finds on standard output, the others fail on standard error.
  check "$cmd on damaged header: message" grep -q . "$work/out" "$work/err"
done
"$tool" info "$work/in" >/dev/null 2>"$work/err"
status=$?
check "info on a file that is no database" refused $status

# check: a table of damaged copies of a new file, each with the line check must print. The bytes
# are changed by a small patcher: page N of a 1024-byte-page file starts at 333 + N * 1024, its
# data 21 bytes later; the free-space header (TotalPageCount, FreePageCount) is at 298.
if command -v python3 >/dev/null; then
  patch_db() {
    python3 - "$@" <<'PY'
import struct, sys
path, action = sys.argv[1], sys.argv[2]
args = [int(a, 0) for a in sys.argv[3:]]
data = bytearray(open(path, 'rb').read())
page = lambda n: 333 + n * 1024
total, free = struct.unpack_from('<ii', data, 298)
if action == 'byte':            # offset value [offset value ...]
    for i in range(0, len(args), 2):
        data[args[i]] = args[i + 1]
elif action == 'bit':           # map page, bit, 0/1
    at = page(args[0]) + 21 + args[1] // 8
    data[at] = data[at] | (1 << args[1] % 8) if args[2] else data[at] & ~(1 << args[1] % 8)
elif action == 'pastend':       # mark page TotalPageCount + n in use
    at = page(0) + 21 + (total + args[0]) // 8
    data[at] |= 1 << (total + args[0]) % 8
elif action == 'free':          # FreePageCount += n
    struct.pack_into('<i', data, 302, free + args[0])
elif action == 'leak':          # one more page at the end, in use, reached by nothing
    struct.pack_into('<i', data, 298, total + 1)
    at = page(0) + 21 + total // 8
    data[at] |= 1 << total % 8
    data += bytes(1024)
elif action == 'append':        # n stray bytes after the last page
    data += bytes(args[0])
elif action == 'views':         # the table list on page n holds no tables and unreadable views
    body = struct.pack('<iiiii', 8, 0, 8, 0, 0x7FFFFFFF)
    at = page(args[0]) + 21
    data[at:at + 10 + len(body)] = b'VESF' + struct.pack('<I', len(body)) + b'\0\0' + body
open(path, 'wb').write(data)
print(total)
PY
  }
  list_page=$(sed -n 's/^ *table list *first page \([0-9]*\)$/\1/p' "$work/tables")
  check "tables: table list page found" [ -n "$list_page" ]
  while IFS='|' read -r name patch expected; do
    cp "$db" "$work/case.adb"
    # shellcheck disable=SC2086
    patch_db "$work/case.adb" $patch >/dev/null
    "$tool" check "$work/case.adb" >"$work/out" 2>"$work/err"
    status=$?
    check "check flags $name (status $status)" [ $status -eq 2 ]
    check "check says: $expected" grep -q "$expected" "$work/out"
  done <<CASES
crypto reserved byte|byte 290 1|crypto header: the reserved bytes are not zero
control block without encryption|byte 40 7|crypto header: not encrypted, but the control block is not zero
unknown cipher|byte 286 99|crypto header: unknown algorithm 99
password flag without encryption|byte 288 1|crypto header: not encrypted, but mode 0 and password flag 1
header size|byte 14 44|database header: HeaderSize = 300, not 298
reserved size|byte 22 4|database header: ReservedSize = 4, not 0
session count|byte 20 1|database header: MaxSessionCount = 65538 has more than the 16 bits
session slots|byte 18 3|active-sessions file: 2 slots, but MaxSessionCount = 3
directory entry twice|byte $((333 + 3 * 1024 + 21 + 10 + 14)) 2|the system directory names files of type 2 at pages 4 and 6
unicode flag|byte 297 7|database header: UnicodeNames = 7 is neither 0 nor 255
extent size|byte 16 216 17 1|database header: ExtentPageCount = 472 is above 256
lock bytes|byte 331 1|reserved lock bytes at offset 330 are not zero
file too long|append 100|file length
bit past the page count|pastend 3|past the end (TotalPageCount = [0-9]*) is marked in use
GAM bit cleared|bit 1 0 0|GAM bit of the extent of pages 0..7 is 0
SGAM bit set on a partial extent|bit 2 0 1|SGAM bit of the extent of pages 0..7 is 1, 7 of its pages in use
SGAM bit past the page count|bit 2 1 1|SGAM bit of the extent of pages 8.. past the end
FreePageCount drifted|free 1|FreePageCount = 1, but 0 pages
FreePageCount above the page count|free 100|free-space header: FreePageCount = 100 is outside 0..TotalPageCount = 7
PFS page signature|byte 333 0|allocation page 0 (PFS) has no page signature
system page marked free|bit 0 3 0|page 3 (system directory) is marked free
leaked page|leak|is marked in use but nothing reaches it
unreadable views|views $list_page|table list: the views could not be read
CASES
  cp "$db" "$work/views.adb"
  patch_db "$work/views.adb" views "$list_page" >/dev/null
  "$tool" tables "$work/views.adb" >"$work/out" 2>&1
  check "tables: unreadable views give status 2" [ $? -eq 2 ]
  check "tables: unreadable views are named" grep -q "^views not loaded: " "$work/out"

  # check --repair: a sound file is left as it is; maps with a drifted count, a lagging bit and a
  # leaked page come out consistent, with exactly the leaked page freed.
  cp "$db" "$work/sound.adb"
  "$tool" check --repair "$work/sound.adb" >"$work/out" 2>&1
  check "repair: sound file (status $?)" grep -q "nothing changed" "$work/out"
  check "repair: sound file unchanged" cmp -s "$db" "$work/sound.adb"
  cp "$db" "$work/fix.adb"
  total=$(patch_db "$work/fix.adb" leak)
  patch_db "$work/fix.adb" free 1 >/dev/null
  patch_db "$work/fix.adb" bit 1 0 0 >/dev/null
  "$tool" check "$work/fix.adb" >/dev/null 2>&1
  check "repair: damage seen first" [ $? -eq 2 ]
  "$tool" check --repair "$work/fix.adb" >"$work/out" 2>"$work/err"
  check "repair: status" [ $? -eq 0 ]
  check "repair: the leaked page freed" grep -q "pages freed, reached by nothing (1): $total$" "$work/out"
  check "repair: GAM bit" grep -q "GAM bits fixed: 1" "$work/out"
  check "repair: page count" grep -q "TotalPageCount: $((total + 1)) -> $total" "$work/out"
  "$tool" check "$work/fix.adb" >"$work/out" 2>&1
  check "repair: check clean after" [ $? -eq 0 ]
  "$tool" info "$work/fix.adb" >"$work/out" 2>&1
  check "repair: info consistent after" grep -q "allocation maps: *consistent" "$work/out"

  # Damage that is not the maps' to mend is named after the repair and keeps the status at 2.
  cp "$db" "$work/other.adb"
  patch_db "$work/other.adb" leak >/dev/null
  patch_db "$work/other.adb" byte 297 7 >/dev/null
  "$tool" check --repair "$work/other.adb" >"$work/out" 2>&1
  check "repair: damage left named (status $?)" [ $? -eq 2 ]
  check "repair: damage left named" grep -q "UnicodeNames = 7" "$work/out"
  check "repair: maps mended beside it" grep -q "pages freed, reached by nothing (1)" "$work/out"

  # A file longer than its pages: bits past the end cleared, the stray bytes cut.
  cp "$db" "$work/long.adb"
  patch_db "$work/long.adb" pastend 2 >/dev/null
  patch_db "$work/long.adb" append 3000 >/dev/null
  "$tool" check --repair "$work/long.adb" >"$work/out" 2>"$work/err"
  check "repair: long file (status $?)" grep -q "pages past the end no longer marked in use (1): $((total + 2))" "$work/out"
  check "repair: long file cut" grep -q "file length: $(($(wc -c <"$db") + 3000)) -> $(wc -c <"$db")" "$work/out"
  "$tool" check "$work/long.adb" >/dev/null 2>&1
  check "repair: long file clean after" [ $? -eq 0 ]

  # Refusals change nothing: a structure that cannot be followed, a file another process holds.
  cp "$db" "$work/broken.adb"
  patch_db "$work/broken.adb" byte $((333 + list_page * 1024 + 16)) 9 >/dev/null
  patch_db "$work/broken.adb" free 1 >/dev/null
  patch_db "$work/broken.adb" append 3000 >/dev/null
  cp "$work/broken.adb" "$work/broken.orig"
  "$tool" check --repair "$work/broken.adb" >"$work/out" 2>"$work/err"
  status=$?
  check "repair: incomplete walk refused (status $status)" refused $status
  check "repair: incomplete walk named" grep -q "^table list: " "$work/out"
  check "repair: incomplete walk leaves the file" cmp -s "$work/broken.adb" "$work/broken.orig"
  cp "$work/broken.orig" "$work/held.adb"
  python3 - "$work/held.adb" "$work/held.ready" <<'PY' &
import fcntl, os, struct, sys, time
fd = os.open(sys.argv[1], os.O_RDWR)
# A shared lock on the sentinel byte far past the data: how every opener shares the file.
fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack('hh4xqqi4x', fcntl.F_RDLCK, 0, 1 << 62, 1, 0))
open(sys.argv[2], 'w').close()
time.sleep(30)
PY
  holder=$!
  for _ in $(seq 1 100); do [ -e "$work/held.ready" ] && break; sleep 0.1; done
  "$tool" check --repair "$work/held.adb" >"$work/out" 2>"$work/err"
  status=$?
  "$tool" recover "$work/held.adb" >/dev/null 2>"$work/recover.err"
  recover_status=$?
  kill "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
  check "repair: file held elsewhere refused (status $status)" refused $status
  check "repair: file held elsewhere named" grep -q "open in another process" "$work/err"
  check "repair: file held elsewhere left" cmp -s "$work/held.adb" "$work/broken.orig"
  check "recover: file held elsewhere refused (status $recover_status)" refused $recover_status
  check "recover: file held elsewhere named" grep -q "open in another process" "$work/recover.err"
  "$tool" check --frobnicate "$db" >/dev/null 2>"$work/err"
  check "check: unknown option" [ $? -eq 2 ]

  # Hot journals. A change cut short is laid down by hand after the layout of storage/journal.h:
  # the journal holds the before-images of two regions (the start of an allocation page and the
  # free-space header), the file has those regions overwritten and has grown. Kinds: hot (the
  # journal of this file), copy (written for another file of this database), other (for another
  # database), torn (its header never became whole; the file untouched), tail (a torn record
  # after the two whole ones).
  make_journal() {
    python3 - "$@" <<'PY'
import os, struct, sys, zlib
path, kind = sys.argv[1], sys.argv[2]
crc = lambda b: zlib.crc32(b, 0xFFFFFFFF) ^ 0xFFFFFFFF  # the engine's CRC: no inversions
data = bytearray(open(path, 'rb').read())
st = os.stat(path)
file_id = ((st.st_dev << 40) ^ st.st_ino) & (2**64 - 1)
identity = crc(bytes(data[:298]))
if kind == 'copy': file_id ^= 1
if kind == 'other': identity ^= 1
nonce = 0x1122334455667788
head = b'VEVJRNL\x01' + struct.pack('<IIQQQ', struct.unpack_from('<H', data, 12)[0], identity,
                                     len(data), nonce, file_id) + bytes(20)
head += struct.pack('<I', crc(head))
regions = [(333 + 1024, 64), (298, 12)]
records = b''
for at, n in regions:
    record = struct.pack('<QI', at, n)
    body = bytes(data[at:at + n])
    records += record + struct.pack('<I', crc(struct.pack('<Q', nonce) + record + body)) + body
journal = {'torn': head[:40], 'tail': head + records + records[:20]}.get(kind, head + records)
open(path + '-journal', 'wb').write(journal)
if kind != 'torn':
    for at, n in regions:
        data[at:at + n] = b'\xee' * n
    open(path, 'r+b').write(data + bytes(4096))
PY
  }
  cp "$db" "$work/hot.adb"
  make_journal "$work/hot.adb" hot
  cp "$work/hot.adb" "$work/hot.torn"
  "$tool" check "$work/hot.adb" >"$work/out" 2>&1
  check "check: hot journal is a problem (status $?)" [ $? -eq 2 ]
  check "check: hot journal named" grep -q "^hot journal $work/hot.adb-journal: .*adbtool recover" "$work/out"
  "$tool" info "$work/hot.adb" >"$work/out" 2>&1
  check "info: hot journal (status $?)" [ $? -eq 1 ]
  check "info: hot journal shown" grep -q "^journal: *hot: .*adbtool recover $work/hot.adb" "$work/out"
  "$tool" tables "$work/hot.adb" >/dev/null 2>"$work/err"
  status=$?
  check "read-only open with a hot journal refused (status $status)" refused $status
  check "read-only open refused with 50072" grep -q "left in the middle of a change.*50072" "$work/err"
  "$tool" check --repair "$work/hot.adb" >/dev/null 2>"$work/err"
  check "repair: hot journal refused (status $?)" [ $? -eq 1 ]
  check "repair: hot journal named" grep -q "hot journal" "$work/err"
  check "check and repair leave the torn file" cmp -s "$work/hot.adb" "$work/hot.torn"
  "$tool" recover "$work/hot.adb" >"$work/out" 2>&1
  check "recover: status $?" grep -q "^$work/hot.adb: rolled back 2 region(s)$" "$work/out"
  check "recover: the file as before the change" cmp -s "$work/hot.adb" "$db"
  check "recover: no journal left" [ ! -e "$work/hot.adb-journal" ]
  "$tool" check "$work/hot.adb" >/dev/null 2>&1
  check "recover: check clean after" [ $? -eq 0 ]
  "$tool" info "$work/hot.adb" >"$work/out" 2>&1
  check "info: no journal" grep -q "^journal: *none$" "$work/out"
  check "info: default sync mode" grep -q "^sync mode: *full$" "$work/out"
  "$tool" recover "$work/hot.adb" >"$work/out" 2>&1
  check "recover: nothing to do (status $?)" grep -q "no journal" "$work/out"

  # What recover does with each kind of journal: status, the line it prints, and whether the
  # file ends as before the change (restored) or stays as it was (kept).
  while IFS='|' read -r kind options expected_status expected file_after; do
    cp "$db" "$work/j.adb"
    rm -f "$work/j.adb-journal"
    make_journal "$work/j.adb" "$kind"
    cp "$work/j.adb" "$work/j.before"
    # shellcheck disable=SC2086
    "$tool" recover "$work/j.adb" $options >"$work/out" 2>&1
    status=$?
    check "recover $kind $options: status $status" [ $status -eq "$expected_status" ]
    check "recover $kind $options: says $expected" grep -q "$expected" "$work/out"
    if [ "$file_after" = restored ]; then
      check "recover $kind $options: file restored" cmp -s "$work/j.adb" "$db"
    else
      check "recover $kind $options: file kept" cmp -s "$work/j.adb" "$work/j.before"
      check "recover $kind $options: journal kept" [ -s "$work/j.adb-journal" ]
    fi
  done <<CASES
copy||1|written for another file of this database|kept
copy|--force|0|rolled back 2 region(s)$|restored
other|--force|1|belongs to another database|kept
torn||0|discarded a torn journal|restored
tail||0|rolled back 2 region(s); the rest of the journal is ignored: the journal ends inside a record|restored
CASES
fi

# --sync: accepted by the commands that write (and by info, which shows it); anything but off,
# normal or full is a usage error.
"$tool" create "$work/sync.adb" --sync off >/dev/null
check "create --sync off" [ $? -eq 0 ]
"$tool" info "$work/sync.adb" --sync normal >"$work/out"
check "info --sync normal shown" grep -q "^sync mode: *normal$" "$work/out"
"$tool" check --repair --sync normal "$work/sync.adb" >/dev/null
check "check --repair --sync normal" [ $? -eq 0 ]
for case in "create $work/sync2.adb --sync fast" "create $work/sync2.adb --sync" \
            "info $work/sync.adb --sync FULL" "check --repair --sync 2 $work/sync.adb"; do
  # shellcheck disable=SC2086
  "$tool" $case >/dev/null 2>"$work/err"
  check "usage error: $case (status $?)" [ $? -eq 2 ]
  check "usage error named: $case" grep -q "sync" "$work/err"
done
check "no file made by a refused create" [ ! -e "$work/sync2.adb" ]

finish
