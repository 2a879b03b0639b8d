# Sourced by the supply tests: a scratch folder $t, removed on exit, and `check WHAT COMMAND...`,
# which runs COMMAND and counts a failure (in $failures) naming WHAT when it fails.
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
failures=0
check() {
  local what=$1
  shift
  if ! "$@"; then
    echo "FAIL: $what"
    failures=$((failures + 1))
  fi
}
