#!/usr/bin/env bash
# Gets everything the Windows (x86-64) build needs on a Debian 12 machine, as root:
# the mingw-w64 cross compilers and wine from Debian, then the third-party libraries,
# built with cmake/mingw-w64-x86_64.cmake into build/windows-deps/prefix:
#
#   curl       Debian 13's (trixie) source package, static, Schannel for TLS, HTTP and
#              HTTPS only, Unicode file names
#   nghttp2    Debian 13's (trixie) source package, static, the library only (HTTP/2
#              for curl)
#   utf8proc   Debian's source package (the machine's release), static
#   GoogleTest the sources Debian's googletest package installs, static (gtest, gmock)
#   nlohmann/json  the headers of Debian's nlohmann-json3-dev
#   zlib       Debian's libz-mingw-w64-dev, in the mingw-w64 sysroot
#
# Source packages are fetched with apt-get source into build/windows-deps/src, from
# the deb-src twins of the machine's own Debian archives, and curl and nghttp2 from
# Debian 13's (an apt setup of our own under build/windows-deps/apt, one source index
# for each; the machine's apt setup is left as it is). Debian 12's curl 7.88 predates
# fixes that Windows users need: HTTP/2 uploads of unknown size (8.0.0, 8.1.1, 8.2.0),
# an IP address in the URL matched against a certificate with a CA file set (8.11),
# ALPN with a mingw-w64 build and under wine (8.13).
# A library is built again only when its Debian version, its build options, the
# compilers or the toolchain file changed; a second run does nothing heavy.
# Each library's build log: build/windows-deps/logs/NAME.log.
#
# A finished prefix is also kept outside the work tree, in the machine's cache
# ($HOISTR_CACHE, default /var/cache/hoistr: windows-deps/KEY.tar and its SHA-256), the
# key being what every library is built from (the recipes below). A fresh clone on
# the same machine unpacks it instead of building; a tar whose SHA-256 does not match
# is thrown away and the libraries are built again.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
toolchain=$repo/cmake/mingw-w64-x86_64.cmake
top=$repo/build/windows-deps
prefix=$top/prefix
sources=$top/src
work=$top/work
logs=$top/logs
stamps=$prefix/share/hoistr-deps
wineprefix=$repo/build/wineprefix
cache=${HOISTR_CACHE:-/var/cache/hoistr}/windows-deps
sysroot=/usr/x86_64-w64-mingw32
jobs=$(nproc)
export DEBIAN_FRONTEND=noninteractive

packages=(
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
  # wine's Schannel does its TLS with GnuTLS, which wine only recommends.
  wine wine64 libgnutls30
  cmake ninja-build pkg-config dpkg-dev
  googletest nlohmann-json3-dev
)

die() { echo "error: $*" >&2; exit 1; }

installed_version() {
  dpkg-query -W -f='${Version}' "$1" 2>/dev/null || die "Debian package $1 is not installed"
}

install_packages() {
  local missing=() p
  for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    mkdir -p "$logs"
    if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; } \
        >"$logs/apt-install.log" 2>&1; then
      tail -n 20 "$logs/apt-install.log" >&2
      die "could not install the Debian packages; see $logs/apt-install.log"
    fi
  fi
}

# --- Debian source packages ---------------------------------------------------------

# Two source indexes of our own: the machine's release (apt_dir) and Debian 13, trixie
# (trixie_dir), which only curl and nghttp2 come from. Each is a folder with its
# sources.list(.d), lists and cache.
apt_dir=$top/apt
trixie_dir=$top/apt/trixie

# apt_in INDEX COMMAND ARGS...: apt-get or apt-cache, with the source index in INDEX.
apt_in() {
  local dir=$1 command=$2
  shift 2
  "$command" \
    -o "Dir::Etc::SourceList=$dir/sources.list" \
    -o "Dir::Etc::SourceParts=$dir/sources.list.d" \
    -o "Dir::State::Lists=$dir/lists" \
    -o "Dir::Cache=$dir/cache" \
    -o "APT::Sandbox::User=root" \
    -o "APT::Get::Only-Source=true" \
    "$@"
}

