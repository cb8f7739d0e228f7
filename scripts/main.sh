#!/usr/bin/env bash
# Set up (idempotent), build, and run the main job: train the example grid
# skill over Redis streams with every part in its own process (simulator,
# perceptor node, skill node, episode steward; examples/event_pipeline.py,
# extra arguments go to it). Uses REDIS_URL when set, else a redis-server of
# its own. Exit status 0 only when the skill learned and its ONNX model
# matches the PyTorch policy. The framework pipeline's example stays runnable
# on its own: .venv/bin/python examples/train_masked_ppo.py
#
# SIGINT (Ctrl-C) or SIGTERM at any moment ends it with one line, status 130
# or 143, and nothing it started left running: during the option check or
# the set-up the step is stopped with everything it started; during the run
# the signal goes to the job, which stops its processes.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# Each step runs in the background and is waited for, so that a signal is
# taken at once rather than when the step ends.
caught=""
trap 'caught=${caught:-INT}' INT
trap 'caught=${caught:-TERM}' TERM

signal_status() {
  if [ "$caught" = INT ]; then echo 130; else echo 143; fi
}

# The processes below $1, each before its children (read from /proc: no
# process tools needed).
descendants() {
  local stat line pid fields queue
  local -A kids=()
  for stat in /proc/[0-9]*/stat; do
    { read -r line <"$stat"; } 2>/dev/null || continue
    pid=${line%% *}
    read -r -a fields <<<"${line##*) }"  # state, parent, ...
    kids[${fields[1]}]+=" $pid"
  done
  queue=${kids[$1]:-}
  while [ -n "${queue// /}" ]; do
    read -r pid queue <<<"$queue"
    echo "$pid"
    queue="$queue ${kids[$pid]:-}"
  done
}

# Succeeds while any of the processes "$@" runs (a zombie has ended).
running() {
  local pid state
  for pid in "$@"; do
    state=$(cut -d')' -f2 "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f2) || continue
    if [ -n "$state" ] && [ "$state" != Z ]; then return 0; fi
  done
  return 1
}

# Ends process $1 and everything it started. The tree is stopped first, until
# no new process appears in it (a stopped process starts nothing), then ended;
# what still runs 10 s later is killed.
end_tree() {
  local pids="" seen="-" tries=0
  while [ "$pids" != "$seen" ]; do
    seen=$pids
    pids=$(echo "$1"; descendants "$1")
    # shellcheck disable=SC2086
    kill -STOP $pids 2>/dev/null || true
  done
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  # shellcheck disable=SC2086
  kill -CONT $pids 2>/dev/null || true
  # shellcheck disable=SC2086
  while running $pids && [ "$tries" -lt 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
}

# Runs "$@" as a step before the job and returns its exit status; on a signal
# the step is ended and so is this script.
step() {
  "$@" &
  local pid=$! rc=0
  if [ -z "$caught" ]; then wait "$pid" || rc=$?; fi
  if [ -n "$caught" ]; then
    echo "interrupted (SIG$caught) during the set-up: stopping it" >&2
    end_tree "$pid"
    wait "$pid" 2>/dev/null || true
    exit "$(signal_status)"
  fi
  return "$rc"
}

# The options are checked (and --help answered) before any set-up: the parser
# needs only the standard library, so any Python 3 will do.
py=""
for candidate in "${VEXOR_BASE_PYTHON:-}" python3.11 python3; do
  if [ -n "$candidate" ] && command -v "$candidate" >/dev/null 2>&1; then py=$candidate; break; fi
done
if [ -n "$py" ]; then
  check='
import sys
sys.path.insert(0, "examples")
import event_pipeline
sys.argv[0] = "scripts/main.sh"
event_pipeline.parse_args(sys.argv[1:])
'
  rc=0
  step env PYTHONDONTWRITEBYTECODE=1 "$py" -c "$check" "$@" || rc=$?
  [ "$rc" -eq 0 ] || exit "$rc"
  for arg in "$@"; do
    case "$arg" in -h | --help) exit 0 ;; esac
  done
fi

# Set-up prints a line only when it has something to do, then the build's time.
rc=0
step bash scripts/setup.sh || rc=$?
[ "$rc" -eq 0 ] || exit "$rc"

# The job starts with SIGINT and SIGTERM ignored and takes both as its first
# statement; a signal is sent to it again every tenth of a second until it has
# ended, so one that comes while it starts is not lost. The line saying so is
# this script's. The job ends itself when this script dies, and leaves the
# line to it (VEXOR_MAIN_SCRIPT_PID).
(
  trap '' INT TERM
  exec env VEXOR_MAIN_SCRIPT_PID=$$ .venv/bin/python examples/event_pipeline.py "$@"
) &
job=$!
rc=0
if [ -z "$caught" ]; then wait "$job" || rc=$?; fi
if [ -n "$caught" ]; then
  printf '\ninterrupted (SIG%s): stopping every process\n' "$caught" >&2
  while kill -s "$caught" "$job" 2>/dev/null; do sleep 0.1; done
  rc=0
  wait "$job" || rc=$?
fi
exit "$rc"
