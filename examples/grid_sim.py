#!/usr/bin/env python3
"""A grid simulator that speaks the stream protocol of the event-driven pipeline.

Run it as its own process, one per simulator id:

    python examples/grid_sim.py --redis-url redis://127.0.0.1:6379/0 --sim-id sim-1

It reads commands from its command stream (default "zantrel.sim.input"; many
simulators may share it, each takes the entries addressed to its --sim-id) and
answers on the info stream (default "zantrel.sim.info"):

- "make": replies "make_response" (result {"status": "ready", ...});
- "action_space_info": replies "action_space_info_response", result the
  action space Discrete(4) in the space library's JSON form;
- "sensor_space_info": replies "sensor_space_info_response", result the
  sensor space Dict(position, target) in that JSON form;
- "reset" (with "episode_id"): starts an episode; "step" (with
  "episode_id", "episode_step" and "action"): applies the action. After each
  it publishes a step report (type "sim_step") on the info stream and the
  observation (type "observation") on the observation stream (default
  "vexor.sim.observations"), which the perceptor node reads.

Every reply echoes the command's "request_id". Entries it does not understand
(no known "type", another simulator's id, joined steps the steward publishes
on the same stream) are ignored; bad commands (missing fields, a step for
another episode or step number, an action outside the action space) are
logged and skipped. Nothing on the stream ends the program; SIGTERM and
SIGINT do.

The task is the grid of ``vexor_examples.grid``: reach the target on a 5 x 5
grid with a wall; moves into walls are masked ("action_mask" in the report
and in the observation's "info"); an episode ends on reaching the target
("sim_terminated") or after --max-steps steps ("truncated").
"""
import argparse
import json
import logging
import random
import signal
import sys
import time

import redis

from vexor_core.spaces import Box, Dict, Discrete, to_json
from vexor_examples import grid

log = logging.getLogger("grid_sim")

ACTION_SPACE = Discrete(grid.N_ACTIONS)
SENSOR_SPACE = Dict([("position", Box(0.0, grid.SIZE - 1.0, (2,))), ("target", Box(0.0, grid.SIZE - 1.0, (2,)))])


class BadCommand(ValueError):
    """A command this simulator cannot carry out; it is logged and skipped."""


class Episode:
    """The episode a simulator plays: its id, the agent's and the target's
    cells (two random free cells), the number of steps taken and whether it
    ended (reached the target: ``terminated``; out of steps: ``truncated``)."""

    def __init__(self, episode_id, rng):
        self.id = episode_id
        self.position, self.target = rng.sample(grid.FREE_CELLS, 2)
        self.step = 0
        self.terminated = False
        self.truncated = False

    @property
    def over(self):
        """True once the episode ended (terminated or truncated)."""
        return self.terminated or self.truncated


def _int_action(action):
    value = action[0] if isinstance(action, list) and len(action) == 1 else action
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value != int(value):
        raise BadCommand(f"action {action!r} is not one of the {grid.N_ACTIONS} moves")
    if not 0 <= int(value) < grid.N_ACTIONS:
        raise BadCommand(f"action {action!r} is outside the {grid.N_ACTIONS} moves")
    return int(value)


