#!/usr/bin/env python3
"""Launch the episode steward over Redis streams and train a skill.

The simulators, the perceptor node and the skill node run as their own
processes (examples/event_pipeline.py starts them all); this launcher brings
the steward up against them and trains:

    EpisodeStewardEventBase(...)           stream names matching the other processes
    await steward.init(); await steward.connect()
    await steward.initialize_sim_and_skill(sim_id, ...)   for each simulator
    await steward.start()                  returns after --cycles training cycles

While it trains, one line per training cycle: cycle, environment steps, mean
episode reward and length, steps per second and the cycle's time; the same
figures, with the steward's episode and training statistics of the cycle
(losses, KL, entropy, ...), go to <out>/cycles.csv, one row per cycle. Then the
verdict (first against last cycle: learned when the mean episode reward rose by
at least --min-gain), the checkpoint and ONNX paths, and a check of the ONNX
model in ONNX Runtime against the PyTorch policy on fresh observations (grid
situations for a policy of the grid's sizes, else drawn from the policy's
observation space). Exit status 0 only when the skill learned and the check
passed.

A Redis that answers no PING for --redis-timeout seconds ends the launcher:
one line naming the server, the steward stopped, exit status 3.
"""
import argparse
import asyncio
import copy
import csv
import logging
import os
import pathlib
import shutil
import sys
import tempfile
import threading
import time
import urllib.parse
import warnings

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import checked_options  # noqa: E402
import onnx_inputs  # noqa: E402


CYCLES_CSV = "cycles.csv"
# The exit status of a run ended because its Redis stayed unreachable.
REDIS_GONE_STATUS = 3
# How long the steward's shutdown may wait on a Redis that is gone.
STOP_GRACE_S = 15.0


def count(n, noun):
    """'1 cycle', '2 cycles'."""
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


def verdict(cycles, min_gain):
    """(learned, the verdict line) of the cycles' results: the first cycle's
    mean episode reward against the last one's.

    A cycle whose updates were applied but whose checkpoint was not written
    (a full disk, a failed export) trained all the same: it counts toward
    learning, the line says how many checkpoints were lost, and the run is
    judged on the latest whole checkpoint. A cycle that failed before its
    updates means the run did not learn."""
    rewards = [(c.get("cycle_episode_stats") or {}).get("mean_reward") for c in cycles]
    failed = [c for c in cycles if c.get("status") != "success" and "episodes_trained" not in c]
    unsaved = [c for c in cycles if c not in failed and (c.get("status") != "success" or c.get("message"))]
    if len(cycles) < 2 or rewards[0] is None or rewards[-1] is None:
        return False, f"verdict: no learning curve ({count(len(cycles), 'cycle')} recorded, {len(failed)} failed)"
    learned = rewards[-1] - rewards[0] >= min_gain and not failed
    outcome = "learned" if learned else f"did NOT learn (a rise of {min_gain} counts)"
    if failed:
        outcome += f"; {count(len(failed), 'cycle')} failed"
    if unsaved:
        outcome += f"; {count(len(unsaved), 'checkpoint')} not written"
    return learned, (f"verdict: mean episode reward {rewards[0]:.3f} -> {rewards[-1]:.3f} over "
                     f"{count(len(cycles), 'cycle')} ({outcome})")


def ppo_settings(args):
    return {"train_batch_size": args.samples, "sgd_minibatch_size": min(256, args.samples), "num_sgd_iter": 8,
            "lr": 1e-3, "learning_rate": 1e-3, "entropy_coeff": 0.01, "gamma": 0.95, "lambda": 0.95,
            "fcnet_hiddens": [64, 64], "seed": args.seed,
            # The steward trains outside Algorithm.train, so RLlib's own result
            # files would stay empty: the launcher keeps the cycles instead.
            "logger_config": {"type": "ray.tune.logger.NoopLogger"},
            # For the same reason nothing drains Ray's system monitor, which
            # samples CPU and memory use every 0.7 s into lists that only
            # Algorithm.train empties: they would grow for the whole run.
            "log_sys_usage": False}


def flat(prefix, value):
    """(column, number or text) pairs of a nested dictionary of statistics."""
    if isinstance(value, dict):
        for key, inner in value.items():
            yield from flat(f"{prefix}/{key}", inner)
    elif isinstance(value, (bool, int, float, str)) or value is None:
        yield prefix, value


