#!/usr/bin/env bash
# Fails when a source file includes a header of a folder above its own.
# Layers, low to high; config/ and udp/ share a layer and may include each other.
# tests/ and bench/ sit outside the layers and may include anything.
set -euo pipefail
cd "$(dirname "$0")/.."
declare -A rank=([platform]=0 [foundation]=1 [config]=2 [udp]=2 [router]=3 [msocket]=4
                 [control]=5 [service]=6 [desktop]=6)
bad=0
for dir in "${!rank[@]}"; do
  [ -d "$dir" ] || continue
  while IFS=: read -r file line target; do
    to="${target%%/*}"
    [ -n "${rank[$to]:-}" ] || continue
    if [ "$to" != "$dir" ] && [ "${rank[$to]}" -ge "${rank[$dir]}" ] &&
       ! { [ "${rank[$to]}" -eq 2 ] && [ "${rank[$dir]}" -eq 2 ]; }; then
      echo "$file:$line: includes $target from a higher layer" >&2
      bad=$((bad + 1))
    fi
  done < <(grep -HnoE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' "$dir"/* 2>/dev/null |
           sed -E 's/^([^:]+:[0-9]+):.*"([^"]+)"$/\1:\2/')
done
if [ "$bad" -ne 0 ]; then
  echo "check-layers: $bad include(s) go up a layer" >&2
  exit 1
fi
