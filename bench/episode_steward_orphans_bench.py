#!/usr/bin/env python
"""Resident memory of the episode steward under a flood of halves that never
join, against a real Redis.

A writer process puts N skill reports on the skill-action stream for N
episodes no simulator ever reports (each with a 4,000-float observation, as a
large sensor payload), and the steward polls the streams until it has read them all; then one valid
pair (both halves of one step) is written, and must still join. Prints the
resident memory before and after the flood, the number of ledgers left in the
episode table, and the growth per thousand orphan reports; with the table
bounded by max_episodes_in_memory the growth stays near zero.

    .venv/bin/python bench/episode_steward_orphans_bench.py [--orphans 30000] [--limit 50]
"""
import argparse
import asyncio
import json
import logging
import multiprocessing
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import episode_steward_bench as base  # noqa: E402  (Redis start-up, memory reading, stream watch)

OBS_WIDTH = 4000


def write_orphans(url, orphans):
    import redis

    client = redis.Redis.from_url(url)
    pipe = client.pipeline(transaction=False)
    obs = [0.125] * OBS_WIDTH
    for n in range(orphans):
        skill = {"type": "step", "episode_id": f"orphan-{n}", "episode_step": 0, "sim_id": "ghost",
                 "result": {"action": 1, "sensors_filtered": {"observation": obs, "action_mask": [1, 1]}}}
        pipe.xadd(base.SKILL, {"data": json.dumps(skill), "timestamp": repr(time.time())})
        if n % 200 == 199:
            pipe.execute()
    pipe.execute()
    client.close()


async def write_pair(url):
    """Both halves of one valid step."""
    import redis.asyncio as aioredis

    client = aioredis.from_url(url)
    pair = {"episode_id": "valid", "episode_step": 0, "sim_id": "sim-0"}
    await client.xadd(base.SIM_INFO, {"data": json.dumps({**pair, "type": "step_result", "result": {"obs": [0.0]}}),
                                      "timestamp": repr(time.time())})
    await client.xadd(base.SKILL, {"data": json.dumps({**pair, "type": "step", "result": {"action": 1}}),
                                   "timestamp": repr(time.time())})
    await client.aclose()


async def wait_until_read(url, stream):
    """Until every entry of `stream` was delivered to the steward's group."""
    import redis.asyncio as aioredis

    client = aioredis.from_url(url)
    try:
        last = (await client.xinfo_stream(stream))["last-generated-id"]
        while True:
            groups = await client.xinfo_groups(stream)
            if groups and all(g["last-delivered-id"] == last and g["pending"] == 0 for g in groups):
                return
            await asyncio.sleep(0.05)
    finally:
        await client.aclose()


async def run_steward(url, limit):
    from vexor_train.v2.episode_steward import EpisodeStewardEventBase

    steward = EpisodeStewardEventBase("bench", redis_url=url, output_topic=base.EPISODES,
                                      sim_input_topic=base.SIM_INPUT, ppo_training_samples=10 ** 9,
                                      episode_timeout=3600.0, max_episodes_in_memory=limit)
    await steward.connect()
    t0 = time.perf_counter()
    runner = asyncio.ensure_future(steward.start())
    await wait_until_read(url, base.SKILL)
    elapsed = time.perf_counter() - t0
    rss_flooded = base.rss_mb()
    await write_pair(url)
    await base.wait_for_stream(url, base.EPISODES, 1)
    runner.cancel()
    await asyncio.gather(runner, return_exceptions=True)
    return elapsed, rss_flooded, steward


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--orphans", type=int, default=30000)
    parser.add_argument("--limit", type=int, default=50)
    args = parser.parse_args()
    logging.basicConfig(level=os.environ.get("BENCH_LOG", "ERROR"))
    proc, workdir, url = base.start_redis()
    try:
        writer = multiprocessing.get_context("spawn").Process(target=write_orphans, args=(url, args.orphans))
        writer.start()
        writer.join()
        if writer.exitcode != 0:
            sys.exit("the writer process failed")
        import vexor_train.v2.episode_steward  # noqa: F401  (loaded before the memory reading)

        rss_before = base.rss_mb()
        elapsed, rss_after, steward = asyncio.run(run_steward(url, args.limit))
        growth = (rss_after - rss_before) / max(args.orphans / 1000.0, 1e-9)
        print(f"{args.orphans} orphan skill reports, max_episodes_in_memory {args.limit}: handled in {elapsed:.2f} s")
        print(f"episode table: {len(steward.episodes)} ledgers; the valid pair joined: "
              f"{'valid' in steward.episodes and steward.episodes['valid'].get_step_count() == 1}")
        print(f"resident memory: {rss_before:.1f} MB before, {rss_after:.1f} MB after "
              f"({growth:.2f} MB per thousand orphan reports)")
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
