#!/usr/bin/env bash
# Every ```yaml block of a Markdown file is well-formed YAML (each
# document of it), and each document is a Kubernetes object (apiVersion,
# kind, metadata.name) or an OpenFaaS stack file (version, provider,
# functions). Needs PyYAML (Debian: python3-yaml).
# Usage: check-yaml.sh FILE.md
set -euo pipefail
for python in python3 /usr/bin/python3; do
  if "$python" -c 'import yaml' 2>/dev/null; then
    exec "$python" - "$1" <<'PY'
import re, sys, yaml
text = open(sys.argv[1], encoding="utf-8").read()
blocks = re.findall(r"^```yaml\n(.*?)^```$", text, re.S | re.M)
if not blocks:
    sys.exit(f"{sys.argv[1]}: no yaml block")
for number, block in enumerate(blocks, 1):
    try:
        documents = list(yaml.safe_load_all(block))
    except yaml.YAMLError as error:
        sys.exit(f"yaml block {number}: {error}")
    for document in documents:
        kubernetes = isinstance(document, dict) and {"apiVersion", "kind"} <= document.keys() and \
            isinstance(document.get("metadata"), dict) and "name" in document["metadata"]
        openfaas = isinstance(document, dict) and {"version", "provider", "functions"} <= document.keys()
        if not (kubernetes or openfaas):
            sys.exit(f"yaml block {number}: neither a Kubernetes object nor a stack file: {document!r}")
    print(f"yaml block {number}: {len(documents)} document(s): "
          + ", ".join(d.get("kind", "stack file") for d in documents))
PY
  fi
done
echo "no python3 with PyYAML (Debian: python3-yaml)" >&2
exit 1
