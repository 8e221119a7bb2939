#!/usr/bin/env bash
# Prints, after a failed ctest run in the build folder $1, a short digest: each failed test
# with the first lines that say why (assertions, sanitizer reports, aborts), then the free
# space where the tests write. A CI log is often read from its end; this puts the reasons there.
set -uo pipefail
build="$1"
log="$build/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
echo
echo "== why the failed tests failed (first lines of each) =="
awk '
  / Testing: / { name = $3; n = 0; buf = ""; next }
  /(Failure$|FAILED  \]|ERROR: AddressSanitizer|ERROR: ThreadSanitizer|runtime error:|thread contract broken|Exception:|Timeout|^  Actual:|Which is:|^Value of:|^Expected|terminate called|Aborted|what\(\):)/ {
    if (n < 5) { buf = buf "   " substr($0, 1, 200) "\n"; n++ }
  }
  /^Test Failed\./ { printf "%s\n%s", name, buf }
  /^Test Passed\./ { n = 0; buf = "" }
' "$log" | head -n 120
echo "== free space =="
df -h "$build" "${TMPDIR:-/tmp}" 2>/dev/null | awk '!seen[$0]++'
