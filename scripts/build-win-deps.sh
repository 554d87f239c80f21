#!/usr/bin/env bash
# Builds the third-party libraries of the Windows build (OpenSSL, libcurl with Schannel,
# libssh with OpenSSL, libyaml, fmt, spdlog, GoogleTest/GMock) as static libraries for
# x86_64-w64-mingw32, from Debian bookworm's own source packages, into a cache folder keyed by
# their versions. Does nothing when that folder is already complete.
#
#   TARNWICK_WIN_DEPS_CACHE  cache root (default /var/cache/tarnwick-win-deps)
#
# The finished prefix is <cache>/<key> (build logs in <cache>/<key>.logs); <cache>/current
# points at it (the toolchain file's default) and its path is the last line printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${TARNWICK_WIN_DEPS_CACHE:-/var/cache/tarnwick-win-deps}
jobs=$(nproc)
triple=x86_64-w64-mingw32
toolchain="$root/cmake/toolchain-mingw64.cmake"
# Debian source package names, in build order (spdlog needs fmt, libssh needs OpenSSL).
sources=(openssl curl libssh libyaml fmtlib spdlog googletest)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
log() { echo "win-deps: $*" >&2; }

ensure_packages() {
  local wanted=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
    binutils-mingw-w64-x86-64 dpkg-dev perl make cmake ninja-build xz-utils)
  local missing=() p
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    log "installing ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >&2
  fi
}

# apt needs a deb-src entry for bookworm to hand out source packages; add our own when none
# answers.
ensure_deb_src() {
  [ -n "$(apt-cache showsrc --only-source libyaml 2>/dev/null)" ] && return 0
  local list=/etc/apt/sources.list.d/tarnwick-win-deps-src.sources
  if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    log "adding bookworm deb-src entries in $list"
    $sudo tee "$list" >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  fi
  $sudo apt-get update -qq
  [ -n "$(apt-cache showsrc --only-source libyaml 2>/dev/null)" ] || {
    log "apt offers no source packages"
    exit 1
  }
}

