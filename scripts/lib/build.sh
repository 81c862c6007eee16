# Shared by scripts/run and scripts/test: configure and build a tree.
# build_tree DIR [cmake args...]
build_tree() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${OMBREL_BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
  cmake --build "$dir" --parallel "$(nproc)"
}