def cycle_row(entry, previous_ts, started):
    """One training cycle as the launcher reports it: the figures of its
    progress line, then the steward's episode statistics of the cycle and
    its training statistics (losses, KL, entropy, ... per policy)."""
    stats = entry.get("cycle_episode_stats") or entry.get("epoch_stats") or {}
    steps = entry.get("samples_trained")
    seconds = entry.get("timestamp", time.time()) - (previous_ts or started)
    row = {"cycle": entry.get("cycle"), "steps": steps, "reward_mean": stats.get("mean_reward"),
           "episode_length_mean": stats.get("mean_episode_length"),
           "steps_per_s": steps / seconds if steps and seconds > 0 else None, "time_s": seconds,
           "status": entry.get("status"), "message": entry.get("message"),
           "episodes_trained": entry.get("episodes_trained")}
    for key, value in stats.items():
        if key not in ("mean_reward", "mean_episode_length"):
            row[f"episodes/{key}"] = value
    row.update(flat("training", entry.get("training_info") or {}))
    return row


def cycle_line(row):
    unknown = "?"
    rate, reward, length = row["steps_per_s"], row["reward_mean"], row["episode_length_mean"]
    status = "" if row["status"] in (None, "success") else f"  {row['status']}: {row['message']}"
    return (f"{unknown if row['cycle'] is None else row['cycle']:>5}  "
            f"{unknown if row['steps'] is None else row['steps']:>6}  "
            f"{unknown if reward is None else format(reward, '11.3f'):>11}  "
            f"{unknown if length is None else format(length, '10.1f'):>10}  "
            f"{unknown if rate is None else format(rate, '8.0f'):>8}  {row['time_s']:7.1f}s{status}")


class CycleTable:
    """The cycles' rows in a CSV file, written again whole after each cycle
    (a later cycle may bring a statistic an earlier one lacked); a run that is
    stopped keeps the cycles it finished. A write that fails (a full disk)
    costs one error line and leaves the previous table; the next cycle's
    write brings every row."""

    def __init__(self, path):
        self.path = pathlib.Path(path)
        self.rows = []

    def add(self, row):
        self.rows.append(row)
        columns = list(dict.fromkeys(key for r in self.rows for key in r))
        part = self.path.with_name(self.path.name + ".part")
        try:
            with open(part, "w", newline="") as fh:
                writer = csv.DictWriter(fh, columns, restval="")
                writer.writeheader()
                writer.writerows({k: "" if v is None else v for k, v in r.items()} for r in self.rows)
                fh.flush()
                os.fsync(fh.fileno())
            os.replace(part, self.path)
        except OSError as e:
            print(f"error: cycle table {self.path} not written ({e}); it is written again after the next cycle",
                  file=sys.stderr, flush=True)
            try:
                os.unlink(part)
            except OSError:
                pass


class CycleReport:
    """Shows each training cycle as the steward files it (one line) and keeps
    its row in the table."""

    def __init__(self, steward, started, table):
        self.steward, self.started, self.table = steward, started, table
        self.shown, self.previous_ts = 0, None

    def show_new(self):
        entries = list(self.steward.training_cycle_results)
        for entry in entries[self.shown:]:
            # Counted as shown first: a cycle is never reported twice.
            self.shown += 1
            row = cycle_row(entry, self.previous_ts, self.started)
            self.table.add(row)
            print(cycle_line(row), flush=True)
            self.previous_ts = entry.get("timestamp", self.previous_ts)

    async def follow(self):
        print(f"{'cycle':>5}  {'steps':>6}  {'reward_mean':>11}  {'ep_length':>10}  {'steps/s':>8}  {'time':>8}",
              flush=True)
        while True:
            try:
                self.show_new()
            except Exception as e:  # the report goes on with the next cycle
                print(f"error: cycle report: {type(e).__name__}: {e}", file=sys.stderr, flush=True)
            await asyncio.sleep(0.25)


