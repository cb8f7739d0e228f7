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
bash scripts/setup.sh
exec .venv/bin/python examples/event_pipeline.py "$@"
