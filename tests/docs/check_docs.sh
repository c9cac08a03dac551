#!/usr/bin/env bash
# The documentation's cross-references hold: every relative link in a tracked
# Markdown file names a file or folder of the tree, and every `make TARGET` a
# document shows as a command (in backticks or in a code block) is a target
# the Makefile offers.
# Usage: check_docs.sh SOURCE_DIR
set -euo pipefail
cd "$1"
failures=0

mapfile -t documents < <(git ls-files '*.md' 2>/dev/null || find . -name '*.md' -not -path './build*' -not -path '*/node_modules/*')
[[ ${#documents[@]} -gt 0 ]] || { echo "check_docs: no Markdown files found" >&2; exit 1; }

# Targets: the names before the colon of the Makefile's rule lines.
targets=" $(sed -n -E 's/^([A-Za-z0-9_. -]+):([^=]|$).*/\1/p' Makefile | tr '\n' ' ') "

for document in "${documents[@]}"; do
  folder=$(dirname "$document")
  # Links outside code: [text](target), without a scheme or an anchor-only target.
  while IFS= read -r target; do
    target=${target%%#*}
    [[ -z "$target" ]] && continue
    if [[ ! -e "$folder/$target" ]]; then
      echo "$document: broken link to '$target'" >&2
      failures=$((failures + 1))
    fi
  done < <(awk '/^```/ { fence = !fence; next } !fence' "$document" |
           grep -oE '\]\([^)[:space:]]+\)' | sed -E 's/^\]\((.*)\)$/\1/' | grep -vE '^([a-z]+:|#|/)' || true)
  while IFS= read -r target; do
    if [[ "$targets" != *" $target "* ]]; then
      echo "$document: 'make $target' is not a Makefile target" >&2
      failures=$((failures + 1))
    fi
  done < <({ grep -oE '`make [a-z][a-z0-9-]*' "$document" || true
             awk '/^```/ { fence = !fence; next } fence || /^    /' "$document" |
               grep -oE '^[[:space:]]*make [a-z][a-z0-9-]*' || true; } | sed -E 's/.*make //' | sort -u)
done

if [[ $failures -gt 0 ]]; then
  echo "check_docs: $failures broken reference(s)" >&2
  exit 1
fi
echo "check_docs: ${#documents[@]} documents, links and make targets resolve"