def grid_observation(rng, sensors):
    """A grid situation as the skill's policy sees it: the teacher's sensors,
    each normalised by the agent's sensor, one after another; the mask of the
    allowed moves."""
    from vexor_examples import grid

    position, target = (grid.FREE_CELLS[i] for i in rng.choice(len(grid.FREE_CELLS), 2, replace=False))
    raw = {"position": np.array(position, np.float32), "target": np.array(target, np.float32)}
    raw["target_delta"] = raw["target"] - raw["position"]
    obs = np.concatenate([np.asarray(sensors[n].normalize_sample(raw[n]), np.float32).ravel()
                          for n in grid.GridTeacher.sensor_names])
    return obs[None], grid.action_mask(position).astype(np.float32)[None]


def check_inputs(observation_space, sensors, samples, seed):
    """The (observation, action mask) pairs the ONNX check feeds, each with a
    batch dimension of 1, for a policy whose observation space is
    ``observation_space`` ("observation" and "action_mask") and an agent
    whose sensors by name are ``sensors``. Grid situations when the policy
    takes the grid's observation and mask sizes; otherwise observations drawn
    from the policy's "observation" space and masks of its size with at
    least one allowed action."""
    from vexor_examples import grid

    rng = np.random.default_rng(seed + 1000)
    space = observation_space["observation"]
    size, actions = (int(np.prod(observation_space[k].shape)) for k in ("observation", "action_mask"))
    if actions == grid.N_ACTIONS and all(n in sensors for n in grid.GridTeacher.sensor_names):
        first = grid_observation(rng, sensors)
        if first[0].size == size:
            return [first] + [grid_observation(rng, sensors) for _ in range(samples - 1)]
    space = copy.deepcopy(space)  # seeded here, the policy's own space untouched
    space.seed(int(rng.integers(2**31)))
    inputs = []
    for _ in range(samples):
        obs = np.asarray(space.sample(), np.float32).reshape(space.shape)
        mask = rng.random(actions) < 0.5
        mask[rng.integers(actions)] = True
        inputs.append((obs[None], mask.astype(np.float32)[None]))
    return inputs


def onnx_check(checkpoint, onnx_path, agent, samples=200, seed=0):
    """Feeds the same observations to the ONNX model (ONNX Runtime) and to the
    PyTorch policy of the checkpoint and compares their action logits."""
    import onnxruntime as ort
    import torch
    from ray.rllib.policy.policy import Policy
    from ray.rllib.policy.sample_batch import SampleBatch

    policy = Policy.from_checkpoint(str(checkpoint))
    policy = policy.get("default_policy", policy) if isinstance(policy, dict) else policy
    session = ort.InferenceSession(str(onnx_path), providers=["CPUExecutionProvider"])
    inputs = {i.name: i for i in session.get_inputs()}
    outputs = [o.name for o in session.get_outputs()]
    sensors = {s.name: s for s in agent.get_sensors()}
    worst, agree, masked = 0.0, 0, 0
    for obs, mask in check_inputs(policy.observation_space, sensors, samples, seed):
        feed = {"observation": obs, "action_mask": mask}
        feed = {k: v.astype(np.float64) if "double" in inputs[k].type else v for k, v in feed.items() if k in inputs}
        onnx_logits = dict(zip(outputs, session.run(None, feed)))["action_dist_inputs"][0]
        with torch.no_grad():
            batch = {SampleBatch.OBS: {"observation": torch.from_numpy(obs), "action_mask": torch.from_numpy(mask)}}
            torch_logits = policy.model.forward_inference(batch)[SampleBatch.ACTION_DIST_INPUTS].numpy()[0]
        allowed = mask[0] == 1
        worst = max(worst, float(np.max(np.abs(onnx_logits[allowed] - torch_logits[allowed]))))
        action = int(np.argmax(onnx_logits))
        agree += action == int(np.argmax(torch_logits))
        masked += not allowed[action]
    return {"samples": samples, "agree": agree, "masked": masked, "max_logit_diff": worst,
            "inputs": onnx_inputs.describe(session)}


def check_passed(check):
    return check["agree"] == check["samples"] and check["masked"] == 0 and check["max_logit_diff"] < 1e-3


def shown_url(url):
    """The URL as a log line may show it: a password in it masked."""
    parts = urllib.parse.urlsplit(url)
    if parts.password is None:
        return url
    host = parts.netloc.rpartition("@")[2]
    return urllib.parse.urlunsplit(parts._replace(netloc=f"{parts.username or ''}:***@{host}"))


