#!/usr/bin/env python
"""Throughput of the episode steward's polling loop against a real Redis.

A writer process fills the sim-info and skill-action streams with the two
halves of N steps (episodes of 200 steps: a 32-float observation, a mask of 6,
a discrete action). The steward then joins them, publishes every joined step
and forwards every action; the time until the last joined step is published
gives joined steps/s. In the same run the floor is measured on the same
entries: a bare redis-py loop that issues the same commands (read 10 at a
time from each stream, acknowledge each entry, publish the joined step and
the step command) and does nothing else.

    .venv/bin/python bench/episode_steward_bench.py [--steps 20000] [--parser python|auto]

`--parser python` keeps redis-py on its pure-Python reply parser even when
hiredis is installed; `auto` lets redis-py choose (hiredis when installed).
Prints steps/s of both, their ratio (target >= 0.7) and the resident memory of
the process before and after the steward's run.
"""
import argparse
import asyncio
import json
import logging
import multiprocessing
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from harness.redis_server import RedisServer  # noqa: E402

SIM_INFO, SKILL, SIM_INPUT, EPISODES = "zantrel.sim.info", "zantrel.skill.actions", "zantrel.sim.input", \
    "bench.episodes"
EPISODE_LEN = 200


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def write_halves(url, steps):
    """The writer process: both halves of every step, in step order."""
    import random

    import redis

    rng = random.Random(7)
    client = redis.Redis.from_url(url)
    pipe = client.pipeline(transaction=False)
    for n in range(steps):
        episode, step = f"episode-{n // EPISODE_LEN}", n % EPISODE_LEN
        obs = [round(rng.uniform(-1, 1), 6) for _ in range(32)]
        last = step == EPISODE_LEN - 1
        sim = {"type": "step_result", "episode_id": episode, "episode_step": step, "sim_id": "sim-0",
               "result": {"obs": obs, "reward": 0.0, "sim_terminated": False, "truncated": False}}
        skill = {"type": "step", "episode_id": episode, "episode_step": step, "sim_id": "sim-0",
                 "result": {"action": rng.randrange(6), "teacher_reward": 0.5, "teacher_terminated": last,
                            "sensors_filtered": {"observation": obs, "action_mask": [1, 1, 1, 0, 1, 1]}}}
        pipe.xadd(SIM_INFO, {"data": json.dumps(sim), "timestamp": repr(time.time())})
        pipe.xadd(SKILL, {"data": json.dumps(skill), "timestamp": repr(time.time())})
        if n % 500 == 499:
            pipe.execute()
    pipe.execute()
    client.close()


def fill(url, steps):
    import redis

    redis.Redis.from_url(url).flushall()
    t0 = time.perf_counter()
    writer = multiprocessing.get_context("spawn").Process(target=write_halves, args=(url, steps))
    writer.start()
    writer.join()
    if writer.exitcode != 0:
        sys.exit("the writer process failed")
    return time.perf_counter() - t0


async def wait_for_stream(url, stream, count):
    import redis.asyncio as aioredis

    watcher = aioredis.from_url(url)
    try:
        while await watcher.xlen(stream) < count:
            await asyncio.sleep(0.005)
    finally:
        await watcher.aclose()


async def run_steward(url, steps):
    from vexor_train.v2.episode_steward import EpisodeStewardEventBase

    steward = EpisodeStewardEventBase("bench", redis_url=url, output_topic=EPISODES, sim_input_topic=SIM_INPUT,
                                      ppo_training_samples=10 ** 9, episode_timeout=3600.0)
    await steward.connect()
    t0 = time.perf_counter()
    runner = asyncio.ensure_future(steward.start())
    await wait_for_stream(url, EPISODES, steps)
    elapsed = time.perf_counter() - t0
    runner.cancel()
    await asyncio.gather(runner, return_exceptions=True)
    import redis

    client = redis.Redis.from_url(url)
    commands = client.xlen(SIM_INPUT)
    client.close()
    return elapsed, commands, steward


async def run_floor(url, steps):
    import redis.asyncio as aioredis

    client = aioredis.from_url(url)
    for stream in (SIM_INFO, SKILL):
        await client.xgroup_create(stream, "floor", id="0", mkstream=True)
    done = 0
    t0 = time.perf_counter()
    while done < steps:
        sims = await client.xreadgroup("floor", "c", {SIM_INFO: ">"}, count=10, block=1)
        skills = await client.xreadgroup("floor", "c", {SKILL: ">"}, count=10, block=1)
        sim_entries = sims[0][1] if sims else []
        skill_entries = skills[0][1] if skills else []
        for entry_id, _ in sim_entries:
            await client.xack(SIM_INFO, "floor", entry_id)
        for (entry_id, skill_fields), (_, sim_fields) in zip(skill_entries, sim_entries):
            await client.xack(SKILL, "floor", entry_id)
            joined = b'{"sim_data": ' + sim_fields[b"data"] + b', "skill_data": ' + skill_fields[b"data"] + b"}"
            await client.xadd(EPISODES, {"data": joined, "timestamp": repr(time.time())})
            await client.xadd(SIM_INPUT, {"data": b'{"type": "step", "action": 1}', "timestamp": repr(time.time())})
            done += 1
    elapsed = time.perf_counter() - t0
    await client.aclose()
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=20000)
    parser.add_argument("--parser", choices=["auto", "python"], default="auto")
    args = parser.parse_args()
    if args.parser == "python":
        sys.modules["hiredis"] = None  # redis-py then uses its own parser
    import redis.utils

    logging.basicConfig(level=logging.WARNING)
    server = RedisServer().start()
    url = server.url
    try:
        print(f"reply parser: {'hiredis' if redis.utils.HIREDIS_AVAILABLE else 'python'}; steps: {args.steps} "
              f"(episodes of {EPISODE_LEN})")
        write_s = fill(url, args.steps)
        print(f"writer process: {args.steps} steps' halves in {write_s:.2f} s")
        import vexor_train.v2.episode_steward  # noqa: F401  (loaded before the memory reading)

        rss_before = rss_mb()
        steward_s, commands, steward = asyncio.run(run_steward(url, args.steps))
        rss_after = rss_mb()
        episodes = len(steward.episodes)
        # Finished episodes stay in the table until a training cycle has used
        # them; emptying it shows what the steward itself keeps.
        steward.episodes.clear()
        import gc

        gc.collect()
        rss_emptied = rss_mb()
        fill(url, args.steps)
        floor_s = asyncio.run(run_floor(url, args.steps))
        steward_rate, floor_rate = args.steps / steward_s, args.steps / floor_s
        print(f"steward: {steward_rate:10.0f} joined steps/s ({steward_s:.2f} s; {commands} commands sent, "
              f"{episodes} episodes in the table)")
        print(f"floor:   {floor_rate:10.0f} steps/s ({floor_s:.2f} s; bare redis-py, same commands)")
        print(f"ratio steward/floor: {steward_rate / floor_rate:.2f} (target >= 0.70)")
        print(f"resident memory: {rss_before:.1f} MB before, {rss_after:.1f} MB after the steward's run "
              f"({episodes} finished episodes in its table), {rss_emptied:.1f} MB once the table is emptied")
    finally:
        server.close()


if __name__ == "__main__":
    main()
