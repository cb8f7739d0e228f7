#!/usr/bin/env bash
# Set up (idempotent), build, and run the main job.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
exec .venv/bin/python scripts/import_all.py "$@"
