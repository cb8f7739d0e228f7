"""Episode ledger: joining steps and converting an episode to a SampleBatch,
side by side with a straightforward pure-Python/NumPy ledger doing the same.

    .venv/bin/python bench/episode_ledger_bench.py [--steps 200000] [--episode 1000] [--repeat 5]

The payloads are what the skill node and the simulator publish: a skill half
with the action, the teacher's reward, the flattened policy observation and
the action mask (under "result"), and a simulator half with its info. Halves
arrive in either order (odd steps skill first). Both ledgers are checked to
give the same batch before anything is timed.
"""
import argparse
import gc
import time

import numpy as np
import vexor_core.spaces as z
from ray.rllib.policy.sample_batch import SampleBatch

from vexor_train.networking.episode_ledger import EpisodeLedger


# ------------------------------------------------ the pure-Python ledger ----
class PyLedger:
    def __init__(self, episode_id):
        self.episode_id = episode_id
        self.steps, self.sim_data, self.skill_data = {}, {}, {}
        self.created_at = time.time()
        self.last_updated = time.time()
        self.is_complete = False

    def add_sim_data(self, step_number, data):
        if step_number in self.steps:
            return False
        self.sim_data[step_number] = data
        self.last_updated = time.time()
        return self._update_combined_step(step_number)

    def add_skill_data(self, step_number, data):
        if step_number in self.steps:
            return False
        self.skill_data[step_number] = data
        self.last_updated = time.time()
        return self._update_combined_step(step_number)

    def _update_combined_step(self, step_number):
        sim = self.sim_data.get(step_number, {})
        skill = self.skill_data.get(step_number, {})
        if not sim or not skill:
            return False
        previous = self.steps.get(step_number, {})
        self.steps[step_number] = {
            "episode_id": self.episode_id, "step_number": step_number, "timestamp": time.time(),
            "sim_id": sim.get("sim_id") or skill.get("sim_id"), "sim_data": sim, "skill_data": skill,
            "_processed": bool(previous.get("_processed", False)),
        }
        return True

    @staticmethod
    def _result(half):
        r = half.get("result")
        return r if isinstance(r, dict) else half

    @classmethod
    def _observation(cls, skill):
        r = cls._result(skill)
        if isinstance(r.get("policy_observation"), list):
            return np.asarray(r["policy_observation"], dtype=np.float32).reshape(-1)
        obs = r.get("sensors_filtered", {}).get("observation")
        return np.asarray(obs, dtype=np.float32).reshape(-1)

    @classmethod
    def _mask(cls, skill, mask_size):
        mask = cls._result(skill).get("sensors_filtered", {}).get("action_mask")
        if mask is None:
            return np.ones(mask_size or 2, dtype=np.float32)
        return np.asarray(mask, dtype=np.float32).reshape(-1)

    @classmethod
    def _action(cls, skill, space):
        r = cls._result(skill)
        a = skill["top_selector_action"] if "top_selector_action" in skill else r.get("top_selector_action")
        if a is None:
            a = skill["action"] if "action" in skill else r.get("action")
        if a is None:
            return None
        if isinstance(space, z.Discrete):
            a = max(0, min(int(np.asarray(a).reshape(1)[0]), int(space.n) - 1))
        elif isinstance(space, z.MultiDiscrete):
            a = np.asarray(a, dtype=space.dtype).reshape(space.shape)
        return np.asarray(a)

    @staticmethod
    def _reward(value):
        if value is None:
            return 0.0
        if isinstance(value, (list, tuple)):
            return sum(PyLedger._reward(v) for v in value)
        try:
            return float(value)
        except (TypeError, ValueError):
            return 0.0

    @staticmethod
    def _patch(masks, actions, space):
        masks = masks.copy()
        if isinstance(space, z.Discrete):
            for i, a in enumerate(actions):
                if 0 <= int(a) < space.n:
                    masks[i, int(a)] = 1.0
        else:
            offset = 0
            for j, n in enumerate(np.asarray(space.nvec).reshape(-1)):
                for i in range(len(actions)):
                    a = int(actions[i, j])
                    if 0 <= a < n:
                        masks[i, offset + a] = 1.0
                offset += int(n)
        return masks

    def to_sample_batch(self, action_space=None, mask_size=None):
        rows = []
        for n in sorted(self.steps):
            rec = self.steps[n]
            skill, sim = rec.get("skill_data") or {}, rec.get("sim_data") or {}
            action = self._action(skill, action_space)
            if action is not None:
                rows.append((n, sim, skill, action))
        if not rows:
            return None
        obs = [self._observation(r[2]) for r in rows]
        masks = [self._mask(r[2], mask_size) for r in rows]
        rewards, terms, truncs, infos = [], [], [], []
        for n, sim, skill, action in rows:
            sr, kr = self._result(sim), self._result(skill)
            terminated = bool(sr.get("sim_terminated")) or bool(kr.get("teacher_terminated"))
            truncated = bool(sr.get("sim_truncated") or sr.get("truncated") or kr.get("truncated")
                             or skill.get("done"))
            reward = skill["teacher_reward"] if "teacher_reward" in skill else kr.get("teacher_reward")
            rewards.append(self._reward(reward))
            terms.append(terminated or truncated)
            truncs.append(truncated)
            infos.append(sim["info"] if "info" in sim else (sim.get("result") or sim).get("info", {}))
        obs_m, mask_m = np.stack(obs).astype(np.float32), np.stack(masks).astype(np.float32)
        actions = np.array([r[3] for r in rows])
        info_col = np.empty(len(rows), dtype=object)
        for i, info in enumerate(infos):
            info_col[i] = info
        return SampleBatch({
            SampleBatch.OBS: {"observation": obs_m, "action_mask": self._patch(mask_m, actions, action_space)},
            SampleBatch.ACTIONS: actions,
            SampleBatch.REWARDS: np.asarray(rewards, dtype=np.float32),
            SampleBatch.TERMINATEDS: np.asarray(terms, dtype=np.bool_),
            SampleBatch.TRUNCATEDS: np.asarray(truncs, dtype=np.bool_),
            SampleBatch.NEXT_OBS: {"observation": np.concatenate([obs_m[1:], obs_m[-1:]]),
                                   "action_mask": np.concatenate([mask_m[1:], mask_m[-1:]])},
            SampleBatch.EPS_ID: np.full(len(rows), hash(self.episode_id) % 2**31, dtype=np.int64),
            SampleBatch.T: np.asarray([r[0] for r in rows], dtype=np.int32),
            SampleBatch.INFOS: info_col,
        })


