#!/usr/bin/env bash
# Builds the Debian package: a Release tree configured for the prefix /usr,
# with Debian's hardening flags, packed by CPack.
#   scripts/make-deb.sh [build-dir]     (default build/deb)
# The last line of the output is the path of the .deb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build/deb}
"$root/scripts/ensure-deps.sh" dpkg-dev help2man gzip

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cflags="$(dpkg-buildflags --get CFLAGS) $cppflags"
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
ldflags=$(dpkg-buildflags --get LDFLAGS)

cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DZKM_BUILD_TESTS=OFF -DZKM_BUILD_BENCH=OFF -DZKM_MAN_PAGES=ON \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$dir" -j"${ZKM_JOBS:-8}"
rm -rf "$dir/deb"
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$dir"/deb/*.deb
