#!/bin/sh
# Keeps the manual pages complete and well-formed.
#
#   check_man_pages.sh MAN_DIR HEADER TOOL...
#     Every option a tool's --help lists is an entry of the OPTIONS section
#     of MAN_DIR/<tool>.1, with the argument --help gives it; every option an
#     entry names is one the tool accepts; the server's page has an entry for
#     each control command; every function HEADER declares has its line in
#     vel_chatroom.3; each page names the version; groff finds nothing to
#     warn about.
#
#   check_man_pages.sh --damaged OPTION PAGE MAN_DIR HEADER TOOL...
#     Runs the check on a copy of MAN_DIR whose PAGE lost the entry of
#     OPTION, and passes when the check fails naming both.
set -u

if [ "${1:-}" = "--damaged" ]; then
  option=$2 page=$3 man_dir=$4
  shift 4
  work=$(mktemp -d) || exit 1
  trap 'rm -rf "$work"' EXIT
  cp "$man_dir"/* "$work"/
  # Drops the .TP entry whose tag starts with OPTION, up to the next entry.
  before=$(wc -l < "$work/$page")
  awk -v option="$option" '
    function tag_of(line) {
      gsub(/\\f[BIRP]/, "", line); gsub(/\\-/, "-", line); sub(/^\.B /, "", line)
      return line
    }
    held != "" {
      line = tag_of($0)
      if (index(line, option) == 1 && substr(line, length(option) + 1, 1) ~ /^([ ,]|)$/) {
        drop = 1; held = ""; next
      }
      print held; held = ""
    }
    drop && /^\.(TP|SS|SH)/ { drop = 0 }
    drop { next }
    /^\.TP/ { held = $0; next }
    { print }
  ' "$man_dir/$page" > "$work/$page"
  if [ "$(wc -l < "$work/$page")" -ge "$before" ]; then
    echo "no entry of $option found in $page to remove" >&2
    exit 1
  fi
  output=$(sh "$0" "$work" "$@" 2>&1)
  status=$?
  printf '%s\n' "$output"
  if [ "$status" -eq 0 ]; then
    echo "the check passed a $page without $option" >&2
    exit 1
  fi
  if ! printf '%s\n' "$output" | grep -F -- "$page" | grep -q -F -- "$option"; then
    echo "the check failed without naming $option and $page" >&2
    exit 1
  fi
  echo "the check caught the missing $option in $page"
  exit 0
fi

man_dir=$1 header=$2
shift 2
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! command -v groff > /dev/null 2>&1; then
  echo "groff is not installed (Debian package groff-base, in scripts/packages.txt)" >&2
  exit 1
fi

# The page's text with roff's escapes for fonts, hyphens and quotes taken
# out, so that option names and arguments read as --help prints them.
plain() {
  sed -e 's/\\f[BIRP]//g' -e 's/\\f(..//g' -e 's/\\-/-/g' -e 's/\\&//g' \
      -e 's/\\(lq/"/g' -e 's/\\(rq/"/g' -e 's/\\e/\\/g' "$1"
}

# The tags of a section's entries, one alternative a line: "--port N",
# "--help", "-h". option_tags PAGE [SECTION], OPTIONS by default.
option_tags() {
  plain "$1" | awk -v section=".SH ${2:-OPTIONS}" '
    /^\.SH / { in_options = ($0 == section); next }
    !in_options { next }
    tag { tag = 0
          line = $0
          sub(/^\.[BIR]+ /, "", line)
          gsub(/"/, "", line)
          n = split(line, parts, ", ")
          for (i = 1; i <= n; i++) print parts[i]
          next }
    /^\.TP/ { tag = 1 }'
}

# The options --help lists: lines that start (indented) with an option, the
# argument one space after it when there is one. "--port N", "--quiet".
help_options() {
  awk '
    match($0, /^ +-[-A-Za-z0-9]+/) {
      option = substr($0, RSTART, RLENGTH)
      sub(/^ +/, "", option)
      rest = substr($0, RSTART + RLENGTH)
      if (rest ~ /^ [^ ]/) {
        split(substr(rest, 2), words, " ")
        print option " " words[1]
      } else {
        print option
      }
    }'
}

for page in "$man_dir"/*.[0-9]; do
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "$(basename "$page"): groff warns: $warnings"
done

for tool in "$@"; do
  name=$(basename "$tool")
  page=$man_dir/$name.1
  if [ ! -f "$page" ]; then
    fail "$name has no page $name.1"
    continue
  fi
  if ! help=$("$tool" --help < /dev/null); then
    fail "$name --help failed"
    continue
  fi
  # The page's title line names the version the tool prints.
  version=$("$tool" --version < /dev/null | sed -n "s/^$name \([^ ]*\).*/\1/p")
  grep -q -F -- "\"vel_chatroom $version\"" "$page" ||
    fail "$name.1: its .TH line does not name version $version, which $name --version prints"
  listed=$(printf '%s\n' "$help" | help_options)
  if [ -z "$listed" ]; then
    fail "$name --help lists no options that could be read"
    continue
  fi
  tags=$(option_tags "$page")
  while IFS= read -r entry; do
    printf '%s\n' "$tags" | grep -q -x -F -- "$entry" && continue
    option=${entry%% *}
    if printf '%s\n' "$tags" | grep -q -- "^$option\( \|$\)"; then
      fail "$name.1: $option is not written as \"$entry\" (as --help gives it)"
    else
      fail "$name.1 does not mention $option in OPTIONS, which $name --help lists"
    fi
  done <<EOF