# -------------------------------------------------------------- payloads ----
def payloads(n, space, obs_dim, rng):
    mask_width = int(space.n) if isinstance(space, z.Discrete) else int(np.sum(space.nvec))
    sims, skills = [], []
    for step in range(n):
        mask = (rng.random(mask_width) > 0.3).astype(np.float64).tolist()
        action = int(rng.integers(space.n)) if isinstance(space, z.Discrete) else \
            [int(rng.integers(k)) for k in space.nvec]
        sims.append({"sim_id": "sim-3", "episode_id": "ep", "step_number": step,
                     "result": {"info": {"tick": step}, "sim_terminated": step == n - 1}})
        skills.append({"sim_id": "sim-3", "episode_id": "ep", "step_number": step, "result": {
            "action": action, "teacher_reward": float(rng.normal()),
            "policy_observation": rng.normal(size=obs_dim).tolist(),
            "sensors_filtered": {"action_mask": mask}}})
    return sims, skills, mask_width


def fill(cls, sims, skills):
    led = cls("ep")
    for i in range(len(sims)):
        if i & 1:
            led.add_skill_data(i, skills[i])
            led.add_sim_data(i, sims[i])
        else:
            led.add_sim_data(i, sims[i])
            led.add_skill_data(i, skills[i])
    return led


def fill_episodes(cls, sims, skills, total):
    """One ledger per episode until `total` steps are joined. Every episode joins
    the same payloads, as freshly received ones would be: in cache."""
    for _ in range(total // len(sims)):
        fill(cls, sims, skills)


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        gc.collect()
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def same_batch(a, b):
    for key in (SampleBatch.ACTIONS, SampleBatch.REWARDS, SampleBatch.TERMINATEDS, SampleBatch.TRUNCATEDS,
                SampleBatch.EPS_ID, SampleBatch.T):
        np.testing.assert_array_equal(a[key], b[key])
    for key in (SampleBatch.OBS, SampleBatch.NEXT_OBS):
        for part in ("observation", "action_mask"):
            np.testing.assert_array_equal(a[key][part], b[key][part])
    assert list(a[SampleBatch.INFOS]) == list(b[SampleBatch.INFOS])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=200_000, help="steps joined per join run")
    parser.add_argument("--episode", type=int, default=1_000, help="steps of the converted episode")
    parser.add_argument("--obs-dim", type=int, default=32)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    rng = np.random.default_rng(0)

    print(f"join: {args.steps} steps in episodes of {args.episode} steps, halves in alternating order")
    sims, skills, _ = payloads(args.episode, z.Discrete(6), args.obs_dim, rng)
    joined_cpp, joined_py = fill(EpisodeLedger, sims, skills), fill(PyLedger, sims, skills)
    for a, b in zip(joined_cpp.get_complete_steps(), [joined_py.steps[n] for n in sorted(joined_py.steps)]):
        assert list(a) == list(b) and a["sim_data"] is b["sim_data"] and a["skill_data"] is b["skill_data"]
        assert (a["step_number"], a["sim_id"]) == (b["step_number"], b["sim_id"])
    del joined_cpp, joined_py
    t_cpp = best_of(args.repeat, lambda: fill_episodes(EpisodeLedger, sims, skills, args.steps))
    t_py = best_of(args.repeat, lambda: fill_episodes(PyLedger, sims, skills, args.steps))
    print(f"  EpisodeLedger  {args.steps / t_cpp:12,.0f} steps/s")
    print(f"  pure Python    {args.steps / t_py:12,.0f} steps/s")
    print(f"  ratio          {t_py / t_cpp:12.1f}x")

    for space in (z.Discrete(6), z.MultiDiscrete([3, 4, 2])):
        sims, skills, width = payloads(args.episode, space, args.obs_dim, rng)
        led_cpp, led_py = fill(EpisodeLedger, sims, skills), fill(PyLedger, sims, skills)
        same_batch(led_cpp.to_sample_batch(action_space=space, mask_size=width),
                   led_py.to_sample_batch(action_space=space, mask_size=width))
        name = type(space).__name__
        print(f"to_sample_batch: {args.episode}-step episode, {name} actions, "
              f"{args.obs_dim} observation values, mask of {width}")
        t_cpp = best_of(args.repeat, lambda: led_cpp.to_sample_batch(action_space=space, mask_size=width))
        t_py = best_of(args.repeat, lambda: led_py.to_sample_batch(action_space=space, mask_size=width))
        print(f"  EpisodeLedger  {args.episode / t_cpp:12,.0f} steps/s")
        print(f"  pure Python    {args.episode / t_py:12,.0f} steps/s")
        print(f"  ratio          {t_py / t_cpp:12.1f}x")


if __name__ == "__main__":
    main()
