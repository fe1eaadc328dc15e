#!/bin/bash
# Validates the generated descriptions (Turtle) of the built LV2 bundles against the LV2
# standard's own vocabulary, as lv2_validate does: sord_validate reads the bundle's files
# together with every .ttl of the installed LV2 vocabulary (lv2-dev's /usr/lib/lv2/*.lv2), and
# must find no error. Usage: validate-descriptions.sh BUNDLE.lv2...
set -u
validator=$(command -v sord_validate) || { echo "FAIL: sord_validate is not installed (Debian package sordi)"; exit 1; }
shopt -s nullglob
schema=(/usr/lib/lv2/*.lv2/*.ttl)
((${#schema[@]} > 0)) || { echo "FAIL: no LV2 vocabulary under /usr/lib/lv2 (Debian package lv2-dev)"; exit 1; }
status=0
for bundle in "$@"; do
    files=("$bundle"/*.ttl)
    if ((${#files[@]} == 0)); then
        echo "FAIL: no description in $bundle"
        status=1
        continue
    fi
    out=$("$validator" "${schema[@]}" "${files[@]}" 2>&1)
    summary=$(printf '%s\n' "$out" | grep -E '^Found [0-9]+ errors' | tail -1)
    if [[ $summary == "Found 0 errors"* ]]; then
        echo "PASS: $bundle: $summary"
    else
        echo "FAIL: $bundle: ${summary:-no summary from sord_validate}"
        printf '%s\n' "$out" | grep -v '^$' | head -60
        status=1
    fi
done
exit $status
