#!/usr/bin/env bash
# End-to-end checks of adbtool's backup commands: a plain and an encrypted compressed backup,
# what backup-info shows with and without the password, restores that keep an existing file
# unless --force, and truncated or wrongly opened backups that leave the target as it was.
# Usage: adbtool_backup_cli_test.sh PATH-TO-ADBTOOL
set -u
tool=$1
source "$(dirname "$0")/cli_checks.sh"
db=$work/t.adb
"$tool" create "$db" >/dev/null
"$tool" create-table "$db" Items "ID AUTOINC, Title VARCHAR(40)" --sync off
seq 1 3000 | sed 's/^/Item number /' | (echo Title; cat) >"$work/items.csv"
"$tool" import "$db" Items "$work/items.csv" --sync off >/dev/null
"$tool" export "$db" Items >"$work/before.csv"

"$tool" backup "$db" "$work/plain.vbk" --description "plain copy"
check "backup" [ $? -eq 0 ]
"$tool" backup-info "$work/plain.vbk" >"$work/info"
check "backup-info shows the description" grep -qx "description: plain copy" "$work/info"
check "backup-info lists the table" grep -qx "  Items" "$work/info"
check "backup-info shows the size" grep -qx "size:        $(stat -c %s "$db") bytes" "$work/info"

printf 'correct horse\n' >"$work/pw"
"$tool" backup "$db" "$work/secret.vbk" --method bzip --mode 9 --cipher twofish_256 \
  --cipher-mode cts --password-file "$work/pw"
check "an encrypted, compressed backup" [ $? -eq 0 ]
check "it is smaller than the file" [ "$(stat -c %s "$work/secret.vbk")" -lt "$(stat -c %s "$db")" ]
check "no table name is readable in it" [ "$(grep -c Items "$work/secret.vbk")" -eq 0 ]
"$tool" backup-info "$work/secret.vbk" >"$work/info"
status=$?
check "backup-info without the password (status $status)" [ $status -eq 1 ]
check "says it is encrypted by password" grep -qx "encrypted:   yes, by password" "$work/info"
ADB_PASSWORD='correct horse' "$tool" backup-info "$work/secret.vbk" >"$work/info"
check "backup-info with ADB_PASSWORD" grep -qx "  Items" "$work/info"
"$tool" backup "$db" "$work/x.vbk" --cipher blowfish 2>"$work/err"
status=$?
check "--cipher without a password is a usage error (status $status)" [ $status -eq 2 ]

cp "$db" "$work/target.adb"
echo "something else" >"$work/target.adb"
"$tool" restore "$work/secret.vbk" "$work/target.adb" --password-file "$work/pw" 2>"$work/err"
check "an existing file is kept without --force" grep -q "Native error: 50100" "$work/err"
printf 'wrong\n' >"$work/bad-pw"
"$tool" restore "$work/secret.vbk" "$work/target.adb" --force --password-file "$work/bad-pw" \
  2>"$work/err"
check "a wrong password is refused" \
  grep -q "invalid crypto parameters for the backup file - Native error: 50098" "$work/err"
head -c 5000 "$work/secret.vbk" >"$work/short.vbk"
"$tool" restore "$work/short.vbk" "$work/target.adb" --force --password-file "$work/pw" \
  2>"$work/err"
status=$?
check "a truncated backup fails (status $status)" [ $status -eq 1 ]
check "and the target is as it was" [ "$(cat "$work/target.adb")" = "something else" ]
check "no partial file is left" [ -z "$(ls "$work" | grep '\.part$')" ]
"$tool" restore "$work/secret.vbk" "$work/target.adb" --force --password-file "$work/pw"
check "restore --force" [ $? -eq 0 ]
check "the restored file is the original byte for byte" cmp -s "$db" "$work/target.adb"
"$tool" restore "$work/plain.vbk" "$work/new.adb"
"$tool" export "$work/new.adb" Items >"$work/after.csv"
check "the restored rows" cmp -s "$work/before.csv" "$work/after.csv"
"$tool" check "$work/new.adb" >/dev/null
check "the restored file checks clean" [ $? -eq 0 ]

# An encrypted database: backed up with its own key, into a backup under another password.
printf 'db secret\n' >"$work/db-pw"
"$tool" create "$work/enc.adb" --cipher Twofish_128 --cipher-mode CBC --password-file "$work/db-pw"
"$tool" create-table "$work/enc.adb" Notes "ID AUTOINC, Text VARCHAR(100)" \
  --password-file "$work/db-pw"
printf 'Text\nhidden words one\nhidden words two\n' >"$work/notes.csv"
"$tool" import "$work/enc.adb" Notes "$work/notes.csv" --password-file "$work/db-pw" >/dev/null
"$tool" backup "$work/enc.adb" "$work/enc.vbk" 2>"$work/err"
status=$?
check "an encrypted database without its key is refused (status $status)" [ $status -eq 1 ]
"$tool" backup "$work/enc.adb" "$work/enc.vbk" --cipher DES_Triple_24 --cipher-mode CTS \
  --password-file "$work/pw" --db-password-file "$work/db-pw"
check "an encrypted database backed up with its key" [ $? -eq 0 ]
ADB_PASSWORD='correct horse' "$tool" backup-info "$work/enc.vbk" >"$work/info"
check "its backup lists the table" grep -qx "  Notes" "$work/info"
"$tool" restore "$work/enc.vbk" "$work/enc2.adb" --password-file "$work/pw" 2>"$work/err"
status=$?
check "restore checks the database with the backup's key: refused (status $status)" \
  [ $status -eq 1 ]
check "and leaves no file" [ ! -e "$work/enc2.adb" ]
"$tool" restore "$work/enc.vbk" "$work/enc2.adb" --password-file "$work/pw" \
  --db-password-file "$work/db-pw"
check "restored with the database's key" cmp -s "$work/enc.adb" "$work/enc2.adb"
"$tool" export "$work/enc2.adb" Notes --password-file "$work/db-pw" >"$work/notes.out"
check "its rows read back" grep -q "hidden words two" "$work/notes.out"

finish
