#!/usr/bin/env bash
# Checks that the guide shows each file of the examples directory exactly:
# every code block announced by a line "<!-- example: NAME -->" must equal
# the file NAME byte for byte, and (unless --some) every file must be shown
# at least once.
# Usage: check-guide.sh GUIDE.md EXAMPLES_DIR [--some]
set -euo pipefail
guide=$1 examples=$2 every=1
[[ ${3:-} == --some ]] && every=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Writes each announced block to $work/<n>.block and its name to <n>.name.
awk -v out="$work" '
  match($0, /^<!-- example: [^ ]+ -->$/) {
    name = substr($0, 15, length($0) - 18); pending = 1; next
  }
  pending && /^```/ { n++; print name > (out "/" n ".name"); inside = 1; pending = 0;
                      printf "" > (out "/" n ".block"); next }
  pending { print "line " NR ": expected a code block after the example marker" > "/dev/stderr"; exit 1 }
  inside && /^```$/ { inside = 0; next }
  inside { print > (out "/" n ".block") }
' "$guide"

status=0
for name_file in "$work"/*.name; do
  [[ -e $name_file ]] || { echo "the guide shows no examples" >&2; exit 1; }
  name=$(<"$name_file")
  if [[ ! -f $examples/$name ]]; then
    echo "the guide shows $name, which is not in $examples" >&2
    status=1
  elif ! diff -u "$examples/$name" "${name_file%.name}.block" >&2; then
    echo "the guide's copy of $name differs from the file (diff above: file, then guide)" >&2
    status=1
  fi
done
for file in "$examples"/*; do
  ((every)) || break
  name=$(basename "$file")
  grep -qx "<!-- example: $name -->" "$guide" || { echo "the guide never shows $name" >&2; status=1; }
done
exit $status
