#!/usr/bin/env bash
# Fails when a source file includes a header of a folder above its own, or a header of
# router/ that is internal to router/ from outside it.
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
# A header of router/ whose first comment says it is internal to router/ is included only
# from router/ (and from tests/, bench/).
while IFS= read -r header; do
  while IFS=: read -r file line; do
    echo "$file:$line: includes $header, which is internal to router/" >&2
    bad=$((bad + 1))
  done < <(for dir in "${!rank[@]}"; do
             [ "$dir" != router ] && [ -d "$dir" ] || continue
             grep -HnE "^[[:space:]]*#[[:space:]]*include[[:space:]]+\"$header\"" "$dir"/* \
               2>/dev/null | cut -d: -f1,2 || true
           done)
done < <(for h in router/*.h; do
           awk '!/^\/\//{exit} /Internal to router\//{found=1} END{exit !found}' "$h" && echo "$h"
         done)
if [ "$bad" -ne 0 ]; then
  echo "check-layers: $bad include(s) go up a layer or into router/'s internals" >&2
  exit 1
fi
