#!/usr/bin/env bash
# Installs, once, what the web build and its browser tests need: Debian's
# emscripten, chromium and a Japanese font for the page, node and npm when
# missing, and puppeteer-core from npm (it never downloads a browser).
# Kept apart from install-deps.sh: it is about 235 MB that only the web step uses.
set -euo pipefail
cd "$(dirname "$0")/.."
pkgs=(emscripten chromium fonts-ipafont-gothic)
command -v node >/dev/null || pkgs+=(nodejs)
command -v npm >/dev/null || pkgs+=(npm)
. scripts/apt-missing.sh
apt_install_missing "${pkgs[@]}"
if [ ! -f tests/web/node_modules/puppeteer-core/package.json ]; then
  (cd tests/web && npm ci --no-audit --no-fund --loglevel=error)
fi
