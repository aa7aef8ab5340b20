# Shared by the build scripts (sourced, not run).

# Runs a command with its output in LOG; shows the end of LOG when it fails.
quietly() {  # quietly LOG command...
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    echo "failed: $* (the end of $log follows)" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
}

# Configures DIR with CMake (its output kept in DIR/configure.log and shown
# on failure), then builds it showing only the compilers' output: warnings
# and errors, never hidden. Everything goes to stderr.
configure_and_build() {  # configure_and_build DIR cmake-arguments...
  local dir=$1 started=$SECONDS
  shift
  mkdir -p "$dir"
  echo "configuring $dir" >&2
  quietly "$dir/configure.log" cmake -B "$dir" "$@"
  local jobs="${VEL_BUILD_JOBS:-$(nproc)}"
  echo "building $dir ($jobs jobs)" >&2
  cmake --build "$dir" -j "$jobs" -- --quiet >&2
  echo "built $dir in $((SECONDS - started)) s" >&2
}