index_folders() {
  mkdir -p "$1/sources.list.d" "$1/lists/partial" "$1/cache/archives/partial"
}

# The deb-src entries for the Debian archives the machine installs from (its release's
# suites: bookworm, bookworm-updates, bookworm-security), in either format of apt's
# source lists. deb.debian.org when none is found.
write_source_list() {
  local codename list=$apt_dir/sources.list.d/debian-src.sources f
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  index_folders "$apt_dir"
  : >"$apt_dir/sources.list"
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [[ -f $f ]] || continue
      # deb822 stanzas: keep the enabled "deb" ones of our release, as deb-src.
      awk -v c="$codename" 'BEGIN { RS = ""; FS = "\n" }
        {
          deb = 0; ours = 0; off = 0; out = ""
          for (i = 1; i <= NF; i++) {
            line = $i
            if (line ~ /^Types:/ && line ~ /[ \t]deb([ \t]|$)/) { deb = 1; line = "Types: deb-src" }
            if (line ~ /^Suites:/) {
              n = split(line, s, /[ \t]+/)
              for (j = 2; j <= n; j++) if (s[j] == c || index(s[j], c "-") == 1) ours = 1
            }
            if (tolower(line) ~ /^enabled:[ \t]*no/) off = 1
            out = out line "\n"
          }
          if (deb && ours && !off) printf "%s\n", out
        }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [[ -f $f ]] || continue
      # One-line entries: "deb [options] URI SUITE COMPONENTS..."
      awk -v c="$codename" '
        $1 == "deb" {
          line = $0; sub(/^[ \t]*deb[ \t]+/, "", line)
          opts = ""
          if (line ~ /^\[/) { opts = substr(line, 1, index(line, "]")); line = substr(line, index(line, "]") + 1) }
          split(line, w, /[ \t]+/); k = (w[1] == "") ? 2 : 1
          suite = w[k + 1]
          if (suite == c || index(suite, c "-") == 1) print "deb-src " opts " " line
        }' "$f" >>"$apt_dir/sources.list"
    done
  } >"$list"
  if [[ ! -s $list && ! -s $apt_dir/sources.list ]]; then
    cat >"$list" <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $codename-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  fi
}

# Debian 13's deb-src entries (its security archive, trixie and its updates), signed
# by keys that Debian 12's debian-archive-keyring has. The security archive comes
# first: apt fetches a version from the first archive that lists it, and a security
# update is fetched from where it was published (a mirror's main archive may list it
# while its pool does not have it yet).
write_trixie_source_list() {
  index_folders "$trixie_dir"
  : >"$trixie_dir/sources.list"
  cat >"$trixie_dir/sources.list.d/debian-src.sources" <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: trixie-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian
Suites: trixie trixie-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
}

# update_source_index INDEX NAME: fetches the index's package lists; the ones from
# before if that fails and there are any.
update_source_index() {
  local dir=$1 name=$2
  if ! apt_in "$dir" apt-get -qq update >"$logs/apt-source-index-$name.log" 2>&1; then
    if compgen -G "$dir/lists/*Sources*" >/dev/null; then
      echo "warning: could not refresh the Debian source index ($name); using the one from before" >&2
    else
      tail -n 20 "$logs/apt-source-index-$name.log" >&2
      die "could not fetch the Debian source index ($name)"
    fi
  fi
}

