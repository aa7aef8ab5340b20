#!/usr/bin/env bash
# Builds the Debian packages (debian/), checks them with lintian, then
# installs them into a clean Debian 12 root and there builds an example
# against the installed development package and runs it against the
# installed vel_link_server on loopback.
#
#   scripts/package.sh
#
# The packages and the lintian report end up in build-deb/. The clean root is
# a debootstrap minbase (needs root and Debian's mirror), kept as
# build-deb/bookworm-minbase.tar for the next run; its runtime dependencies
# come from the mirror. Where no root can be made (not root, or inside a
# chroot where debootstrap or the mounts fail) the packages are still built
# and checked, and the script ends with status 77 after saying so.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$repo/scripts/setup.sh"
# shellcheck source=scripts/lib.sh
source "$repo/scripts/lib.sh"
mirror="${VEL_DEB_MIRROR:-http://deb.debian.org/debian}"
out="$repo/build-deb"
mkdir -p "$out"
say() { echo "package: $*" >&2; }

# dpkg-buildpackage writes beside the source tree: build in a scratch copy of
# the working tree (tracked and untracked files, no build folders).
work="$(mktemp -d "$out/work.XXXXXX")"
root="$out/root"
# Removes the root, first unmounting whatever is mounted under it (also what
# an interrupted run left): never rm -rf through a bound /dev.
drop_root() {
  local point
  while read -r point; do
    umount -R "$point" 2>/dev/null || umount -R -l "$point" 2>/dev/null || true
  done < <(awk -v r="$root/" 'index($2, r) == 1 { print $2 }' /proc/mounts 2>/dev/null | sort -r)
  if grep -q " $root/" /proc/mounts 2>/dev/null; then
    say "not removing $root: something is still mounted under it"
    return 1
  fi
  rm -rf "$root"
}
cleanup() {
  local status=$?
  drop_root || status=1
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/src"
if git -C "$repo" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$repo" ls-files -z --cached --others --exclude-standard |
    tar -C "$repo" --null -T - -cf - | tar -C "$work/src" -xf -
else
  tar -C "$repo" --exclude='./build*' -cf - . | tar -C "$work/src" -xf -
fi
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
started=$SECONDS
say "building the packages (log in $out/build.log)"
(cd "$work/src" &&
  quietly "$out/build.log" env DEB_BUILD_OPTIONS="parallel=${VEL_BUILD_JOBS:-$(nproc)}" \
    dpkg-buildpackage -us -uc -b)
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out/"
say "built in $((SECONDS - started)) s: $(cd "$out" && echo *.deb)"

# Errors fail the run; every warning left has an override or a reason in
# debian/README.source.
say "lintian (report in $out/lintian.txt)"
lintian_status=0
lintian --fail-on error --pedantic "$out"/*.changes >"$out/lintian.txt" 2>&1 || lintian_status=$?
grep -v 'running with root privileges' "$out/lintian.txt" >&2 || true
if ((lintian_status != 0)); then
  say "lintian found errors"
  exit 1
fi

skip() {
  say "clean-root check skipped: $*"
  exit 77
}
# Inside a chroot (scripts/fresh_check.sh) making another root may well be
# refused: skipped there. On a machine of its own it is a failure.
no_root() {
  local status=0
  ischroot || status=$?
  if ((status != 1)); then skip "$* (inside a chroot)"; fi
  say "$*"
  exit 1
}
[[ $(id -u) -eq 0 ]] || skip "it needs root (debootstrap, chroot, mounts)"
base="$out/bookworm-minbase.tar"
if [[ ! -f "$base" ]]; then
  say "making a Debian 12 minbase root (first run only; log in $out/debootstrap.log)"
  drop_root
  if ! debootstrap --variant=minbase bookworm "$root" "$mirror" >"$out/debootstrap.log" 2>&1; then
    tail -n 5 "$out/debootstrap.log" >&2
    drop_root
    no_root "debootstrap cannot make a root"
  fi
  printf '%s\n' "deb $mirror bookworm main" "deb $mirror bookworm-updates main" \
    "deb http://deb.debian.org/debian-security bookworm-security main" \
    >"$root/etc/apt/sources.list"
  tar -C "$root" -cf "$base.part" . && mv "$base.part" "$base"
fi
drop_root
mkdir -p "$root"
tar -C "$root" -xf "$base"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc" || no_root "cannot mount /proc in the root"
mount --rbind /dev "$root/dev" || no_root "cannot bind /dev into the root"
mount --make-rslave "$root/dev"
mkdir -p "$root/debs"
cp "$out"/libvel-chatroom0_*.deb "$out"/libvel-chatroom-dev_*.deb "$out"/vel-chatroom-tools_*.deb \
  "$root/debs/"
# Runs inside the root: what a user of the packages does.
cat >"$root/debs/check.sh" <<'EOF'
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
cd /debs
apt-get update -qq
apt-get install -y -qq --no-install-recommends ./*.deb gcc libc6-dev pkg-config >apt.log 2>&1 ||
  { tail -n 30 apt.log; exit 1; }
fail() { echo "FAIL: $*"; exit 1; }
# Installed, neither enabled nor started.
[[ -f /lib/systemd/system/vel-link-server.service ]] || fail "the server's unit is missing"
[[ ! -e /etc/systemd/system/multi-user.target.wants/vel-link-server.service ]] ||
  fail "the server's unit was enabled on install"
for page in man1/vel_link_server.1 man1/vel_enter_token.1 man1/vel_chat.1 man3/vel_chatroom.3; do
  [[ -f /usr/share/man/$page.gz ]] || echo "note: no man page $page in the packages"
done

example=/usr/share/doc/libvel-chatroom-dev/examples/session.c
# shellcheck disable=SC2046
gcc -std=c99 -Wall -Wextra -Werror "$example" $(pkg-config --cflags --libs vel_chatroom) \
  -pthread -o /tmp/session
ldd /tmp/session | grep -Eq '=> (/usr)?/lib/[^ ]+/libvel_chatroom\.so\.0 ' ||
  fail "the example does not use the installed library"

data="$(mktemp -d)"
vel_link_server --host 127.0.0.1 --port 0 --quiet >"$data/server.out" 2>"$data/server.err" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
port=""
for _ in $(seq 100); do
  port="$(sed -n 's/^port \([0-9]*\)$/\1/p' "$data/server.out")"
  [[ -n "$port" ]] && break
  kill -0 "$server" 2>/dev/null || { cat "$data/server.err"; fail "vel_link_server did not start"; }
  sleep 0.1
done
[[ -n "$port" ]] || fail "vel_link_server printed no port"
request="$(vel_enter_token --link "127.0.0.1:$port" --account alice --token t --room 42)"
status=0
XDG_DATA_HOME="$data" timeout 60 /tmp/session "$request" "hello from the package" \
  >"$data/session.out" 2>&1 || status=$?
cat "$data/session.out"
((status == 0)) || fail "the example exited with status $status"
grep -qx 'session complete' "$data/session.out" || fail "the session did not complete"
kill -TERM "$server"
wait "$server" || fail "vel_link_server did not drain and exit 0"
trap - EXIT
echo "example session against the installed server: ok"
EOF
say "installing the packages into the clean root and running an example there"
started=$SECONDS
chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  /bin/bash /debs/check.sh >&2
say "clean-root check passed in $((SECONDS - started)) s"
