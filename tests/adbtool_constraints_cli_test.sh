#!/usr/bin/env bash
# End-to-end checks of adbtool's constraints: a parent and child made from the command line,
# NOT NULL, DEFAULT and CHECK columns, an import that breaks a foreign key or a check reported
# with its line and the constraint, cascades through delete and update, a referenced parent that
# cannot be dropped without --cascade, and dropping constraints.
# Usage: adbtool_constraints_cli_test.sh PATH-TO-ADBTOOL
set -u
tool=$1
source "$(dirname "$0")/cli_checks.sh"
db=$work/t.adb
"$tool" create "$db" >/dev/null
"$tool" create-table "$db" Authors "ID INTEGER, Name VARCHAR(40) NOT NULL DEFAULT 'anonymous'" \
  --sync off
"$tool" create-index "$db" Authors PK ID --primary --sync off
"$tool" create-table "$db" Books \
  "ID AUTOINC, AuthorID INTEGER, Title VARCHAR(60) NOT NULL, Copies INTEGER CHECK (MIN 0 MAX 500)" \
  --sync off
"$tool" add-foreign-key "$db" Books FK_Author AuthorID Authors --on-delete cascade \
  --on-update cascade --sync off
check "add-foreign-key" [ $? -eq 0 ]
"$tool" tables "$db" >"$work/tables"
check "tables lists the foreign key" \
  grep -q "FK_Author foreign key (AuthorID) references Authors match default on delete cascade on update cascade" \
  "$work/tables"
check "tables lists the parent's companion" \
  grep -q "FK_Author_Action referenced by Books (AuthorID) through FK_Author" "$work/tables"
check "tables lists the check" grep -q 'check (Copies MIN 0 MAX 500)' "$work/tables"
check "tables shows the default" grep -q "Name  STRING(40) NOT NULL DEFAULT anonymous" "$work/tables"

printf 'ID\n1\n2\n3\n' >"$work/authors.csv"
"$tool" import "$db" Authors "$work/authors.csv" >/dev/null
check "a NOT NULL column with a default may be left out" [ $? -eq 0 ]
check "the default is stored" [ "$("$tool" export "$db" Authors | sed -n 2p)" = "1,anonymous" ]

printf 'AuthorID,Title,Copies\n1,A,5\n2,B,\n1,C,7\n9,D,1\n3,E,2\n' >"$work/books.csv"
"$tool" import "$db" Books "$work/books.csv" >/dev/null 2>"$work/err"
status=$?
check "an import with a missing parent fails (status $status)" [ $status -eq 1 ]
check "the failure names the line and the constraint" \
  grep -q "books.csv line 5: Constraint foreign key 'FK_Author' violated in table 'Books'" "$work/err"
check "nothing of the batch stays" [ "$("$tool" export "$db" Books | wc -l)" -eq 1 ]
printf 'AuthorID,Title,Copies\n1,A,501\n' >"$work/many.csv"
"$tool" import "$db" Books "$work/many.csv" >/dev/null 2>"$work/err"
check "a check names its bound" \
  grep -q "line 2: Constraint '\$C_Check\$Copies' violated. Value in field 'Copies' cannot be greater then '500'" \
  "$work/err"
sed -i '5d' "$work/books.csv"
"$tool" import "$db" Books "$work/books.csv" >/dev/null
check "the good rows import" [ "$("$tool" export "$db" Books | wc -l)" -eq 5 ]

"$tool" update "$db" Authors --where ID=1 --set ID=10 >/dev/null
check "a changed key cascades" [ "$("$tool" export "$db" Books | grep -c "^[0-9]*,10,")" -eq 2 ]
"$tool" delete "$db" Authors --where ID=10 >/dev/null
check "a delete cascades" [ "$("$tool" export "$db" Books | tail -n +2 | cut -d, -f2 | tr '\n' ' ')" = "2 3 " ]
"$tool" update "$db" Books --where Title=B --set AuthorID=77 >/dev/null 2>"$work/err"
check "an update to a missing parent is refused" grep -q "Native error: 11420" "$work/err"

"$tool" drop-table "$db" Authors >/dev/null 2>"$work/err"
status=$?
check "drop-table of a referenced parent fails (status $status)" [ $status -eq 1 ]
check "with its code" grep -q "Cannot delete table 'Authors' - foreign key constraint(s) violated - Native error: 11481" "$work/err"
"$tool" drop-constraint "$db" Authors PK >/dev/null 2>"$work/err"
check "the primary key stays while it is referenced" grep -q "Native error: 11483" "$work/err"
"$tool" drop-constraint "$db" Books FK_Author
check "drop-constraint" [ $? -eq 0 ]
check "the companion went too" [ -z "$("$tool" tables "$db" | grep "FK_Author")" ]
"$tool" drop-table "$db" Authors
check "then the parent drops" [ $? -eq 0 ]
"$tool" create-table "$db" Bad "Q INTEGER CHECK (MIN x)" 2>"$work/err"
status=$?
check "a bad CHECK value is a usage error (status $status)" [ $status -eq 2 ]
check "naming the column" grep -q "at column 'Q': 'x' is not a value" "$work/err"
"$tool" check "$db" >/dev/null
check "check finds nothing wrong" [ $? -eq 0 ]

finish
