#!/usr/bin/env bash
# Set up (idempotent), build, and run the main job: train the example grid
# skill over Redis streams with every part in its own process (simulator,
# perceptor node, skill node, episode steward; examples/event_pipeline.py,
# extra arguments go to it). Uses REDIS_URL when set, else a redis-server of
# its own. Exit status 0 only when the skill learned and its ONNX model
# matches the PyTorch policy. The framework pipeline's example stays runnable
# on its own: .venv/bin/python examples/train_masked_ppo.py
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# The options are checked (and --help answered) before any set-up: the parser
# needs only the standard library, so any Python 3 will do.
py=""
for candidate in "${VEXOR_BASE_PYTHON:-}" python3.11 python3; do
  if [ -n "$candidate" ] && command -v "$candidate" >/dev/null 2>&1; then py=$candidate; break; fi
done
if [ -n "$py" ]; then
  rc=0
  PYTHONDONTWRITEBYTECODE=1 "$py" - "$@" <<'PY' || rc=$?
import sys
sys.path.insert(0, "examples")
import event_pipeline
sys.argv[0] = "scripts/main.sh"
event_pipeline.parse_args(sys.argv[1:])
PY
  [ "$rc" -eq 0 ] || exit "$rc"
  for arg in "$@"; do
    case "$arg" in -h | --help) exit 0 ;; esac
  done
fi

# Set-up prints a line only when it has something to do, then the build's time.
bash scripts/setup.sh
exec .venv/bin/python examples/event_pipeline.py "$@"
