#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds the example
# application against the installed copy, once through pkg-config and once
# through find_package, then runs both.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR CMAKE C_COMPILER GENERATOR LIBDIR [C_FLAGS]
# C_FLAGS are the build's sanitizer flags: an application linking a
# sanitized library has to carry the same runtime.
set -euo pipefail
build_dir="$1" source_dir="$2" cmake="$3" cc="$4" generator="$5" libdir="$6"
c_flags="${7:-}"
source_dir="$(cd "$source_dir" && pwd)"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/vel_install_test.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$cmake" --install "$build_dir" --prefix "$prefix" >"$tmp/install.log" ||
  { cat "$tmp/install.log" >&2; fail "cmake --install"; }

# Layout: header, the real file with two links, nothing internal.
lib="$prefix/$libdir"
[[ -f "$prefix/include/vel_chatroom/vel_chatroom.h" ]] || fail "header not installed"
real="$(cd "$lib" && ls libvel_chatroom.so.0.*)" || fail "versioned library not installed"
[[ "$(readlink "$lib/libvel_chatroom.so.0")" == "$real" ]] || fail "libvel_chatroom.so.0 does not link to $real"
[[ "$(readlink "$lib/libvel_chatroom.so")" == "libvel_chatroom.so.0" ]] || fail "libvel_chatroom.so does not link to libvel_chatroom.so.0"
soname="$(readelf -d "$lib/$real" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')"
[[ "$soname" == "libvel_chatroom.so.0" ]] || fail "SONAME is '$soname'"
if find "$prefix" -name '*internal*' | grep -q .; then fail "internal library installed"; fi
if grep -rq internal "$lib/cmake/vel_chatroom"; then fail "internal library in the CMake package"; fi

expect_output() {
  local out="$1"
  for line in "vel_chatroom initialised; callbacks registered" \
              "room info: room 42 code 20000" "vel_chatroom cleaned up"; do
    grep -qxF "$line" <<<"$out" || { echo "$out" >&2; fail "missing output line: $line"; }
  done
}

# pkg-config, as a Makefile would use it; only the installed copy is on the paths.
export PKG_CONFIG_PATH="$lib/pkgconfig"
flags="$(pkg-config --cflags --libs vel_chatroom)" || fail "pkg-config does not find vel_chatroom"
[[ "$(pkg-config --modversion vel_chatroom)" == "${real#libvel_chatroom.so.}" ]] ||
  fail "pkg-config version differs from the library's"
# shellcheck disable=SC2086
"$cc" $c_flags -std=c99 -Wall -Werror "$source_dir/examples/hello.c" $flags -o "$tmp/hello_pc"
out="$(LD_LIBRARY_PATH="$lib" "$tmp/hello_pc")" || fail "pkg-config build exited with $?"
expect_output "$out"
ldd_out="$(LD_LIBRARY_PATH="$lib" ldd "$tmp/hello_pc")"
grep -qF "$lib/libvel_chatroom.so.0" <<<"$ldd_out" || { echo "$ldd_out" >&2; fail "not the installed copy"; }

# find_package, from a project of its own.
mkdir -p "$tmp/app"
cat >"$tmp/app/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.16)
project(vel_chatroom_app LANGUAGES C)
find_package(vel_chatroom \${WANT_VERSION} REQUIRED)
add_executable(hello "$source_dir/examples/hello.c")
target_link_libraries(hello PRIVATE vel_chatroom::vel_chatroom)
EOF
configure() {
  "$cmake" -S "$tmp/app" -B "$tmp/app/build" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_C_FLAGS="$c_flags" -DCMAKE_PREFIX_PATH="$prefix" -DWANT_VERSION="$1" \
    >"$tmp/configure.log" 2>&1
}
unset PKG_CONFIG_PATH
configure 0.1 || { cat "$tmp/configure.log" >&2; fail "find_package(vel_chatroom 0.1)"; }
"$cmake" --build "$tmp/app/build" >"$tmp/build.log" 2>&1 ||
  { cat "$tmp/build.log" >&2; fail "building against the CMake package"; }
out="$("$tmp/app/build/hello")" || fail "find_package build exited with $?"
expect_output "$out"
ldd_out="$(ldd "$tmp/app/build/hello")"
grep -qF "$lib/libvel_chatroom.so.0" <<<"$ldd_out" || { echo "$ldd_out" >&2; fail "not the installed copy"; }

# Another major version is another SONAME: the package must refuse it.
rm -rf "$tmp/app/build"
if configure 1.0; then fail "find_package(vel_chatroom 1.0) accepted version 0"; fi

echo "install test passed"