$listed
EOF
  # The server's control channel lists its commands on "help".
  if [ "$name" = vel_link_server ]; then
    commands=$(printf 'help\n' | timeout 10 "$tool" --port 0 --control stdin --quiet |
               sed -n 's/^ok commands: //p' | sed 's/ | /\n/g')
    [ -n "$commands" ] || fail "$name: its control channel's help lists no commands"
    control_tags=$(option_tags "$page" "CONTROL COMMANDS")
    while IFS= read -r command; do
      [ -n "$command" ] || continue
      printf '%s\n' "$control_tags" | grep -q -x -F -- "$command" ||
        fail "$name.1 has no CONTROL COMMANDS entry \"$command\", which its control help lists"
    done <<EOF
$commands
EOF
  fi
  # An entry for an option the tool no longer takes. A long option gets a
  # value after "=" so that the tool reads it as one argument; either way
  # --help ends the run before anything starts.
  for option in $(printf '%s\n' "$tags" | sed -n 's/^\(-[-A-Za-z0-9]*\).*/\1/p' | sort -u); do
    case $option in
      --*) probe=$option=x ;;
      *) probe=$option ;;
    esac
    if timeout 10 "$tool" "$probe" --help < /dev/null 2>&1 > /dev/null |
        grep -q -F -- "unknown option: $option"; then
      fail "$name.1 documents $option, which $name does not take"
    fi
  done
done

# The library's page: one line for each export, and each in the synopsis.
library_page=$man_dir/vel_chatroom.3
if [ ! -f "$library_page" ]; then
  fail "no page vel_chatroom.3"
else
  exports=$(sed -n 's/^VEL_CHATROOM_API [a-z_0-9 ]*[ *]\(vel_chatroom_[a-z_0-9]*\)(.*/\1/p' "$header")
  [ "$(printf '%s\n' "$exports" | wc -l)" -eq 19 ] ||
    fail "$(basename "$header") does not declare 19 functions the way this check reads"
  version=$(sed -n 's/^#define VEL_CHATROOM_VERSION_STRING "\(.*\)"$/\1/p' "$header")
  grep -q -F -- "\"vel_chatroom $version\"" "$library_page" ||
    fail "vel_chatroom.3: its .TH line does not name version $version of $(basename "$header")"
  text=$(plain "$library_page")
  for function in $exports; do
    printf '%s\n' "$text" | grep -q -x -F -- ".B $function" ||
      fail "vel_chatroom.3 has no line for $function"
    printf '%s\n' "$text" | grep -q -F -- "$function(" ||
      fail "vel_chatroom.3 has no synopsis for $function"
  done
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures problem(s) in the manual pages of $man_dir" >&2
  exit 1
fi
echo "manual pages of $man_dir: complete, no warnings"
