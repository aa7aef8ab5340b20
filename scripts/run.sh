#!/usr/bin/env bash
# The main job: build everything, then run the chat demo (a local reference
# server and two members in one room; see README.md). Extra arguments go to
# the demo, e.g. scripts/run.sh --time-scale 5 or --json.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/build.sh" >/dev/null
echo "starting the demo" >&2
exec "$root/build/tools/vel_chat" --demo "$@"
