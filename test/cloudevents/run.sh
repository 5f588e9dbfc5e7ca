#!/usr/bin/env bash
# Installs the CloudEvents SDK (package-lock.json's exact versions, from the
# npm registry) into WORK and runs cloudevents_test.mjs there. Skipped
# (status 77) only when Node.js is not installed.
# Usage: run.sh WORK OZO_INVOKE FUNCTION
set -euo pipefail
work=$1 invoke=$2 function=$3
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "Node.js and npm are not installed: skipped"
  exit 77
fi
mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/cloudevents_test.mjs" "$work/"
cd "$work"
if [[ ! -d node_modules/cloudevents ]] || ! cmp -s package-lock.json node_modules/.package-lock.json.copy; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.package-lock.json.copy
fi
node cloudevents_test.mjs "$invoke" "$function"
