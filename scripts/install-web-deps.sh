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
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ ! -f tests/web/node_modules/puppeteer-core/package.json ]; then
  (cd tests/web && npm ci --no-audit --no-fund --loglevel=error)
fi