class GridSim:
    """One simulator on the streams: carries out the commands addressed to
    ``sim_id`` and answers on the info and observation streams (the module
    text lists the commands and answers).

    ``GridSim(client, sim_id, command_topic, info_topic, observation_topic,
    max_steps=25, seed=None)``: ``client`` a ``redis.Redis``; ``serve`` runs
    it, ``handle`` carries out one command body."""

    def __init__(self, client, sim_id, command_topic, info_topic, observation_topic, max_steps=25, seed=None):
        self.client = client
        self.sim_id = sim_id
        self.command_topic, self.info_topic, self.observation_topic = command_topic, info_topic, observation_topic
        self.max_steps = max_steps
        self.rng = random.Random(seed)
        self.episode = None
        self.env_init = {}

    # -- output ---------------------------------------------------------------
    def publish(self, topic, body, correlation_id=None, through=None):
        """Writes ``body`` on ``topic``; with ``through`` (a pipeline), queues
        the write there to go out with the others."""
        fields = {"data": json.dumps(body), "timestamp": repr(time.time())}
        if correlation_id:
            fields["correlation_id"] = fields["unique_id"] = correlation_id
        (through or self.client).xadd(topic, fields)

    def reply(self, command, kind, result, correlation_id):
        """Answers ``command`` on the info stream: {"type": ``kind``,
        "sim_id", "request_id" (the command's), "result": ``result``}."""
        self.publish(self.info_topic, {"type": kind, "sim_id": self.sim_id,
                                       "request_id": command.get("request_id"), "result": result}, correlation_id)

    def report(self, command, reward, action, correlation_id):
        """Publishes the episode's state after a reset (``action`` None,
        ``reward`` 0) or a step: the step report (type "sim_step") on the
        info stream, then the observation (type "observation") on the
        observation stream, in one round trip."""
        ep = self.episode
        sensors = {"position": list(ep.position), "target": list(ep.target)}
        mask = grid.action_mask(ep.position).tolist()
        flags = {"sim_terminated": ep.terminated, "truncated": ep.truncated}
        # One round trip for both entries; the report is still written first.
        batch = self.client.pipeline(transaction=False)
        self.publish(self.info_topic, {
            "type": "sim_step", "sim_id": self.sim_id, "episode_id": ep.id, "episode_step": ep.step,
            "step_number": ep.step, **flags, "request_id": command.get("request_id"),
            "result": {"sensors": sensors, "reward": reward, "sim_reward": reward, "action": action,
                       "action_mask": mask, **flags}}, correlation_id, batch)
        self.publish(self.observation_topic, {
            "type": "observation", "sim_id": self.sim_id, "episode_id": ep.id, "episode_step": ep.step,
            "sensors": sensors, "sim_reward": reward, **flags, "previous_action": action,
            "info": {"action_mask": mask}}, correlation_id, batch)
        batch.execute()

    # -- commands -------------------------------------------------------------
    def handle(self, body, correlation_id=None):
        """Carries out one command body; returns False when it was not for us."""
        if not isinstance(body, dict):
            return False
        kind = body.get("type")
        if kind not in ("make", "action_space_info", "sensor_space_info", "reset", "step"):
            return False
        if body.get("sim_id") is not None and body.get("sim_id") != self.sim_id:
            return False
        if kind == "make":
            env_init = body.get("env_init") or {}
            if not isinstance(env_init, dict):
                raise BadCommand("make: env_init must be an object")
            self.env_init = env_init
            self.reply(body, "make_response", {"status": "ready", "env_id": body.get("env_id")}, correlation_id)
        elif kind == "action_space_info":
            self.reply(body, "action_space_info_response", to_json(ACTION_SPACE), correlation_id)
        elif kind == "sensor_space_info":
            self.reply(body, "sensor_space_info_response", to_json(SENSOR_SPACE), correlation_id)
        elif kind == "reset":
            episode_id = body.get("episode_id")
            if not isinstance(episode_id, str) or not episode_id:
                raise BadCommand("reset: episode_id must be a non-empty text")
            self.episode = Episode(episode_id, self.rng)
            self.report(body, 0.0, None, correlation_id)
        else:
            self.step(body, correlation_id)
        return True

    def step(self, body, correlation_id):
        """Carries out a "step" command: checks that it names the current
        episode and its next step and holds one of the moves (else
        ``BadCommand``), moves the agent and reports."""
        ep = self.episode
        episode_id = body.get("episode_id")
        if ep is None or episode_id != ep.id:
            raise BadCommand(f"step for episode {episode_id!r}, which is not the current one")
        step = body.get("episode_step", body.get("step_number"))
        if isinstance(step, bool) or not isinstance(step, int):
            raise BadCommand(f"step: episode_step {step!r} is not an integer")
        if ep.over:
            raise BadCommand(f"step {step} for episode {ep.id}, which has ended")
        if step != ep.step:
            raise BadCommand(f"step {step} for episode {ep.id}, which is at step {ep.step}")
        action = _int_action(body.get("action"))
        reward, ep.position, reached = grid.reward(ep.position, action, ep.target)
        ep.step += 1
        ep.terminated = reached
        ep.truncated = not reached and ep.step >= self.max_steps
        self.report(body, reward, action, correlation_id)

    # -- stream loop ----------------------------------------------------------
    def tail_id(self):
        """The id of the command stream's newest entry ("0-0" when empty):
        where a simulator that serves only new commands starts reading."""
        newest = self.client.xrevrange(self.command_topic, count=1)
        return newest[0][0].decode() if newest else "0-0"

    def serve(self, cursor, should_run=lambda: True):
        """Reads the command stream after entry ``cursor`` and carries out
        each entry (``take``) while ``should_run()`` is true; a failed read
        is logged and tried again a second later. Returns the last entry id
        read."""
        while should_run():
            try:
                reply = self.client.xread({self.command_topic: cursor}, count=100, block=500)
            except redis.RedisError as exc:
                log.error("reading %s failed (%s); retrying", self.command_topic, exc)
                time.sleep(1.0)
                continue
            for _, entries in reply or []:
                for entry_id, fields in entries:
                    cursor = entry_id.decode()
                    self.take(cursor, fields)
        return cursor

    def take(self, entry_id, fields):
        """Carries out one stream entry (its fields as Redis gives them:
        "data", the JSON command, and "correlation_id"); an entry it cannot
        carry out is logged and skipped, never raised."""
        try:
            raw = fields.get(b"data", b"{}")
            body = json.loads(raw.decode("utf-8"))
            corr = fields.get(b"correlation_id", b"").decode("utf-8") or None
            self.handle(body, corr)
        except BadCommand as exc:
            log.warning("skipping command %s: %s", entry_id, exc)
        except (ValueError, UnicodeDecodeError) as exc:
            log.warning("skipping entry %s: not a JSON command (%s)", entry_id, exc)
        except redis.RedisError as exc:
            log.error("publishing the answer to %s failed: %s", entry_id, exc)
        except RecursionError:
            log.warning("skipping entry %s: nested too deeply", entry_id)
        except Exception:  # a fault of ours must not stop the simulator either
            log.exception("skipping entry %s after an unexpected error", entry_id)


