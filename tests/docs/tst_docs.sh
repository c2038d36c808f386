#!/usr/bin/env bash
# The documents and shipped files say what the programs are: every option a
# program's --help names is in its manual page's synopsis, every program
# installed into /usr/bin is in the README's table and has a manual page,
# the window's manual page counts its tabs right, and the system-process
# list a new user gets names every program of this package.
# Usage: tst_docs.sh SOURCE-DIR BIN-DIR
set -u
src=$1
bin=$2
. "$src/tests/check_lib.sh"

synopsis() { # the SYNOPSIS section of a manual page, as roff
  sed -n '/^\.SH SYNOPSIS/,/^\.SH /p' "$1" | sed 's/\\-/-/g'
}

for program in quarlin-scan quarlin-quarantine quarlin-update quarlin-db; do
  page="$src/man/$program.1"
  check "$program has a manual page" test -f "$page"
  check "the README's table of installed programs names $program" \
    grep -q "^| the programs (.*\`$program\`" "$src/README.md"
  # Options of another program that a help text mentions are not this one's.
  for option in $("$bin/$program" --help 2>&1 | sed 's/quarlin-[a-z]* --[a-z-]*//g' | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    [ "$option" = --help ] || [ "$option" = --version ] && continue
    check "$program(1)'s synopsis has $option" grep -q -- "$option" <(synopsis "$page")
  done
done

# The system processes a new user gets name this program's own tools: the
# guard never questions them.
for program in quarlin-av quarlin-scan quarlin-quarantine quarlin-update quarlin-db quarlin-execguard; do
  check "the shipped system-process list names $program" grep -qx "$program"$'\r' "$src/data/Options/SPList"
done

# The window's tabs, as its code makes them: each named in the manual page, and counted right.
mapfile -t captions < <(grep -o 'TabPage(Tabs, "[A-Za-z]*", QStringLiteral("[^"]*")' "$src/src/app/main_window.cpp" |
  sed 's/.*QStringLiteral("\(.*\)")/\1/')
words=(zero one two three four five six seven eight)
check "quarlin-av(1) says the window has ${words[${#captions[@]}]} tabs" \
  grep -q "Its window has ${words[${#captions[@]}]} tabs" "$src/man/quarlin-av.1"
for caption in "${captions[@]}"; do
  check "quarlin-av(1) tells of the $caption tab" grep -qx ".B $caption" "$src/man/quarlin-av.1"
done

finish
