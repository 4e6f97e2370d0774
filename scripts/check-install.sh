#!/usr/bin/env bash
# Uses an optimised build as its users do: `cmake --install` into an empty
# prefix, the man page rendered, the library built into a program outside the
# tree from the installed copy alone (pkg-config and find_package, static and
# shared), and the Debian package made and, when run as root (CI), installed
# with apt and run. Usage: scripts/check-install.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
jobs=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sample=$root/samples/sunset.tif
fail() { echo "check-install: $*" >&2; exit 1; }

man_warnings() {
  MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l -Tutf8 "$1" 2>&1 >/dev/null
}

# The program and its files.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/karuvis share/man/man1/karuvis.1 share/bash-completion/completions/karuvis \
         include/moravex/moravex.h share/doc/karuvis/examples/tiff2pnm.cpp \
         share/doc/karuvis/examples/CMakeLists.txt; do
  [ -e "$prefix/$f" ] || fail "$f was not installed"
done
ls "$prefix"/lib*/libmoravex.a "$prefix"/lib*/pkgconfig/moravex.pc \
   "$prefix"/lib*/cmake/moravex/moravexConfig.cmake >/dev/null || fail "the library is incomplete"
grep -q "^MORAVEX library " <<<"$("$prefix/bin/karuvis" --version)" || fail "installed karuvis --version"
warnings=$(man_warnings "$prefix/share/man/man1/karuvis.1")
[ -z "$warnings" ] || fail "man page: $warnings"

# Consumers of the installed library; each must write what the in-tree example writes.
expected=$("$build/examples/tiff2pnm" "$sample" 2>/dev/null | md5sum)
examples=share/doc/karuvis/examples
consume() {   # PREFIX NAME
  local p=$1 name=$2 pc
  pc=$(dirname "$(ls "$p"/lib*/pkgconfig/moravex.pc)")
  (cd "$work" && c++ -std=c++17 -Wall -Wextra -Werror "$p/$examples/tiff2pnm.cpp" \
     $(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs moravex) -Wl,-rpath,"$pc/.." -o "$name-pc")
  cmake -S "$p/$examples" -B "$work/$name-cmake" -DCMAKE_PREFIX_PATH="$p" \
        -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$work/$name-cmake" -j "$jobs" >/dev/null
  for exe in "$work/$name-pc" "$work/$name-cmake/tiff2pnm"; do
    [ "$("$exe" "$sample" 2>/dev/null | md5sum)" = "$expected" ] || fail "$exe writes another image"
  done
}
consume "$prefix" static
# The shared library: only the library is built and installed.
cmake -S . -B build-shared -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
      -DKARUVIS_TESTS=OFF -DKARUVIS_EXAMPLES=OFF >/dev/null
cmake --build build-shared -j "$jobs" --target moravex >/dev/null
cmake --install build-shared --prefix "$work/shared" --component library >/dev/null
consume "$work/shared" shared
grep -q "libmoravex\.so\.1 => $work/shared" <<<"$(ldd "$work/shared-pc")" || fail "not linked to libmoravex.so.1"

# The Debian package.
rm -f "$build"/karuvis_*.deb
(cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; }
deb=$(ls "$build"/karuvis_*.deb)
contents=$(dpkg-deb -c "$deb")
grep -q "\./usr/bin/karuvis$" <<<"$contents" || fail "$deb holds no karuvis"
if [ "$(id -u)" -ne 0 ] || ! command -v apt >/dev/null; then
  echo "check-install: $deb made; installing it needs root and apt (skipped)"
elif [ "$(dpkg-query -W -f='${Status}' karuvis 2>/dev/null)" = "install ok installed" ]; then
  echo "check-install: karuvis is installed on this machine already; $deb not installed"
else
  remove() { dpkg -r karuvis >/dev/null 2>&1 || true; rm -rf "$work"; }
  trap remove EXIT
  DEBIAN_FRONTEND=noninteractive apt install -y -qq -o DPkg::Lock::Timeout=300 "./$deb" \
    >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt install ./$deb"; }
  grep -q "Class R" <<<"$(cd "$work" && /usr/bin/karuvis -i0 "$sample")" || fail "installed karuvis -i0"
  (cd "$work" && KARUVIS_VIDEO=png:deb.png /usr/bin/karuvis "$sample" >/dev/null && [ -s deb.png ]) \
    || fail "installed karuvis shows no image"
  # Some minimal images keep dpkg from installing man pages.
  if [ -e /usr/share/man/man1/karuvis.1 ]; then
    warnings=$(man_warnings /usr/share/man/man1/karuvis.1)
    [ -z "$warnings" ] || fail "installed man page: $warnings"
  fi
fi
echo "check-install: install, consumers and package good"