def main(argv=None):
    """The program: options (``--help``), then serves until SIGTERM or
    SIGINT; prints "ready <sim id>" once it reads its command stream."""
    parser = argparse.ArgumentParser(description="Grid simulator speaking the stream protocol")
    parser.add_argument("--redis-url", default="redis://127.0.0.1:6379/0")
    parser.add_argument("--sim-id", required=True)
    parser.add_argument("--command-topic", "--input-topic", dest="command_topic", default="zantrel.sim.input",
                        help="stream of simulator commands")
    parser.add_argument("--info-topic", default="zantrel.sim.info", help="stream of simulator reports")
    parser.add_argument("--observation-topic", default="vexor.sim.observations",
                        help="stream the perceptor node reads")
    parser.add_argument("--max-steps", type=int, default=25, help="steps before an episode is truncated")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--from-start", action="store_true",
                        help="also carry out commands already in the stream (default: only new ones)")
    parser.add_argument("--log-level", default="INFO")
    args = parser.parse_args(argv)
    if args.max_steps < 1:
        parser.error("--max-steps must be at least 1")
    logging.basicConfig(level=args.log_level.upper(), stream=sys.stderr,
                        format="%(asctime)s grid_sim[%(process)d] %(levelname)s %(message)s")
    running = {"on": True}

    def stop(signum, frame):
        running["on"] = False

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    client = redis.Redis.from_url(args.redis_url)
    sim = GridSim(client, args.sim_id, args.command_topic, args.info_topic, args.observation_topic,
                  args.max_steps, args.seed)
    while running["on"]:
        try:
            cursor = "0-0" if args.from_start else sim.tail_id()
            break
        except redis.RedisError as exc:
            log.error("cannot reach Redis at %s (%s); retrying", args.redis_url, exc)
            time.sleep(1.0)
    else:
        return 0
    log.info("simulator %s ready on %s", args.sim_id, args.command_topic)
    print(f"ready {args.sim_id}", flush=True)
    sim.serve(cursor, lambda: running["on"])
    log.info("simulator %s stopped", args.sim_id)
    return 0


if __name__ == "__main__":
    sys.exit(main())
