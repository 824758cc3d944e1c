#!/usr/bin/env bash
# Checks that the seeds write_seeds makes are the ones committed: runs it into
# a scratch folder and compares every file it writes with the same path under
# the corpus folder, so that a change to the builders it uses cannot leave the
# committed seeds behind.
#   check-seeds.sh WRITE_SEEDS CORPUS_DIR
set -euo pipefail
writer=${1:?usage: check-seeds.sh WRITE_SEEDS CORPUS_DIR}
corpus=${2:?usage: check-seeds.sh WRITE_SEEDS CORPUS_DIR}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$writer" "$scratch" >/dev/null
stale=()
written=0
while IFS= read -r -d '' file; do
  written=$((written + 1))
  name=${file#"$scratch"/}
  cmp -s "$file" "$corpus/$name" || stale+=("$name")
done < <(find "$scratch" -type f -print0 | sort -z)
if [ "$written" -eq 0 ]; then
  echo "check-seeds: $writer wrote no seed" >&2
  exit 1
fi
if [ ${#stale[@]} -ne 0 ]; then
  echo "check-seeds: ${#stale[@]} of the $written seeds differ from what $writer writes now" \
    "(missing or changed under $corpus):" >&2
  printf '  %s\n' "${stale[@]}" >&2
  echo "rewrite them with: $writer $corpus" >&2
  exit 1
fi
echo "check-seeds: the $written seeds under $corpus are what the writer makes"
