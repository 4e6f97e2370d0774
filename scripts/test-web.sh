#!/usr/bin/env bash
# The web build (build-web/) and its tests: the page in headless chromium, and
# the wasm against the native program (build/karuvis, built first by test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-web-deps.sh
emcmake cmake -S . -B build-web -DKARUVIS_WEB=ON >/dev/null
cmake --build build-web -j "$(nproc)"
cd tests/web
node --test --test-reporter=spec browser.test.mjs native_vs_wasm.test.mjs
