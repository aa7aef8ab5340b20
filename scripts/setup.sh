#!/usr/bin/env bash
# The one place that installs what the project needs on Debian 12. Every
# script that builds or tests calls it first, so any of them works on a fresh
# machine in any order; a second run installs nothing.
#
#   scripts/setup.sh             the packages of scripts/packages.txt
#   scripts/setup.sh --windows   also scripts/packages-windows.txt, deb-src lines
#                                for the cross-built dependencies, and Wine
#                                (VEL_WIN_NO_WINE=1 skips Wine)
#
# Everything it prints goes to stderr: callers keep stdout for their results.
set -euo pipefail
exec 1>&2
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
windows=0
case "${1:-}" in
  "") ;;
  --windows) windows=1 ;;
  *) echo "usage: scripts/setup.sh [--windows]" >&2; exit 2 ;;
esac

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
# apt's and dpkg's chatter goes to a log, shown when an install fails.
log="${TMPDIR:-/tmp}/vel_chatroom_setup.log"
apt_install() {
  if ! DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq \
       --no-install-recommends "$@" >"$log" 2>&1; then
    echo "setup: installing failed (the end of $log follows)"
    tail -n 40 "$log"
    return 1
  fi
}
updated=0
apt_update() {
  if ((updated == 0)); then
    echo "setup: reading the package lists"
    "${sudo_cmd[@]}" apt-get update -qq
    updated=1
  fi
}

lists=("$here/packages.txt")
((windows)) && lists+=("$here/packages-windows.txt")
missing=()
for list in "${lists[@]}"; do
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    installed "$pkg" || missing+=("$pkg")
  done < "$list"
done

if ((windows)); then
  # apt-get source fetches the Windows dependencies' sources.
  src_list=/etc/apt/sources.list.d/vel-deb-src.sources
  if [[ ! -f $src_list ]]; then
    printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' \
      'Suites: bookworm bookworm-updates' 'Components: main' \
      'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' |
      "${sudo_cmd[@]}" tee "$src_list" >/dev/null
    updated=0
    apt_update
  fi
fi

if ((${#missing[@]})); then
  apt_update
  echo "setup: installing ${#missing[@]} Debian packages (first run only, a few minutes): ${missing[*]}"
  apt_install "${missing[@]}"
fi

# wine32 runs the Windows tests; it needs the i386 architecture, and may
# upgrade host libraries so that the multiarch versions match.
if ((windows)) && [[ "${VEL_WIN_NO_WINE:-0}" != 1 ]] && ! installed wine32:i386; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo_cmd[@]}" dpkg --add-architecture i386
  fi
  updated=0
  apt_update
  echo "setup: installing Wine (wine, wine32:i386)"
  apt_install wine wine32:i386
fi
