#!/usr/bin/env bash
# For developers, before resolving work that changes set-up or CI: tries the
# project as a new user would. Builds a minimal Debian 12 in a chroot
# (debootstrap --variant=minbase; needs root and Debian's mirror), clones the
# repository's committed HEAD into it, and runs there the README's two
# commands, then .ci/run, printing each stage's status and time. Everything
# it mounted is unmounted on the way out, also on failure. Not part of CI.
#
#   scripts/fresh_check.sh [--keep] [--no-ci] [DIR]
#
#   DIR       where the chroot is made (default: a new /var/tmp/vel-fresh.XXXXXX);
#             must not exist yet, or be empty
#   --keep    leave the chroot in place afterwards (it is removed by default)
#   --no-ci   stop after the README's two commands
#
# Stage logs are kept in DIR.logs/ beside the chroot.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mirror="${VEL_FRESH_MIRROR:-http://deb.debian.org/debian}"
keep=0 ci=1 target=""
while (($#)); do
  case "$1" in
    --keep) keep=1 ;;
    --no-ci) ci=0 ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) target="$1" ;;
  esac
  shift
done
if [[ $(id -u) -ne 0 ]]; then
  echo "fresh_check.sh needs root (debootstrap, chroot, mounts)" >&2
  exit 2
fi
if [[ -z "$target" ]]; then
  target="$(mktemp -d /var/tmp/vel-fresh.XXXXXX)"
elif [[ -e "$target" && -n "$(ls -A "$target")" ]]; then
  echo "$target exists and is not empty" >&2
  exit 2
fi
mkdir -p "$target"
target="$(cd "$target" && pwd)"
logs="$target.logs"
mkdir -p "$logs"

mounted=()
cleanup() {
  local status=$?
  # Newest mount first; a busy one is detached lazily so nothing stays.
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -R "${mounted[i]}" 2>/dev/null || umount -R -l "${mounted[i]}" 2>/dev/null || true
  done
  # Mounts the run made itself inside the chroot (ip netns binds run/netns
  # on itself), deepest first.
  local inner
  while read -r inner; do
    umount "$inner" 2>/dev/null || umount -l "$inner" 2>/dev/null || true
  done < <(awk -v t="$target/" 'index($2, t) == 1 { print $2 }' /proc/mounts | sort -r)
  if ((keep == 0)); then
    if grep -q " $target/" /proc/mounts; then
      echo "not removing $target: something is still mounted under it" >&2
    else
      rm -rf "$target"
    fi
  else
    echo "chroot kept in $target"
  fi
  echo "stage logs in $logs"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

failed=0
stage() {  # stage NAME command...: runs it, logs it, prints status and time
  local name=$1 started=$SECONDS status=0
  shift
  local log="$logs/${name//\//_}.log"
  printf '%-14s ' "$name"
  "$@" >"$log" 2>&1 || status=$?
  if ((status == 0)); then
    echo "ok      $((SECONDS - started)) s"
  else
    echo "FAILED  $((SECONDS - started)) s (status $status; end of $log:)"
    tail -n 25 "$log" | sed 's/^/    /'
    failed=1
  fi
  return "$status"
}
in_chroot() {  # in_chroot COMMAND: a login-like root shell in the checkout
  chroot "$target" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c "cd /work/repo && $1"
}

host_tools() {
  local missing=()
  for tool in debootstrap git; do command -v "$tool" >/dev/null || missing+=("$tool"); done
  if ((${#missing[@]})); then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}
make_root() {
  debootstrap --variant=minbase bookworm "$target" "$mirror"
  # As a fresh installation has them: the point-release and security suites.
  printf '%s\n' "deb $mirror bookworm main" "deb $mirror bookworm-updates main" \
    "deb http://deb.debian.org/debian-security bookworm-security main" \
    > "$target/etc/apt/sources.list"
  cp /etc/resolv.conf "$target/etc/resolv.conf"
}
mount_all() {
  local point
  for point in proc sys dev; do
    mkdir -p "$target/$point"
  done
  mount -t proc proc "$target/proc"; mounted+=("$target/proc")
  mount -t sysfs sys "$target/sys"; mounted+=("$target/sys")
  mount --rbind /dev "$target/dev"; mounted+=("$target/dev")
  mount --make-rslave "$target/dev"
}
clone() {
  mkdir -p "$target/work"
  git clone --quiet "$repo" "$target/work/repo"
  git -C "$target/work/repo" log -1 --format='HEAD %h %s'
}

if [[ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]]; then
  echo "note: uncommitted changes are not part of the check (it clones HEAD)"
fi
echo "chroot in $target"
stage host-tools host_tools
stage debootstrap make_root
mount_all
stage clone clone
stage run.sh in_chroot scripts/run.sh || true
if ((failed == 0)) && ! grep -q 'demo complete' "$logs/run.sh.log"; then
  echo "    the demo did not end with 'demo complete'"
  failed=1
fi
stage test.sh in_chroot scripts/test.sh || true
if ((ci)); then
  stage .ci/run in_chroot .ci/run || true
fi
if ((failed)); then
  echo "fresh check: FAILED"
  exit 1
fi
echo "fresh check: passed"
