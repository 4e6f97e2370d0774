#!/usr/bin/env bash
# Installs, once, everything the build, the tests, the benchmarks and the fuzzers need.
set -euo pipefail
pkgs=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev libpng-dev
      libtiff-tools libtiff-dev zlib1g-dev libdeflate-dev libjpeg62-turbo-dev imagemagick libsdl2-dev
      xvfb xdotool x11-apps tmux clang libclang-rt-14-dev python3-pil python3-numpy libsixel-bin
      man-db dpkg-dev file xterm kitty)
. "$(dirname "$0")/apt-missing.sh"
apt_install_missing "${pkgs[@]}"
