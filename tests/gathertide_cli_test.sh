#!/usr/bin/env bash
# End-to-end checks of the gathertide program: exit status, what it prints, and that it leaves
# the drive untouched when it installs nothing.
# Usage: gathertide_cli_test.sh PATH-TO-GATHERTIDE
set -u
prog=$1
source "$(dirname "$0")/cli_checks.sh"

snapshot() { (cd "$1" && find . -print0 | sort -z | xargs -0 -r stat -c '%n %s %Y' ; \
              find . -type f -print0 | sort -z | xargs -0 -r md5sum); }

run() {  # run DRIVE: sets out, err, status
  out=$("$prog" --drive "$1" --registry "$work/registry.ini" 2>"$work/err")
  status=$?
  err=$(cat "$work/err")
}

# 1. A drive without "QM Temp".
drive=$work/empty && mkdir -p "$drive"
before=$(snapshot "$drive")
run "$drive"
check "empty drive: message" [ "$out" = "No collections were imported." ]
check "empty drive: exit 0" [ "$status" -eq 0 ]
check "empty drive: unchanged" [ "$before" = "$(snapshot "$drive")" ]

# 2. Only Col????? entries without Collection.ini (and a file with such a name).
drive=$work/nocollections && mkdir -p "$drive/QM Temp/Col00001/data" "$drive/QM Temp/col00002"
echo x > "$drive/QM Temp/Col00003"
echo y > "$drive/QM Temp/Col00001/data/file"
before=$(snapshot "$drive")
run "$drive"
check "no collections: message" [ "$out" = "No collections were imported." ]
check "no collections: exit 0" [ "$status" -eq 0 ]
check "no collections: unchanged" [ "$before" = "$(snapshot "$drive")" ]

# 3. One prepared collection and no master database.
drive=$work/nomaster && mkdir -p "$drive/QM Temp/Col00012" "$drive/QM Base"
printf '[Collection]\nName=Birds of the Coast\nGroup=Nature\n' > "$drive/QM Temp/Col00012/Collection.ini"
echo data > "$drive/QM Temp/Col00012/Col00012.adb"
before=$(snapshot "$drive")
run "$drive"
check "no master: exit non-zero" [ "$status" -ne 0 ]
check "no master: names the database" grep -q "Cannot open database 'CollectionsDB'" <<<"$err"
check "no master: nothing on stdout" [ -z "$out" ]
check "no master: unchanged" [ "$before" = "$(snapshot "$drive")" ]

# 4. A folder name whose five characters are not digits ends the run; nothing is removed.
drive=$work/baddigits && mkdir -p "$drive/QM Temp/Col12a45"
printf '[Collection]\nName=X\n' > "$drive/QM Temp/Col12a45/Collection.ini"
before=$(snapshot "$drive")
run "$drive"
check "bad digits: exit non-zero" [ "$status" -ne 0 ]
check "bad digits: conversion error" grep -q "'12a45' is not a valid integer value" <<<"$err"
check "bad digits: unchanged" [ "$before" = "$(snapshot "$drive")" ]

# 5. Options.
"$prog" --help >"$work/help"
check "help: exit 0" [ $? -eq 0 ]
check "help: usage" grep -q "^Usage: gathertide" "$work/help"
"$prog" --bogus >/dev/null 2>&1
check "unknown option: exit 2" [ $? -eq 2 ]
"$prog" --drive "$work/missing" >/dev/null 2>&1
check "missing drive: exit 2" [ $? -eq 2 ]

finish
