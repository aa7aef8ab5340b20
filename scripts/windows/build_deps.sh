#!/usr/bin/env bash
# Cross-builds the Windows (i686) dependencies into a prefix from Debian's
# source packages: OpenSSL (static, legacy provider built in), jsoncpp,
# SQLCipher and a minimal curl (HTTP and proxies, no TLS). zlib comes from
# libz-mingw-w64-dev. Idempotent: a dependency whose stamp exists is skipped.
#
#   scripts/windows/build_deps.sh [PREFIX]      (default: build-win-deps)
#
# Environment: VEL_WIN_JOBS (default 4), VEL_WIN_NO_WINE=1 to skip wine32.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
prefix="$(realpath -m "${1:-$root/build-win-deps}")"
jobs="${VEL_WIN_JOBS:-4}"
host=i686-w64-mingw32
work="$prefix/.work"

# Pinned source versions (the newest security upload is not always fetchable).
openssl_v=3.0.17-1~deb12u2
jsoncpp_v=1.9.5-4
sqlcipher_v=3.4.1-2
curl_v=7.88.1-10+deb12u15

# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"

# 1. Packages: the Linux ones (a native compiler and libcrypto for
# SQLCipher's configure), the cross toolchain, deb-src lines, Wine.
"$root/scripts/setup.sh" --windows

mkdir -p "$prefix"/{lib,include,bin} "$work"
cc="$host-gcc-posix"
cxx="$host-g++-posix"
stamp() { [[ -f "$prefix/.stamp-$1" ]]; }
done_stamp() { touch "$prefix/.stamp-$1"; }
fetch() { # fetch SOURCE VERSION -> prints the unpacked folder
  local pkg=$1 ver=$2
  local dir="$work/src-$pkg"
  if ! compgen -G "$dir/$pkg-*/" >/dev/null; then
    rm -rf "$dir"; mkdir -p "$dir"
    # The pinned version, else the newest one the mirror still has (a point
    # release drops superseded sources).
    if ! (cd "$dir" && apt-get source -qq "$pkg=$ver" >&2); then
      echo "warning: $pkg $ver is gone from the mirror; taking the newest source" >&2
      (cd "$dir" && apt-get source -qq "$pkg" >&2)
    fi
  fi
  echo "$dir/$(cd "$dir" && ls -d "$pkg"-*/ | head -1)"
}
toolchain="$root/cmake/toolchain-mingw-i686.cmake"
cmake_cross() {
  cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
    -DBUILD_SHARED_LIBS=OFF "$@"
}

# 2. zlib: the Debian cross package, copied so the prefix is self-contained
# and only the static archive is found.
if ! stamp zlib; then
  cp /usr/$host/lib/libz.a "$prefix/lib/"
  cp /usr/$host/include/zlib.h /usr/$host/include/zconf.h "$prefix/include/"
  done_stamp zlib
fi

# 3. OpenSSL, static; no-module puts the legacy provider inside libcrypto.
if ! stamp openssl; then
  s=$(fetch openssl $openssl_v)
  b="$work/build-openssl"; rm -rf "$b"; mkdir -p "$b"
  (cd "$b" && CC=$cc CXX=$cxx AR=$host-ar RANLIB=$host-ranlib RC=$host-windres \
     perl "$s/Configure" mingw no-shared no-module no-tests no-asm \
     no-engine no-dso no-async --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" \
     > "$b/configure.log" 2>&1 || { tail -n 40 "$b/configure.log" >&2; exit 1; }
   quietly "$b/build.log" make -j"$jobs" build_libs &&
   quietly "$b/install.log" make install_dev)
  done_stamp openssl
fi

# 4. jsoncpp, static.
if ! stamp jsoncpp; then
  s=$(fetch libjsoncpp $jsoncpp_v)
  b="$work/build-jsoncpp"; rm -rf "$b"
  quietly "$work/jsoncpp.log" cmake_cross -S "$s" -B "$b" -DJSONCPP_WITH_TESTS=OFF \
    -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF -DJSONCPP_WITH_EXAMPLE=OFF -DBUILD_STATIC_LIBS=ON \
    -DBUILD_OBJECT_LIBS=OFF
  quietly "$work/jsoncpp.log" cmake --build "$b" -j"$jobs"
  quietly "$work/jsoncpp.log" cmake --install "$b"
  done_stamp jsoncpp
fi

# 5. SQLCipher: the amalgamation is made on the host (tclsh), then compiled
# for Windows against the static libcrypto.
if ! stamp sqlcipher; then
  s=$(fetch sqlcipher $sqlcipher_v)
  b="$work/build-sqlcipher"; rm -rf "$b"; mkdir -p "$b"
  (cd "$b" && quietly "$b/configure.log" "$s/configure" --disable-tcl --enable-tempstore=yes \
     CFLAGS="-DSQLITE_HAS_CODEC" && quietly "$b/build.log" make sqlite3.c)
  flags=(-O2 -DSQLITE_HAS_CODEC -DSQLITE_TEMP_STORE=2 -DSQLITE_THREADSAFE=1
         -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_OMIT_LOAD_EXTENSION
         -DSQLCIPHER_CRYPTO_OPENSSL -DNDEBUG -I"$prefix/include")
  $cc "${flags[@]}" -c "$b/sqlite3.c" -o "$b/sqlite3.o"
  rm -f "$prefix/lib/libsqlcipher.a"
  $host-ar rcs "$prefix/lib/libsqlcipher.a" "$b/sqlite3.o"
  mkdir -p "$prefix/include/sqlcipher"
  cp "$b/sqlite3.h" "$prefix/include/sqlcipher/"
  [[ -f "$b/sqlite3ext.h" ]] && cp "$b/sqlite3ext.h" "$prefix/include/sqlcipher/"
  done_stamp sqlcipher
fi

# 6. curl: HTTP with proxy support only, no TLS, static.
if ! stamp curl; then
  s=$(fetch curl $curl_v)
  b="$work/build-curl"; rm -rf "$b"
  cmake_cross -S "$s" -B "$b" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DCURL_USE_OPENSSL=OFF -DCURL_USE_SCHANNEL=OFF -DCURL_ENABLE_SSL=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_ZLIB=ON \
    -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include" \
    -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF -DCURL_USE_LIBPSL=OFF > "$work/curl.log" 2>&1 ||
    { tail -n 40 "$work/curl.log" >&2; exit 1; }
  quietly "$work/curl.log" cmake --build "$b" -j"$jobs"
  quietly "$work/curl.log" cmake --install "$b"
  done_stamp curl
fi

# 7. GoogleTest for the test programs, from Debian's googletest source.
if ! stamp gtest; then
  b="$work/build-gtest"; rm -rf "$b"
  quietly "$work/gtest.log" cmake_cross -S /usr/src/googletest -B "$b" \
    -Dgtest_disable_pthreads=OFF -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
  quietly "$work/gtest.log" cmake --build "$b" -j"$jobs"
  quietly "$work/gtest.log" cmake --install "$b"
  done_stamp gtest
fi

echo "Windows dependencies in $prefix"
