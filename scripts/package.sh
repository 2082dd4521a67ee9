#!/usr/bin/env bash
# Builds the two things a user installs, into build/packages:
#   hoistr_<version>_amd64.deb              hoistr, hoistr-server, their manual pages
#   hoistr-<version>-windows-x86_64.zip     hoistr.exe and a short README (CR LF)
# The .deb is a release build with Debian's hardening flags and no tests, made with
# CPack (its dependencies from dpkg-shlibdeps) and checked with lintian; the zip holds
# the statically linked Windows build. Run as root on Debian 12; installs what is
# missing first.
#
# A release's hoistr.exe is signed with Authenticode when HOISTR_SIGNING_PKCS12 names
# the signing certificate and key (see scripts/sign-exe.sh for the password file and
# the time stamp); without it the exe is left unsigned.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh lintian dpkg-dev osslsigncode

# Only this run's packages: earlier versions' would be taken for them.
out=$root/build/packages
rm -rf "$out" build/package/hoistr_*.deb
mkdir -p "$out"

echo "=== package: Debian"
# Every hardening feature Debian has, immediate binding included.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTING=OFF -DHOISTR_WERROR=ON -DHOISTR_TEST_HOOKS=OFF \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
ninja -C build/package >/dev/null
(cd build/package && cpack >/dev/null)
deb=$(ls build/package/hoistr_*_amd64.deb)
cp "$deb" "$out/"
deb=$out/$(basename "$deb")
# Informational tags aside; any error or warning fails the build.
lintian --suppress-tags-from-file /dev/null "$deb" 2>/dev/null | tee "$out/lintian.txt"
if grep -q '^[EW]:' "$out/lintian.txt"; then
  echo "lintian found errors or warnings in $deb" >&2
  exit 1
fi

echo "=== package: Windows"
bash scripts/windows-deps.sh >/dev/null
cmake -S . -B build/windows-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DHOISTR_WERROR=ON -DHOISTR_TEST_HOOKS=OFF -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
ninja -C build/windows-package hoistr >/dev/null
# The program's own version text: the package's, with "-" for Debian's "~".
version=$(dpkg-deb -f "$deb" Version | tr '~' '-')
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
name=hoistr-$version-windows-x86_64
mkdir "$stage/$name"
x86_64-w64-mingw32-strip -o "$stage/hoistr.exe" build/windows-package/hoistr.exe
# Signed after stripping: any later change to the file would break the signature.
if [[ -n ${HOISTR_SIGNING_PKCS12:-} ]]; then
  bash scripts/sign-exe.sh "$stage/hoistr.exe" "$stage/$name/hoistr.exe"
  echo "hoistr.exe signed with $(basename "$HOISTR_SIGNING_PKCS12")"
else
  mv "$stage/hoistr.exe" "$stage/$name/hoistr.exe"
fi
sed 's/$/\r/' packaging/README-windows.txt >"$stage/$name/README.txt"
rm -f "$out/$name.zip"
(cd "$stage" && cmake -E tar cf "$out/$name.zip" --format=zip "$name")

echo "=== packages in $out"
ls -l "$out"/*.deb "$out"/*.zip
dpkg-deb -f "$deb" Depends