class RedisWatch:
    """Pings the Redis server of a URL on a thread of its own (a training
    cycle holds the event loop for as long as its updates take) and calls
    ``gone`` once, when the server has answered no PING for ``timeout``
    seconds since its last answer (or since the watch started)."""

    def __init__(self, url, timeout, gone):
        self.url, self.timeout, self.gone = url, timeout, gone
        self.every = min(1.0, timeout / 2)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="redis-watch", daemon=True)

    def start(self):
        self._thread.start()

    def stop(self):
        self._stop.set()

    def _run(self):
        import redis
        from redis.backoff import NoBackoff
        from redis.retry import Retry

        # One try per ping, each bounded: the watch's own clock counts.
        client = redis.Redis.from_url(self.url, socket_connect_timeout=self.every, socket_timeout=self.every,
                                      retry=Retry(NoBackoff(), 0))
        answered = time.monotonic()
        try:
            while not self._stop.wait(self.every):
                try:
                    client.ping()
                    answered = time.monotonic()
                except (redis.RedisError, OSError):
                    if time.monotonic() - answered >= self.timeout:
                        self.gone()
                        return
        finally:
            client.close()


class RedisGone(Exception):
    """The run's Redis stayed unreachable for the launcher's bound."""


class StewardRefused(Exception):
    """Another steward runs on the streams, or took them while this one was
    stalled: the steward's error line says which."""


async def train_while_redis_answers(args):
    """``train(args)``, cancelled (the steward shuts down) once Redis has been
    unreachable for ``args.redis_timeout`` seconds; RedisGone is raised then.
    A shutdown still waiting on Redis after STOP_GRACE_S is cut short."""
    loop = asyncio.get_running_loop()
    training = asyncio.current_task()
    assert training is not None  # a coroutine of asyncio.run
    gone = threading.Event()

    def stop():
        training.cancel()
        loop.call_later(STOP_GRACE_S, training.cancel)

    def noticed():
        gone.set()
        try:
            loop.call_soon_threadsafe(stop)
        except RuntimeError:  # the loop has closed: the training ended meanwhile
            pass

    watch = RedisWatch(args.redis_url, args.redis_timeout, noticed)
    watch.start()
    try:
        return await train(args)
    except asyncio.CancelledError:
        if not gone.is_set():
            raise
        raise RedisGone(f"Redis at {shown_url(args.redis_url)} has been unreachable for {args.redis_timeout:g} s: "
                        "stopped the steward") from None
    finally:
        watch.stop()


