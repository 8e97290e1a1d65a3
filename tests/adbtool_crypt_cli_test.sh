#!/usr/bin/env bash
# End-to-end checks of adbtool on encrypted databases: a file created under a cipher and a
# password file, filled and read back with the password from a file and from ADB_PASSWORD, a
# wrong password and a missing one refused, check and info on it, none of its rows readable in
# the file, a raw key file, and the names of the ciphers in refusals and in the help.
# Usage: adbtool_crypt_cli_test.sh PATH-TO-ADBTOOL
set -u
tool=$1
source "$(dirname "$0")/cli_checks.sh"
unset ADB_PASSWORD
printf 'correct horse\n' >"$work/pw"
printf 'Correct horse\n' >"$work/bad-pw"
db=$work/secret.adb
# A title that never occurs by chance, and BLOB bytes spelling a text (hex in CSV).
seq 1 400 | sed 's/.*/Confidential ledger line &,/' >"$work/titles"
hex=$(printf 'Hidden blob payload' | od -An -tx1 | tr -d ' \n')
(echo "Title,Photo" && sed 's/$/\\x'"$hex"'/' "$work/titles") >"$work/rows.csv"

"$tool" create "$db" --page-size 1024 --cipher rijndael_256 --cipher-mode cfb \
  --password-file "$work/pw"
check "create with a cipher and a password file (status $?)" [ -f "$db" ]
"$tool" create-table "$db" Ledger "ID AUTOINC, Title VARCHAR(60), Photo BLOB" --sync off \
  --password-file "$work/pw"
check "create-table with the password file (status $?)" [ $? -eq 0 ]
"$tool" import "$db" Ledger "$work/rows.csv" --sync off --password-file "$work/pw" >/dev/null
check "import with the password file (status $?)" [ $? -eq 0 ]
"$tool" export "$db" Ledger --password-file "$work/pw" >"$work/by-file.csv"
check "export with the password file gives the rows back" \
  cmp -s <(cut -d, -f2- "$work/by-file.csv") "$work/rows.csv"
ADB_PASSWORD='correct horse' "$tool" export "$db" Ledger >"$work/by-env.csv"
check "export with ADB_PASSWORD gives the same rows" cmp -s "$work/by-file.csv" "$work/by-env.csv"
check "no title is readable in the file" [ "$(grep -c 'Confidential ledger' "$db")" -eq 0 ]
check "no BLOB text is readable in the file" [ "$(grep -c 'Hidden blob payload' "$db")" -eq 0 ]

# Refusals: a wrong password (the engine's message) and none at all (what is missing).
while IFS='|' read -r name env options expected; do
  # shellcheck disable=SC2086 # the options are words
  ADB_PASSWORD=$env "$tool" export "$db" Ledger $options >/dev/null 2>"$work/err"
  status=$?
  check "$name: status $status" [ $status -eq 1 ]
  check "$name: says $expected" grep -q "$expected" "$work/err"
done <<EOF
wrong password file||--password-file $work/bad-pw|invalid encryption key
wrong ADB_PASSWORD|correct||invalid encryption key
no key|||is encrypted and needs its key
EOF
"$tool" update "$db" Ledger --where "ID=1" --set "Title=x" --sync off 2>"$work/err"
check "a write without the key is refused too" grep -q "needs its key" "$work/err"

"$tool" check "$db" --password-file "$work/pw" >"$work/out"
check "check with the key passes (status $?)" grep -q "no problems found" "$work/out"
check "check with the key reads the structures" [ "$(grep -c '^encrypted:' "$work/out")" -eq 0 ]
"$tool" check "$db" --password-file "$work/bad-pw" >/dev/null 2>"$work/err"
check "check with a wrong key fails (status $?)" grep -q "invalid encryption key" "$work/err"
"$tool" info "$db" >"$work/out"
check "info needs no key and names the cipher" \
  grep -qx "encryption: *Rijndael_256, mode CFB, by password" "$work/out"

# A raw key from a file: its bytes as they are, newline included (24 bytes, all of which
# DES_Triple_24 takes).
printf 'A raw key, newline too:\n' >"$work/key"
keyed=$work/keyed.adb
"$tool" create "$keyed" --cipher DES_Triple_24 --key-file "$work/key"
"$tool" create-table "$keyed" T "ID AUTOINC, Name VARCHAR(40)" --key-file "$work/key" --sync off
printf 'Name\nKeyed row one\nKeyed row two\n' |
  "$tool" import "$keyed" T - --key-file "$work/key" --sync off >/dev/null
"$tool" export "$keyed" T --key-file "$work/key" >"$work/out"
check "a raw key file opens its database" grep -q "Keyed row two" "$work/out"
"$tool" info "$keyed" >"$work/out"
check "info says by key" grep -qx "encryption: *DES_Triple_24, mode CBC, by key" "$work/out"
printf 'A raw key, newline too:' >"$work/other-key"
"$tool" export "$keyed" T --key-file "$work/other-key" >/dev/null 2>"$work/err"
check "the key without its newline is another key (status $?)" \
  grep -q "invalid encryption key" "$work/err"
check "the rows are not readable in the keyed file" [ "$(grep -c 'Keyed row' "$keyed")" -eq 0 ]
: >"$work/empty-key"
head -c 57 /dev/zero >"$work/long-key"
for k in empty-key long-key; do
  "$tool" export "$keyed" T --key-file "$work/$k" >/dev/null 2>"$work/err"
  status=$?
  check "a key file of the wrong size ($k) is refused (status $status)" [ $status -eq 2 ]
  check "and the size is named ($k)" grep -q "a key is 1 to 56" "$work/err"
done

# Creations refused: each leaves no file.
while IFS='|' read -r name options expected; do
  # shellcheck disable=SC2086 # the options are words
  "$tool" create "$work/refused.adb" $options 2>"$work/err"
  status=$?
  check "$name: refused (status $status)" [ $status -ne 0 ]
  check "$name: says $expected" grep -q "$expected" "$work/err"
  check "$name: leaves no file" [ ! -e "$work/refused.adb" ]
done <<EOF
an unknown cipher|--cipher AES --password-file $work/pw|one of: Rijndael_128, Rijndael_256, Blowfish, Twofish_128, Twofish_256, Square, DES_Single_8, DES_Double_8, DES_Double_16, DES_Triple_8, DES_Triple_16, DES_Triple_24
an unknown mode|--cipher Blowfish --cipher-mode GCM --password-file $work/pw|one of: CTS, CBC, CFB, OFB, CFS, ECB, CFB8, OFB8, CFS8
a cipher without a key|--cipher Blowfish|needs a password or key
a password file without a cipher|--password-file $work/pw|needs --cipher
both key files|--cipher Blowfish --password-file $work/pw --key-file $work/key|not both
ECB on 24-byte blocks|--cipher des_triple_24 --cipher-mode ecb --password-file $work/pw|must be a multiple of 24 bytes
EOF

"$tool" --help >"$work/help"
for name in Rijndael_128 Twofish_256 DES_Triple_24 CFS8 ECB; do
  check "--help names $name" grep -qw "$name" "$work/help"
done
"$tool" create --help >"$work/help"
check "create --help names the ciphers" grep -q "DES_Double_16" "$work/help"

finish
