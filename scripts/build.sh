#!/usr/bin/env bash
# (Re)build vexor_train into the project venv. The build directory persists
# and ccache is used, so only what changed is recompiled.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
mkdir -p build
export CCACHE_DIR=${CCACHE_DIR:-${HOME:-/root}/.cache/ccache}
# Paths below the checkout are hashed relative to it, so another checkout of
# the same sources (a second clone, a worktree) reuses the compiled objects.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
(
  flock 9
  start=$(date +%s)
  # VEXOR_TEST_MODULES: the toolkit's test-only modules, into the build tree only.
  .venv/bin/python -m pip install -q --disable-pip-version-check --no-deps --no-build-isolation \
    -Cbuild.verbose=false -Ccmake.define.VEXOR_TEST_MODULES=ON -e .
  echo "[build] vexor_train built in $(( $(date +%s) - start )) s"
) 9>build/.lock