# source_versions INDEX NAME: the versions of a source package in the index, newest
# first (dpkg's order, by insertion: a package has few).
source_versions() {
  local dir=$1 name=$2 v i
  local -a sorted=()
  while read -r v; do
    for ((i = ${#sorted[@]}; i > 0; i--)); do
      dpkg --compare-versions "$v" gt "${sorted[i - 1]}" || break
      sorted[i]=${sorted[i - 1]}
    done
    sorted[i]=$v
  done < <(apt_in "$dir" apt-cache showsrc "$name" 2>/dev/null |
    awk -v p="$name" '/^Package:/ { pkg = $2 } /^Version:/ && pkg == p { print $2 }' | sort -u)
  ((${#sorted[@]} == 0)) || printf '%s\n' "${sorted[@]}"
}

# newest_source INDEX NAME: the newest version of a source package in the index that
# can be fetched; fetches it (fetch_source). A mirror can list a version in its index
# before its pool has the files: then the next older one is taken, with a warning.
newest_source() {
  local dir=$1 name=$2 v
  : >"$logs/apt-source-$name.log"
  for v in $(source_versions "$dir" "$name"); do
    if fetch_source "$dir" "$name" "$v" >/dev/null 2>>"$logs/apt-source-$name.log"; then
      echo "$v"
      return
    fi
    echo "warning: Debian's source package $name $v is listed but could not be fetched" \
      "(see $logs/apt-source-$name.log); trying the next older one" >&2
  done
  die "could not fetch Debian's source package $name"
}

# fetch_source INDEX NAME VERSION: fetches and unpacks (with Debian's patches) a source
# package, once per version; prints the unpacked folder. Fails if it cannot be fetched.
fetch_source() {
  local index=$1 name=$2 version=$3 dir
  dir=$sources/$name-${version//:/_}
  if [[ ! -f $dir/.complete ]]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    if ! (cd "$dir" && apt_in "$index" apt-get -q source "$name=$version") >&2; then
      rm -rf "$dir"
      return 1
    fi
    touch "$dir/.complete"
  fi
  # Other versions of the same package are of no more use.
  find "$sources" -mindepth 1 -maxdepth 1 -name "$name-*" ! -name "${dir##*/}" -exec rm -rf {} +
  find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

# --- building -------------------------------------------------------------------------

# Runs one library's build with its output in its log; on failure shows the log's end.
logged() {
  local name=$1 rc; shift
  set +e
  (set -euo pipefail; "$@") >>"$logs/$name.log" 2>&1
  rc=$?
  set -e
  if ((rc != 0)); then
    echo "error: building $name failed; the end of $logs/$name.log:" >&2
    tail -n 40 "$logs/$name.log" >&2
    exit 1
  fi
}

cmake_build() {
  local name=$1 src=$2; shift 2
  local dir=$work/$name
  rm -rf "$dir"
  cmake -S "$src" -B "$dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF \
    "$@"
  cmake --build "$dir" -j "$jobs"
  cmake --install "$dir"
  rm -rf "$dir"
}

# What a library is built from: its version, what it links that we build or install,
# the compilers, the toolchain file, the build steps and options. The stamp in the
# prefix holds it after a good build.
compiler_version=
toolchain_hash=
recipe() {
  local version=$1 uses=$2 build=$3; shift 3
  printf 'version %s\nuses %s\ncompiler %s\ntoolchain %s\nsteps %s\n' \
    "$version" "$uses" "$compiler_version" "$toolchain_hash" \
    "$(declare -f "$build" cmake_build fetch_source apt_in | sha256sum | cut -c1-16)"
  printf 'option %s\n' "$@"
}

# up_to_date NAME RECIPE FILE...: the stamp matches and the installed files are there.
up_to_date() {
  local name=$1 want=$2 f; shift 2
  [[ -f $stamps/$name && "$(cat "$stamps/$name")" == "$want" ]] || return 1
  for f in "$@"; do [[ -e $f ]] || return 1; done
}

# build_dependency NAME VERSION USES BUILD-FUNCTION OPTIONS-ARRAY FILE...
# Runs "BUILD-FUNCTION VERSION OPTIONS..." unless the stamp says it is done already,
# and says which it was.
build_dependency() {
  local name=$1 version=$2 uses=$3 build=$4 want start
  local -n options=$5
  shift 5
  want=$(recipe "$version" "$uses" "$build" "${options[@]}")
  if up_to_date "$name" "$want" "$@"; then
    echo "$name $version: cached"
    return
  fi
  rm -f "$stamps/$name"
  : >"$logs/$name.log"
  start=$SECONDS
  logged "$name" "$build" "$version" "${options[@]}"
  mkdir -p "$stamps"
  printf '%s\n' "$want" >"$stamps/$name"
  echo "$name $version: built ($((SECONDS - start)) s)"
}

build_nghttp2() {
  local version=$1 src; shift
  src=$(fetch_source "$trixie_dir" nghttp2 "$version")
  cmake_build nghttp2 "$src" "$@"
}

build_curl() {
  local version=$1 src; shift
  src=$(fetch_source "$trixie_dir" curl "$version")
  cmake_build curl "$src" "$@"
  # CURL::libcurl names libnghttp2.a by its full path; relative to the prefix instead,
  # the prefix can move with the work tree.
  sed -i "s|$prefix/lib/|\${_IMPORT_PREFIX}/lib/|g" "$prefix"/lib/cmake/CURL/CURLTargets.cmake
  ! grep -q "$prefix" "$prefix"/lib/cmake/CURL/CURLTargets*.cmake
}

build_utf8proc() {
  local version=$1 src; shift
  src=$(fetch_source "$apt_dir" utf8proc "$version")
  cmake_build utf8proc "$src" "$@"
  # Our own pkg-config file: relocatable, and with the definition a static consumer
  # needs (the one utf8proc installs names UTF8PROC_EXPORTS, which is for building it).
  cat >"$prefix/lib/pkgconfig/libutf8proc.pc" <<EOF
prefix=\${pcfiledir}/../..
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libutf8proc
Description: UTF8 processing (static library)
Version: ${version%%-*}
Libs: -L\${libdir} -lutf8proc
Cflags: -I\${includedir} -DUTF8PROC_STATIC
EOF
}

build_googletest() {
  local version=$1; shift
  [[ -f /usr/src/googletest/CMakeLists.txt ]] || die "/usr/src/googletest is missing (package googletest)"
  cmake_build googletest /usr/src/googletest "$@"
}

# Header only. Its own CMake config would add the build machine's /usr/include to every
# target that uses it, so the prefix gets the headers and a config of its own instead.
install_nlohmann_json() {
  local version=$1 upstream dir=$prefix/lib/cmake/nlohmann_json
  upstream=${version#*:}
  upstream=${upstream%%-*}
  mkdir -p "$prefix/include" "$dir"
  rm -rf "$prefix/include/nlohmann"
  cp -a /usr/include/nlohmann "$prefix/include/nlohmann"
  cat >"$dir/nlohmann_jsonConfig.cmake" <<'EOF'
# nlohmann/json, header only: nlohmann_json::nlohmann_json.
if(NOT TARGET nlohmann_json::nlohmann_json)
  get_filename_component(_nlohmann_json_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_nlohmann_json_prefix}/include")
  unset(_nlohmann_json_prefix)
endif()
EOF
  cat >"$work/nlohmann-json-version.cmake" <<'EOF'
include(CMakePackageConfigHelpers)
write_basic_package_version_file("${OUT}" VERSION "${VERSION}"
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
EOF
  cmake -DOUT="$dir/nlohmann_jsonConfigVersion.cmake" -DVERSION="$upstream" \
    -P "$work/nlohmann-json-version.cmake"
  rm -f "$work/nlohmann-json-version.cmake"
}

# The wine prefix the tests run in, set up once here: it takes a while, and wine says
# a lot while it does. A prefix from before that does not say Windows 10 is told so.
wine_ready() {
  local state=ready
  source "$repo/scripts/windows/wine-env.sh"
  if [[ ! -f $wineprefix/system.reg ]]; then
    mkdir -p "$wineprefix"
    : >"$logs/wineprefix.log"
    logged wineprefix "$wine" wineboot -i
    logged wineprefix "$server" -w
    [[ -f $wineprefix/system.reg ]] || die "wineboot made no wine prefix in $wineprefix"
    state=created
  fi
  logged wineprefix wine_windows10
  echo "wine $(installed_version wine64) (prefix build/wineprefix, Windows 10): $state"
}

# --- the machine's cache ----------------------------------------------------------------

# The recipe of every library, in build order, for the versions in the *_version
# variables: what the cache's key is made of. curl's names nghttp2's, as its stamp does.
all_recipes() {
  local nghttp2_recipe
  nghttp2_recipe=$(recipe "$nghttp2_version" "" build_nghttp2 "${nghttp2_options[@]}")
  printf 'nghttp2\n%s\n' "$nghttp2_recipe"
  printf 'curl\n'
  recipe "$curl_version" "nghttp2 $(printf '%s\n' "$nghttp2_recipe" | sha256sum | cut -c1-16), zlib $zlib_version" \
    build_curl "${curl_options[@]}"
  printf 'utf8proc\n'
  recipe "$utf8proc_version" "" build_utf8proc "${utf8proc_options[@]}"
  printf 'googletest\n'
  recipe "$(installed_version googletest)" "" build_googletest "${googletest_options[@]}"
  printf 'nlohmann-json\n'
  recipe "$(installed_version nlohmann-json3-dev)" "" install_nlohmann_json "${no_options[@]}"
}

cache_key() { all_recipes | sha256sum | cut -c1-32; }

# restore_from_cache KEY: the prefix unpacked from the cache's tar for KEY when there
# is one and its SHA-256 matches; fails otherwise (a tar that fails its check goes).
restore_from_cache() {
  local tar=$cache/$1.tar
  [[ -f $tar && -f $tar.sha256 ]] || return 1
  if ! (cd "$cache" && sha256sum --quiet --check "$1.tar.sha256") >/dev/null 2>&1; then
    echo "warning: the cached Windows libraries $tar failed their check; building them again" >&2
    rm -f "$tar" "$tar.sha256"
    return 1
  fi
  rm -rf "$prefix"
  mkdir -p "$prefix"
  tar -xf "$tar" -C "$prefix"
}

# store_in_cache KEY: the finished prefix, as a tar and its SHA-256, written whole or
# not at all; older keys' tars go.
store_in_cache() {
  local key=$1 tmp
  mkdir -p "$cache"
  tmp=$(mktemp "$cache/.$key.XXXXXX")
  tar -cf "$tmp" -C "$prefix" .
  (cd "$cache" && sha256sum "${tmp##*/}" | sed "s| .*\$|  $key.tar|") >"$tmp.sha256"
  find "$cache" -maxdepth 1 -name '*.tar*' ! -name "$key.tar*" -delete
  mv "$tmp" "$cache/$key.tar"
  mv "$tmp.sha256" "$cache/$key.tar.sha256"
}

# --------------------------------------------------------------------------------------

[[ $(id -u) == 0 ]] || die "run as root (it installs Debian packages)"
install_packages
mkdir -p "$prefix/lib/pkgconfig" "$prefix/include" "$sources" "$work" "$logs"

compiler_version=$(installed_version g++-mingw-w64-x86-64-posix)
# The toolchain file's settings, not its comments.
toolchain_hash=$(grep -v -e '^[[:space:]]*#' -e '^[[:space:]]*$' "$toolchain" | sha256sum | cut -c1-16)
echo "mingw-w64 g++ (posix threads) $compiler_version: installed"

zlib_version=$(installed_version libz-mingw-w64-dev)
[[ -f $sysroot/lib/libz.a ]] || die "$sysroot/lib/libz.a is missing (package libz-mingw-w64-dev)"
echo "zlib $zlib_version (libz-mingw-w64-dev): installed"

write_source_list
update_source_index "$apt_dir" "$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")"
write_trixie_source_list
update_source_index "$trixie_dir" trixie

nghttp2_options=(
  -DENABLE_LIB_ONLY=ON -DBUILD_STATIC_LIBS=ON
  -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DENABLE_HTTP3=OFF
  -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF -DBUILD_TESTING=OFF
)
# curl, static, for HTTP and HTTPS (also through HTTP and SOCKS proxies), with TLS from
# Windows itself (Schannel), HTTP/2 from nghttp2 and gzip from zlib.
# ENABLE_UNICODE: the wide-character Windows API, so that a file name that libcurl
# opens itself (the CA file of SSL_CERT_FILE) goes from UTF-8 to UTF-16; without it
# the name goes to the ANSI API and a folder such as C:\Users\Jürgen is not found.
# ALPN: curl 8.14 offers it with Schannel when built by mingw-w64 9 or later (ours is
# 10), on Windows 8.1 and later, and under wine 6 and later: nothing of ours to add.
# NGHTTP2_STATICLIB: nghttp2's header otherwise declares its functions as DLL imports.
curl_options=(
  "-DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB"
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DBUILD_EXAMPLES=OFF -DPICKY_COMPILER=OFF
  -DBUILD_LIBCURL_DOCS=OFF -DBUILD_MISC_DOCS=OFF -DENABLE_CURL_MANUAL=OFF
  -DENABLE_UNICODE=ON
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
  -DUSE_NGHTTP2=ON -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF
  -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DENABLE_ARES=OFF
  -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_WEBSOCKETS=ON
  -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON
  -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_PROXY=OFF
)
utf8proc_options=(-DUTF8PROC_ENABLE_TESTING=OFF)
googletest_options=(-DBUILD_GMOCK=ON -DINSTALL_GTEST=ON)
no_options=()

# The newest version of each source package that the indexes list: the cache's key.
# Building fetches them, and takes an older one where the newest cannot be fetched
# (each library's stamp names the version it was built from).
newest_listed() { source_versions "$1" "$2" | sed -n 1p; }
nghttp2_version=$(newest_listed "$trixie_dir" nghttp2)
curl_version=$(newest_listed "$trixie_dir" curl)
utf8proc_version=$(newest_listed "$apt_dir" utf8proc)
key=$(cache_key)

if [[ -f $stamps/cache-key && "$(cat "$stamps/cache-key")" == "$key" ]]; then
  echo "libraries: up to date in build/windows-deps/prefix"
elif restore_from_cache "$key"; then
  echo "libraries: unpacked from the machine's cache ($cache/$key.tar)"
else
  nghttp2_version=$(newest_source "$trixie_dir" nghttp2)
  curl_version=$(newest_source "$trixie_dir" curl)
  utf8proc_version=$(newest_source "$apt_dir" utf8proc)

  build_dependency nghttp2 "$nghttp2_version" "" build_nghttp2 nghttp2_options \
    "$prefix/lib/libnghttp2.a"

  nghttp2_build=$(sha256sum <"$stamps/nghttp2" | cut -c1-16)
  build_dependency curl "$curl_version" "nghttp2 $nghttp2_build, zlib $zlib_version" \
    build_curl curl_options \
    "$prefix/lib/libcurl.a" "$prefix/lib/cmake/CURL/CURLConfig.cmake"

  build_dependency utf8proc "$utf8proc_version" "" build_utf8proc utf8proc_options \
    "$prefix/lib/libutf8proc.a" "$prefix/lib/pkgconfig/libutf8proc.pc"

  build_dependency googletest "$(installed_version googletest)" "" build_googletest googletest_options \
    "$prefix/lib/libgtest.a" "$prefix/lib/libgmock.a" "$prefix/lib/cmake/GTest/GTestConfig.cmake"

  build_dependency nlohmann-json "$(installed_version nlohmann-json3-dev)" "" install_nlohmann_json no_options \
    "$prefix/include/nlohmann/json.hpp" "$prefix/lib/cmake/nlohmann_json/nlohmann_jsonConfig.cmake"

  # Kept under the key of what the indexes list: a version listed but not fetched
  # (a mirror whose pool lags behind its index) was built as the next older one,
  # and the next run, which sees the same lists, takes that build.
  printf '%s\n' "$key" >"$stamps/cache-key"
  store_in_cache "$key"
  echo "libraries: kept in the machine's cache ($cache/$key.tar)"
fi

wine_ready
