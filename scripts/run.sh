#!/usr/bin/env bash
# The main job: build the library and run the example application.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/build.sh" >/dev/null
"$root/build/examples/vel_chatroom_hello"
