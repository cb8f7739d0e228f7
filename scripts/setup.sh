#!/usr/bin/env bash
# Idempotent set-up of a machine for vexor_train: system packages, the pinned
# Python dependencies, the project's virtual environment and the build.
#
#   VEXOR_BASE_PYTHON  interpreter that receives the third-party dependencies
#                      (default: python3.11, else python3)
#
# The project venv (.venv) sees the base interpreter's packages and holds only
# the editable vexor_train and the vexor_core stand-in, so several checkouts
# can share one set of heavy dependencies.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
# The base interpreter may be the system's, run by root (a container): pip's
# advice about virtual environments is then noise on every run.
export PIP_ROOT_USER_ACTION=ignore

log() { printf '[setup] %s\n' "$*"; }

# --- system packages -------------------------------------------------------
apt_pkgs=(redis-server libgtest-dev libbenchmark-dev ccache ninja-build g++ git clang-format)
missing=()
for p in "${apt_pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "apt: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi

# --- Python dependencies ---------------------------------------------------
PY=${VEXOR_BASE_PYTHON:-}
if [ -z "$PY" ]; then
  if command -v python3.11 >/dev/null 2>&1; then PY=python3.11; else PY=python3; fi
fi
"$PY" -c 'import sys; assert sys.version_info[:2] == (3, 11), "vexor_train needs CPython 3.11, found " + sys.version' 

# Every pinned requirement: build tools, runtime and test dependencies.
reqs=$("$PY" - <<'PY'
import tomllib
with open("pyproject.toml", "rb") as f:
    doc = tomllib.load(f)
items = list(doc["build-system"]["requires"]) + list(doc["project"]["dependencies"])
for extra in doc["project"].get("optional-dependencies", {}).values():
    items += extra
items += ["ninja==1.13.2", "cmake==4.5.1"]
print("\n".join(items))
PY
)
stamp_dir="$root/build"
mkdir -p "$stamp_dir"
want=$( { echo "$PY"; "$PY" -c 'import sys; print(sys.prefix)'; echo "$reqs"; cat "$root/scripts/constraints.txt"; } | sha256sum | cut -c1-16)
if [ "$(cat "$stamp_dir/.deps-stamp" 2>/dev/null)" != "$want" ] || ! "$PY" -c 'import ray.rllib, torch, gymnasium, onnxruntime, nanobind' >/dev/null 2>&1; then
  log "pip: installing pinned dependencies into $("$PY" -c 'import sys; print(sys.prefix)')"
  # torch first and alone: the CPU build of this release lies on this machine's
  # disk; nothing may pull another build of it later.
  "$PY" -m pip install -q --disable-pip-version-check "torch==2.13.0"
  # Everything else at the exact versions it was tested with.
  # shellcheck disable=SC2086
  "$PY" -m pip install -q --disable-pip-version-check -c "$root/scripts/constraints.txt" $(echo "$reqs" | tr '\n' ' ')
  echo "$want" > "$stamp_dir/.deps-stamp"
fi

# --- project environment ---------------------------------------------------
if [ ! -x "$root/.venv/bin/python" ]; then
  log "creating .venv"
  "$PY" -m venv --system-site-packages "$root/.venv"
fi
# The stand-in is installed as a path entry (compat mode), not an import
# hook: type checkers then find it, and its py.typed, as Python does.
site=$("$root/.venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
if ! "$root/.venv/bin/python" -c 'import vexor_core.singletons.telemetry_historian, vexor_api, vexor_examples' >/dev/null 2>&1 ||
   ! grep -qsx "$root/stand_in" "$site"/__editable__.vexor_core_stand_in-*.pth; then
  "$root/.venv/bin/python" -m pip install -q --disable-pip-version-check --no-deps --no-build-isolation \
    --config-settings editable_mode=compat -e "$root/stand_in"
fi

# --- build -----------------------------------------------------------------
bash "$root/scripts/build.sh"
