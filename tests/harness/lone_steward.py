"""One episode steward (training off) run as its own process, for the tests
of two stewards on one set of streams.

    python lone_steward.py --redis-url URL --steward-id ID --sim-id SIM

Its commands carry its id as their correlation id. It prints "consumer
<name>" once connected, sends its simulator a reset and runs start(); when
start() raises, it prints "start() raised <kind>: <text>" and exits 1.
"""
import argparse
import asyncio
import logging
import sys

from vexor_train.v2.episode_steward import EpisodeStewardEventBase


async def run(args):
    steward = EpisodeStewardEventBase(args.steward_id, redis_url=args.redis_url, enable_ppo_training=False)
    await steward.connect()
    steward.correlation_id = args.steward_id
    print(f"consumer {steward.consumer_name}", flush=True)
    await steward.send_reset_to_sim(args.sim_id)
    try:
        await steward.start()
    except Exception as exc:
        print(f"start() raised {type(exc).__name__}: {exc}", flush=True)
        return 1
    return 0


def main(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("--redis-url", required=True)
    p.add_argument("--steward-id", required=True)
    p.add_argument("--sim-id", required=True)
    args = p.parse_args(argv)
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
    return asyncio.run(run(args))


if __name__ == "__main__":
    sys.exit(main())
