# What the script tests share. Source this file.
#   check NAME COMMAND...   runs COMMAND; prints PASS or FAIL! with NAME
#   not COMMAND...          the opposite of COMMAND's status
#   finish                  prints the count; fails if a check failed
#   system_processes FILE TOOL...
#       writes FILE (an SPList) naming every program running now and the
#       TOOLs (by name and by the file name of their executable), so that a
#       guard looks only at the programs a test starts afterwards
passed=0
failed=0
check() {
  if "${@:2}"; then passed=$((passed + 1)); echo "PASS   : $1"; else failed=$((failed + 1)); echo "FAIL!  : $1"; fi
}
not() { ! "$@"; }
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
system_processes() {
  local file=$1 p tool path
  shift
  {
    for p in /proc/[0-9]*; do
      cat "$p/comm" 2>/dev/null
      basename "$(readlink "$p/exe" 2>/dev/null)" 2>/dev/null
      basename "$(tr '\0' '\n' <"$p/cmdline" 2>/dev/null | head -n 1)" 2>/dev/null
    done
    # Tools are often links to differently named programs.
    for tool in "$@"; do
      echo "$tool"
      path=$(command -v "$tool" 2>/dev/null) && basename "$(readlink -f "$path")"
    done
  } | sort -u | sed 's/$/\r/' >"$file"
}