async def train(args):
    from vexor_core.agent.agent import Agent
    from vexor_train.v2.episode_steward import EpisodeStewardEventBase

    agent = Agent.load(args.agent)
    await agent.init()
    skill = agent.get_node_by_name(args.skill)
    if skill is None:
        raise SystemExit(f"skill {args.skill!r} is not in the agent {args.agent}")
    out = pathlib.Path(args.out).resolve()
    steward = EpisodeStewardEventBase(
        episode_steward_id=args.steward_id, agent=agent, skill=skill, redis_url=args.redis_url,
        sim_info_topic=args.sim_info_topic, skill_action_topic=args.skill_action_topic,
        sim_input_topic=args.sim_input_topic, output_topic=args.episode_topic,
        consumer_group=args.steward_group, ppo_training_samples=args.samples,
        ppo_config=ppo_settings(args), desired_training_cycles=args.cycles,
        checkpoint_dir=str(out / "checkpoints"))
    started = time.time()
    await steward.init()
    try:
        await steward.connect()
    except RuntimeError:
        raise StewardRefused() from None
    for sim_id in args.sim_id:
        await steward.initialize_sim_and_skill(sim_id, skill_input_topic=args.skill_input_topic,
                                               model_update_topic=args.skill_input_topic)
    print(f"steward {args.steward_id} up: {len(args.sim_id)} simulator(s), training {args.skill!r} for "
          f"{args.cycles} cycles of {args.samples} steps", flush=True)
    report = CycleReport(steward, started, CycleTable(out / CYCLES_CSV))
    reporter = asyncio.create_task(report.follow())
    try:
        await steward.start()
    except RuntimeError as exc:
        if str(exc).startswith(f"Episode steward {args.steward_id} cannot "):
            raise StewardRefused() from None
        raise
    finally:
        reporter.cancel()
        report.show_new()  # the last cycle's line
    print(f"cycles: {out / CYCLES_CSV}", flush=True)
    return steward, skill, agent, time.time() - started


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--redis-url", required=True)
    p.add_argument("--agent", default=str(HERE / "agents" / "grid_agent.json"))
    p.add_argument("--skill", default="reach_target")
    p.add_argument("--sim-id", action="append", required=True, help="a simulator to bring up (repeatable)")
    p.add_argument("--cycles", type=checked_options.whole(2), default=6,
                   help="training cycles (at least 2: the verdict compares the first and the last cycle)")
    p.add_argument("--samples", type=checked_options.whole(1), default=1500,
                   help="environment steps per training cycle")
    p.add_argument("--out", required=True, help="folder of the checkpoints")
    p.add_argument("--steward-id", default="steward-1")
    p.add_argument("--steward-group", default="zantrel-episode-steward-group")
    p.add_argument("--sim-input-topic", default="zantrel.sim.input")
    p.add_argument("--sim-info-topic", default="zantrel.sim.info")
    p.add_argument("--skill-action-topic", default="vexor.skill.actions")
    p.add_argument("--skill-input-topic", default="vexor.sim.observations",
                   help="stream of the skill node's control messages and model updates (through the perceptor node)")
    p.add_argument("--min-gain", type=checked_options.number(), default=0.25,
                   help="rise of the mean episode reward from the first to the last cycle that counts as learned")
    p.add_argument("--episode-topic", default="zantrel.episodes", help="stream of the finished episodes")
    p.add_argument("--seed", type=checked_options.seed, default=0)
    p.add_argument("--redis-timeout", type=checked_options.number(positive=True), default=60.0,
                   metavar="SECONDS", help="end the run (exit status 3) once Redis has been unreachable this long")
    p.add_argument("--torch-threads", type=checked_options.whole(1), default=1, metavar="N",
                   help="threads of PyTorch's operations")
    args = p.parse_args(argv)

    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
    warnings.filterwarnings("ignore", "overflow encountered", RuntimeWarning)
    warnings.filterwarnings("ignore", category=DeprecationWarning)
    # RLlib opens a results folder for every algorithm (by default in
    # ~/ray_results), even for one that writes nothing there, as the
    # steward's does: a private one, removed on the way out.
    rllib_results = tempfile.mkdtemp(prefix="vexor-rllib-results-")
    os.environ["TUNE_RESULT_DIR"] = rllib_results
    # Ray's system monitor asks for GPUtil to watch GPUs, which a CPU run has
    # none of. A filter, as Ray's logging set-up resets its loggers' levels.
    logging.getLogger("ray.tune.utils.util").addFilter(lambda record: "gputil" not in record.getMessage())
    import torch

    warnings.filterwarnings("ignore", category=torch.jit.TracerWarning)
    # Before any work of torch, so both settings still take.
    torch.set_num_threads(args.torch_threads)
    torch.set_num_interop_threads(args.torch_threads)

    try:
        steward, skill, agent, seconds = asyncio.run(train_while_redis_answers(args))
    except RedisGone as gone:
        print(gone, file=sys.stderr, flush=True)
        return REDIS_GONE_STATUS
    except StewardRefused:
        return 1
    finally:
        shutil.rmtree(rllib_results, ignore_errors=True)
    learned, line = verdict(list(steward.training_cycle_results), args.min_gain)
    print()
    print(line)
    if line.startswith("verdict: no learning curve"):
        return 1
    checkpoint = steward.get_latest_checkpoint_path()
    if not checkpoint:
        print("no checkpoint was exported")
        return 1
    onnx_path = pathlib.Path(checkpoint) / f"{skill.get_name()}.onnx"
    check = onnx_check(checkpoint, onnx_path, agent, seed=args.seed)
    passed = check_passed(check)
    print(f"ONNX Runtime vs PyTorch on {check['samples']} fresh observations (inputs {check['inputs']}): "
          f"greedy action agrees "
          f"{check['agree']}/{check['samples']}, masked actions chosen {check['masked']}, max |logit diff| on "
          f"allowed actions {check['max_logit_diff']:.2e} ({'passed' if passed else 'FAILED'})")
    print(f"checkpoint: {checkpoint}")
    print(f"onnx model: {onnx_path}")
    print(f"training time: {seconds:.0f}s")
    return 0 if learned and passed else 1


if __name__ == "__main__":
    sys.exit(main())
