# Sourced by the build scripts: `configure BUILD_DIR [cmake arguments...]` configures BUILD_DIR
# for Ninja, which starts a target's compiles as soon as their inputs exist (make waits for
# whole targets) and so keeps both cores busy to the end. A folder configured earlier for
# another generator has its cache cleared first; CMake refuses to switch in place.
configure() {
  local dir="$1"
  shift
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}
