"""A node program for fault tests: a stream processor of the platform stand-in
that relays every entry of its input stream, run as its own process.

    python relay_node.py --redis-url URL --input IN --output OUT --group G
                         [--hold-s S] [--block-ms ..] [--read-margin-s ..]
                         [--claim-min-idle-ms ..] [--claim-interval-s ..]

For an entry {"n": k} it first writes {"started": k, "consumer": <name>} and,
with --hold-s, stays in the handler that long (a step in progress); then it
writes {"done": k, "consumer": <name>}. Like the real nodes it installs no
signal handler.
"""
import argparse
import asyncio
import logging
import sys

from vexor_core.networking.stream_processor import StreamProcessor


class Relay(StreamProcessor):
    hold_s = 0.0

    async def process_message(self, message):
        n = message.data.get("n")
        await self.publish({"started": n, "consumer": self.consumer_name})
        if self.hold_s:
            await asyncio.sleep(self.hold_s)
        await self.publish({"done": n, "consumer": self.consumer_name})


def main(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("--redis-url", required=True)
    p.add_argument("--input", required=True)
    p.add_argument("--output", required=True)
    p.add_argument("--group", required=True)
    p.add_argument("--hold-s", type=float, default=0.0)
    p.add_argument("--block-ms", type=int)
    p.add_argument("--read-margin-s", type=float)
    p.add_argument("--claim-min-idle-ms", type=int)
    p.add_argument("--claim-interval-s", type=float)
    a = p.parse_args(argv)
    logging.basicConfig(level=logging.INFO, stream=sys.stderr, format="%(asctime)s %(levelname)s %(message)s")
    relay = Relay(redis_url=a.redis_url, input_topic=a.input, output_topic=a.output, consumer_group=a.group)
    relay.hold_s = a.hold_s
    for option, name in (("block_ms", "block_ms"), ("read_margin_s", "read_margin_s"),
                         ("claim_min_idle_ms", "claim_min_idle_ms"), ("claim_interval_s", "claim_interval_s")):
        if getattr(a, option) is not None:
            setattr(relay, name, getattr(a, option))
    print(f"consumer {relay.consumer_name}", flush=True)
    asyncio.run(relay.start())


if __name__ == "__main__":
    main()
