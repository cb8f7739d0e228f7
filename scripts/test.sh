#!/usr/bin/env bash
# Set up (idempotent), build, check the C++ layout (clang-format, the style in
# .clang-format), run the C++ core tests (ctest), type-check the
# examples against the package's generated stubs (mypy), compare the stubs
# with the runtime (stubtest) and type-check a user's script as a user's mypy
# would see the package, then pytest.
# Extra arguments go to pytest (e.g. scripts/test.sh tests/utils -k digest).
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh || { echo "set-up failed"; exit 1; }

echo "[test] format (clang-format --dry-run --Werror)"
git ls-files -z '*.cpp' '*.hpp' '*.h' | xargs -0 clang-format --dry-run --Werror || {
  echo "C++ sources differ from .clang-format: run clang-format -i on the files named above"; exit 1; }

echo "[test] core (GoogleTest)"
cmake -S core -B build/core -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXOR_CORE_TESTS=ON \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null || exit 1
cmake --build build/core -j "$(nproc)" >/dev/null || { cmake --build build/core; exit 1; }
(cd build/core && ctest --output-on-failure -j "$(nproc)") || exit 1

echo "[test] conversion check"; .venv/bin/python scripts/check_bindings.py || exit 1

echo "[test] types (mypy: the examples against the package's stubs)"
.venv/bin/python -m mypy || exit 1

echo "[test] stubs against the runtime (stubtest; known differences in scripts/stubtest_allowlist.txt)"
.venv/bin/python -m mypy.stubtest vexor_train --mypy-config-file tests/typing/mypy.ini \
  --allowlist scripts/stubtest_allowlist.txt || exit 1

echo "[test] types (mypy: a user's script against the installed package)"
.venv/bin/python -m mypy --config-file tests/typing/mypy.ini tests/typing/user_script.py || exit 1

echo "[test] pytest"
.venv/bin/python -m pytest "$@"
rc=$?
if [ $rc -eq 5 ]; then
  echo "pytest collected no tests"
  exit 1
fi
exit $rc
