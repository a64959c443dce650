#!/usr/bin/env bash
# On-demand check of the page in WebKitGTK (needs libwebkit2gtk-4.1-dev and
# xvfb-run). Prints the page's state as JSON and writes a snapshot to
# ui/tests/artifacts/webkit.png. Fails when the page's scripts did not start.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(mktemp -d)"
trap 'rm -rf "$build"' EXIT
gcc "$here/probe.c" -o "$build/probe" $(pkg-config --cflags --libs webkit2gtk-4.1)
mkdir -p "$here/../artifacts"
out="$(timeout 60 xvfb-run -a "$build/probe" "file://$here/../../main.html" "$here/../artifacts/webkit.png")"
echo "$out"
echo "$out" | grep -q '"ready":true,"rows":5,"bold":0,"banner":true'