# Every version of a source package that apt knows, newest first.
versions_of() {
  local sorted=() v i
  for v in $(apt-cache showsrc --only-source "$1" | awk '/^Version:/ {print $2}' | sort -u); do
    i=${#sorted[@]}
    sorted+=("$v")
    while ((i > 0)) && dpkg --compare-versions "${sorted[i - 1]}" lt "$v"; do
      sorted[i]=${sorted[i - 1]}
      sorted[i - 1]=$v
      i=$((i - 1))
    done
  done
  [ ${#sorted[@]} -gt 0 ] || {
    log "no source package $1"
    exit 1
  }
  printf '%s\n' "${sorted[@]}"
}

# Unpacks one source package into $work/src/<name>/ and prints the source tree's path. Takes
# the newest version whose files can all be fetched (a security-archive version may list
# files the mirror does not have); failing that, the newest original tarball that can.
fetch_source() {
  local pkg=$1 dir="$work/src/$1" v upstream tarball
  mkdir -p "$dir"
  local -a versions
  mapfile -t versions < <(versions_of "$pkg")
  for v in "${versions[@]}"; do
    if (cd "$dir" && apt-get source -qq -o APT::Sandbox::User=root "$pkg=$v" >apt.log 2>&1); then
      log "$pkg $v"
      find "$dir" -mindepth 1 -maxdepth 1 -type d
      return 0
    fi
    find "$dir" -mindepth 1 -maxdepth 1 -type d -exec rm -rf {} +
  done
  for v in "${versions[@]}"; do
    upstream=${v#*:}
    upstream=${upstream%-*}
    (cd "$dir" && apt-get source -qq --download-only -o APT::Sandbox::User=root "$pkg=$v" \
      >apt.log 2>&1) || true
    tarball=$(find "$dir" -maxdepth 1 -name "${pkg}_${upstream}.orig.tar.*" ! -name '*.asc' | head -n 1)
    if [ -n "$tarball" ]; then
      log "$pkg $upstream (original tarball only)"
      mkdir -p "$dir/tree"
      tar -xf "$tarball" -C "$dir/tree" --strip-components=1
      echo "$dir/tree"
      return 0
    fi
  done
  log "cannot fetch any source of $pkg"
  exit 1
}

cmake_build() {
  local name=$1 src=$2 t0=$SECONDS t1
  shift 2
  log "building $name"
  cmake -S "$src" -B "$work/build/$name" -G Ninja --toolchain "$toolchain" \
    -DTARNWICK_WIN_DEPS="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@" \
    >"$logs/$name.log" 2>&1 || { tail -n 40 "$logs/$name.log" >&2; exit 1; }
  t1=$SECONDS
  { cmake --build "$work/build/$name" -j "$jobs" && cmake --install "$work/build/$name"; } \
    >>"$logs/$name.log" 2>&1 || { tail -n 40 "$logs/$name.log" >&2; exit 1; }
  log "built $name in $((SECONDS - t0)) s (configure $((t1 - t0)) s)"
}

# OpenSSL reads no file where another account may put one: it loads no configuration unless
# asked (no-autoload-config) and no module or engine at all (no-dso), and the folders it names
# are absolute ones that only administrators may change. --prefix alone would bake in the build
# machine's paths, which Windows takes as relative to the current drive.
build_openssl() {
  local t0=$SECONDS dir="C:/Program Files/Tarnwick/openssl"
  local folders=(OPENSSLDIR="$dir" ENGINESDIR="$dir/engines" MODULESDIR="$dir/modules")
  log "building openssl"
  (
    cd "$1"
    ./Configure mingw64 no-shared no-tests no-autoload-config no-dso --prefix="$prefix" \
      --libdir=lib CC="$triple-gcc-posix" AR="$triple-ar" RANLIB="$triple-ranlib" \
      RC="$triple-windres" &&
      make -j "$jobs" "${folders[@]}" build_libs && make "${folders[@]}" install_dev
  ) >"$logs/openssl.log" 2>&1 || { tail -n 40 "$logs/openssl.log" >&2; exit 1; }
  log "built openssl in $((SECONDS - t0)) s"
}

# Three independent chains, built at once: their configure steps are mostly serial checks.
chain_ssl() {
  build_openssl "${tree[openssl]}"
  cmake_build libssh "${tree[libssh]}" -DWITH_EXAMPLES=OFF -DWITH_GSSAPI=OFF -DWITH_ZLIB=OFF \
    -DWITH_PCAP=OFF -DWITH_NACL=OFF -DWITH_SYMBOL_VERSIONING=OFF -DUNIT_TESTING=OFF \
    -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON
}
chain_curl() {
  cmake_build curl "${tree[curl]}" -DBUILD_CURL_EXE=OFF -DCURL_USE_SCHANNEL=ON \
    -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_LIBPSL=OFF \
    -DUSE_LIBIDN2=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON \
    -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF
}
chain_small() {
  cmake_build libyaml "${tree[libyaml]}"
  cmake_build fmt "${tree[fmtlib]}" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
  cmake_build spdlog "${tree[spdlog]}" -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF \
    -DSPDLOG_BUILD_TESTS=OFF -DSPDLOG_BUILD_BENCH=OFF -DSPDLOG_INSTALL=ON
  cmake_build googletest "${tree[googletest]}" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

ensure_packages
ensure_deb_src

# The key covers every version apt offers, the compiler, the toolchain file and the build
# steps above (not this script's other text).
manifest=$(
  for pkg in "${sources[@]}"; do echo "$pkg $(versions_of "$pkg" | tr '\n' ' ')"; done
  "$triple-gcc-posix" --version | head -n 1
  {
    cat "$toolchain"
    declare -f cmake_build build_openssl chain_ssl chain_curl chain_small
  } | sha256sum | cut -c1-64
)
key=$(printf '%s\n' "$manifest" | sha256sum | cut -c1-16)
prefix="$cache/$key"

$sudo mkdir -p "$cache"
[ -w "$cache" ] || $sudo chown "$(id -u):$(id -g)" "$cache"
exec 9>"$cache/.lock"
flock 9

if [ ! -f "$prefix/.complete" ]; then
  started=$(date +%s)
  rm -rf "$prefix"
  mkdir -p "$prefix"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # Build logs stay beside the prefix, also after a failure.
  logs="$prefix.logs"
  rm -rf "$logs"
  mkdir -p "$logs"

  declare -A tree
  for pkg in "${sources[@]}"; do tree[$pkg]=$(fetch_source "$pkg"); done

  pids=()
  for chain in chain_ssl chain_curl chain_small; do
    $chain &
    pids+=($!)
  done
  failed=0
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  ((failed == 0)) || { log "build failed"; exit 1; }

  printf '%s\n' "$manifest" >"$prefix/manifest.txt"
  touch "$prefix/.complete"
  log "built in $(($(date +%s) - started)) s"
fi

ln -sfn "$key" "$cache/current"
echo "$prefix"
