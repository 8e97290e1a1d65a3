# Sourced by the command-line tests: a scratch folder $work removed on exit; `check NAME
# COMMAND...` runs the command and counts it as passed or failed (naming a failure); `finish`
# prints the counts and gives the script's status.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
check() {
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $name"; fi
}
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
