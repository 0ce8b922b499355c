# The installer tests' checks, sourced: `check DESCRIPTION COMMAND...` runs COMMAND and prints
# ok or FAIL; `checks` and `failures` count them.
checks=0
failures=0
check() {
  local what=$1
  shift
  checks=$((checks + 1))
  if "$@"; then
    echo "  ok    $what"
  else
    echo "  FAIL  $what"
    failures=$((failures + 1))
  fi
}
