#!/usr/bin/env bash
# Set up (idempotent), build, and run the main job: train a masked skill with
# VexorPPO, checkpoint it, export it to ONNX and check the file with ONNX
# Runtime (examples/train_masked_ppo.py; extra arguments go to it).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
exec .venv/bin/python examples/train_masked_ppo.py "$@"
