# Shared by scripts/run and scripts/test: configure and build a tree.
# build_tree DIR [cmake args...]
# ccache keeps rebuilds of an unchanged tree (a second clone, the sanitizer tree) cheap.
build_tree() {
  local dir=$1
  shift
  local launcher=()
  if command -v ccache >/dev/null; then
    # Paths relative to the checkout's parent, so clones side by side share the cache.
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd .. && pwd)} CCACHE_NOHASHDIR=1
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${OMBREL_BUILD_TYPE:-RelWithDebInfo}" \
    "${launcher[@]}" "$@" >/dev/null
  cmake --build "$dir" --parallel "$(nproc)"
}
