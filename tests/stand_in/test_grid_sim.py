"""The example grid simulator as its own process against the test Redis, and
the grid task it runs."""
import json
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
import redis

import vexor_core.spaces as z
from vexor_examples import grid

SIM = Path(__file__).resolve().parents[2] / "examples" / "grid_sim.py"
CMD, INFO, OBS = "test.sim.input", "test.sim.info", "test.sim.observations"


@pytest.fixture
def sim_process(redis_url):
    proc = subprocess.Popen(
        [sys.executable, str(SIM), "--redis-url", redis_url, "--sim-id", "sim-1", "--command-topic", CMD,
         "--info-topic", INFO, "--observation-topic", OBS, "--max-steps", "3", "--seed", "7"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready sim-1", proc.stderr.read()
    yield proc
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Streams:
    def __init__(self, url):
        self.r = redis.Redis.from_url(url)
        self.cursors = {INFO: "0-0", OBS: "0-0"}

    def send(self, body, raw=None):
        self.r.xadd(CMD, {"data": raw if raw is not None else json.dumps(body), "timestamp": "1.0",
                          "correlation_id": "session-1"})

    def take(self, topic, n, timeout=10.0):
        out, deadline = [], time.time() + timeout
        while len(out) < n and time.time() < deadline:
            reply = self.r.xread({topic: self.cursors[topic]}, count=n - len(out), block=200)
            for _, entries in reply or []:
                for entry_id, fields in entries:
                    self.cursors[topic] = entry_id
                    out.append((json.loads(fields[b"data"]), fields))
        assert len(out) == n, f"expected {n} entries on {topic}, got {out}"
        return out

    def quiet(self, topic):
        assert not self.r.xread({topic: self.cursors[topic]}, block=300)


def test_handshake_steps_and_bad_commands(sim_process, redis_url):
    s = Streams(redis_url)
    s.send({"type": "make", "sim_id": "sim-1", "run_id": "sim-1", "env_id": "sim-1", "env_init": {},
            "request_id": "init-sim-1"})
    s.send({"type": "action_space_info", "sim_id": "sim-1", "request_id": "action-space-sim-1"})
    s.send({"type": "sensor_space_info", "sim_id": "sim-1", "request_id": "sensor-space-sim-1"})
    (make, fields), (action, _), (sensor, _) = s.take(INFO, 3)
    assert make["type"] == "make_response" and make["request_id"] == "init-sim-1"
    assert fields[b"correlation_id"] == b"session-1" and float(fields[b"timestamp"]) > 0
    assert action["type"] == "action_space_info_response" and action["request_id"] == "action-space-sim-1"
    assert action["sim_id"] == "sim-1" and z.from_json(action["result"]) == z.Discrete(4)
    assert list(z.from_json(sensor["result"]).spaces) == ["position", "target"]

    # Noise the simulator must survive and ignore or skip.
    s.send(None, raw="{not json")
    s.send(None, raw=json.dumps([1, 2]))
    s.send({"type": "reset", "sim_id": "sim-2", "episode_id": "other"})          # another simulator's
    s.send({"episode_id": "e0", "step_number": 1, "sim_data": {}, "skill_data": {}})  # a joined step
    s.send({"type": "reset", "sim_id": "sim-1"})                                  # no episode id
    s.send({"type": "step", "sim_id": "sim-1", "episode_id": "e1", "episode_step": 0, "action": 1})  # no episode
    s.quiet(INFO)

    s.send({"type": "reset", "sim_id": "sim-1", "episode_id": "e1", "request_id": "e1"})
    (report, _), = s.take(INFO, 1)
    (obs, _), = s.take(OBS, 1)
    assert (report["type"], report["episode_id"], report["episode_step"], report["sim_id"]) == \
        ("sim_step", "e1", 0, "sim-1")
    assert report["sim_terminated"] is False and report["request_id"] == "e1"
    assert obs["type"] == "observation" and obs["episode_id"] == "e1" and obs["episode_step"] == 0
    position, target = grid.cell(obs["sensors"]["position"]), grid.cell(obs["sensors"]["target"])
    assert obs["info"]["action_mask"] == grid.action_mask(position).tolist() == report["result"]["action_mask"]

    # Bad steps: wrong step number, out-of-range action, wrong episode. None moves the episode.
    s.send({"type": "step", "sim_id": "sim-1", "episode_id": "e1", "episode_step": 5, "action": 0})
    s.send({"type": "step", "sim_id": "sim-1", "episode_id": "e1", "episode_step": 0, "action": 9})
    s.send({"type": "step", "sim_id": "sim-1", "episode_id": "e1", "episode_step": 0, "action": "up"})
    s.send({"type": "step", "sim_id": "sim-1", "episode_id": "e9", "episode_step": 0, "action": 0})
    s.quiet(INFO)

    # Walk a shortest path; with --max-steps 3 the episode ends by arrival or truncation.
    for k in range(3):
        act = grid.best_action(position, target)
        s.send({"type": "step", "sim_id": "sim-1", "episode_id": "e1", "episode_step": k, "step_number": k,
                "action": act, "done": False, "request_id": f"e1-{k}"})
        (report, _), = s.take(INFO, 1)
        (obs, _), = s.take(OBS, 1)
        expected_reward, position, reached = grid.reward(position, act, target)
        assert report["episode_step"] == obs["episode_step"] == k + 1 and obs["previous_action"] == act
        assert report["result"]["reward"] == pytest.approx(expected_reward) == obs["sim_reward"]
        assert grid.cell(obs["sensors"]["position"]) == position
        if reached or k == 2:
            assert report["sim_terminated"] is reached and report["truncated"] is (not reached)
            break
    s.send({"type": "step", "sim_id": "sim-1", "episode_id": "e1", "episode_step": k + 1, "action": 0})
    s.quiet(INFO)  # the episode has ended: steps are refused until a reset
    s.send({"type": "reset", "sim_id": "sim-1", "episode_id": "e2"})
    (report, _), = s.take(INFO, 1)
    assert report["episode_id"] == "e2" and report["episode_step"] == 0
    assert sim_process.poll() is None
    sim_process.terminate()
    assert sim_process.wait(timeout=10) == 0
    log = sim_process.stderr.read()
    # Each bad command is logged once; entries for others (and a list body) are ignored silently.
    assert log.count("skipping") == 8, log


def test_greedy_walk_reaches_every_target_within_the_masks():
    for start in grid.FREE_CELLS:
        for target in grid.FREE_CELLS:
            if start == target:
                continue
            cell, total = start, 0.0
            for _ in range(25):
                act = grid.best_action(cell, target)
                assert grid.action_mask(cell)[act] == 1
                r, cell, reached = grid.reward(cell, act, target)
                total += r
                if reached:
                    break
            assert reached and total > 0.9
    # Blocked moves are masked and cost a step.
    assert grid.action_mask((1, 2)).tolist() == [1, 1, 1, 0]
    assert grid.reward((1, 2), 3, (4, 4)) == (-0.1, (1, 2), False)


@pytest.mark.parametrize("position, action, expected", [
    ((0, 0), None, (0.0, False)),   # scored before any action: nothing earned
    ((4, 4), None, (0.0, True)),    # already on the target
    ((3, 4), 3, (1.0, True)),       # the move that reaches it
    ((1, 2), 3, (-0.1, False)),     # into the wall
])
def test_teacher_scores_a_step_with_or_without_an_action(position, action, expected):
    import asyncio

    teacher = grid.GridTeacher.__new__(grid.GridTeacher)
    obs = {"position": list(position), "target": [4, 4]}

    async def score():
        return (await teacher.compute_reward(obs, action), await teacher.compute_success_criteria(obs, action),
                await teacher.compute_termination(obs, action))

    reward, success, terminated = asyncio.run(score())
    assert (reward, success) == expected and terminated == success


@pytest.mark.parametrize("value", [
    np.array([1.0, 3.0], np.float32),
    np.array([0.5, 1.5], np.float32),      # halves round to even
    np.array([2.5, -0.5], np.float64),
    np.array([3.4999, 0.5001], np.float32),
    np.array([-1.6, 4.6, 9.0], np.float32),  # a third value is ignored
    np.array([2, 4], np.int64),
    np.array([1, 3], np.uint8),
    np.array([[1.4, 2.6]], np.float32),    # nested: read flat
    np.array([np.nan, 1.0], np.float64),   # not finite: NumPy's reading stands
    np.array([np.inf, 1.0], np.float32),
    np.array([True, False]),
    [1.5, 2.5],
    (3, 1),
])
def test_cell_reads_a_sensor_value_as_numpy_rounds_it(value):
    with np.errstate(invalid="ignore"):
        x, y = np.rint(np.asarray(value, dtype=np.float64).reshape(-1)[:2]).astype(int)
        expected = (int(x), int(y))
        got = grid.cell(value)
    assert got == expected and all(type(v) is int for v in got)


@pytest.mark.parametrize("action", [3, np.int64(3)])
def test_teacher_scores_each_observation_it_is_given(action):
    """One observation is scored three times a step; a new step, or new
    sensor values in the same dictionary, are scored anew."""
    import asyncio

    teacher = grid.GridTeacher.__new__(grid.GridTeacher)
    obs = {"position": np.array([3.0, 4.0], np.float32), "target": np.array([4.0, 4.0], np.float32)}

    async def scores(o):
        return (await teacher.compute_reward(o, action), await teacher.compute_success_criteria(o, action),
                await teacher.compute_termination(o, action))

    assert asyncio.run(scores(obs)) == (1.0, True, True)
    obs["position"] = np.array([1.0, 2.0], np.float32)  # into the wall
    assert asyncio.run(scores(obs)) == (-0.1, False, False)
    other = {"position": np.array([3.0, 3.0], np.float32), "target": np.array([4.0, 3.0], np.float32)}
    assert asyncio.run(scores(other)) == (1.0, True, True)


def test_outcome_and_mask_tables_agree_with_the_rules_and_hand_out_copies():
    def by_rule(c, action, target):
        nxt = (c[0] + grid.MOVES[int(action)][0], c[1] + grid.MOVES[int(action)][1])
        nxt = nxt if grid.is_free(nxt) else c
        if nxt == target:
            return 1.0, nxt, True
        if nxt == c:
            return -0.1, nxt, False
        return 0.1 * (grid.distance(c, target) - grid.distance(nxt, target)) - 0.02, nxt, False

    for c in grid.FREE_CELLS:
        mask = grid.action_mask(c)
        assert mask.dtype == np.int8 and mask.tolist() == [int(grid.is_free((c[0] + dx, c[1] + dy)))
                                                           for dx, dy in grid.MOVES]
        mask[:] = 0  # the caller's own array
        assert grid.action_mask(c).sum() > 0
        for target in grid.FREE_CELLS:
            for action in range(grid.N_ACTIONS):
                assert grid.reward(c, action, target) == by_rule(c, action, target)
    # Forms the table does not hold are computed as before.
    assert grid.reward([1, 2], 3, (4, 4)) == (-0.1, [1, 2], False)
    assert grid.reward((1, 0), 2.7, (0, 0)) == by_rule((1, 0), 2, (0, 0))
    assert grid.reward((0, 0), -1, (4, 4)) == by_rule((0, 0), 3, (4, 4))  # MOVES[-1], as indexing reads it
    assert grid.action_mask([0, 0]).tolist() == [0, 1, 0, 1]
    with pytest.raises(IndexError):
        grid.reward((0, 0), 4, (4, 4))
