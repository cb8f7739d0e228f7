"""The floor of the event-driven pipeline's stream protocol: the same reads,
writes and acknowledgements per environment step, with the pipeline's
payload sizes, done by bare redis-py processes that do no work at all.

    .venv/bin/python bench/event_pipeline_floor.py [--steps 3000] [--sims 1 4]

Processes (each its own interpreter, on a redis-server of the bench started
as examples/event_pipeline.py starts one, hz 500):

  sim-N       XREAD of the command stream; per command of its own, the step
              report and the observation in one round trip
  perceptor   XREADGROUP of the observations, XADD of its output; the XACK
              goes with the next XREADGROUP, in one round trip
  skill       XREADGROUP of the perceptor output, XADD of the step record;
              the XACK likewise
  steward     the three pollers in turn (the simulator reports, count 10; the
              step records, count 10; the resume stream, count 5; each a
              blocking read of 1 ms), then 0.001 s of sleep; per step record
              the joined step and the next command in one round trip, then
              XACK; per report XACK

Every entry carries the fields and timestamps of the pipeline's entries, so
``hops`` measures the floor exactly as bench/event_pipeline_bench.py measures
the pipeline (it imports ``run_floor`` and ``hops`` from here).
"""
import argparse
import json
import pathlib
import signal
import sys
import tempfile
import time
import uuid

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))

import event_pipeline as ep  # noqa: E402

MAX_STEPS = 25  # the example simulators' truncation
GROUP = "floor"

# Mean "data" sizes in bytes of the pipeline's entries on the grid task (a
# run of bench/event_pipeline_bench.py measures and passes its own).
SIZES = {"command": 211, "sim_step": 433, "observation": 300, "perceptor_output": 328, "skill_action": 509,
         "episode": 1134}


def topics(prefix):
    return ep.topics(prefix) | {"resume": f"{prefix}resume"}


def body(kind, size, **fields):
    """A JSON text of about ``size`` bytes with the pipeline's keys."""
    text = json.dumps({"type": kind, **fields, "pad": ""})
    return json.dumps({"type": kind, **fields, "pad": "x" * max(0, size - len(text))})


def entry(data):
    return {"data": data, "timestamp": repr(time.time())}


# ---------------------------------------------------------------- roles ----
def role_sim(client, t, sizes, sim_id):
    cursor = "0-0"
    while True:
        reply = client.xread({t["sim_input"]: cursor}, count=100, block=500)
        for _, entries in reply or []:
            for entry_id, fields in entries:
                cursor = entry_id
                command = json.loads(fields[b"data"])
                if command.get("sim_id") != sim_id:
                    continue
                ep_id = command["episode_id"]
                step = 0 if command["type"] == "reset" else command["episode_step"] + 1
                keys = {"sim_id": sim_id, "episode_id": ep_id, "episode_step": step}
                pipe = client.pipeline(transaction=False)
                pipe.xadd(t["sim_info"], entry(body("sim_step", sizes["sim_step"], **keys)))
                pipe.xadd(t["observations"], entry(body("observation", sizes["observation"], **keys)))
                pipe.execute()


def relay(client, source, target, group, size, kind):
    """One node: read through its group, write its output; the handled
    entries are acknowledged with the next read, in one round trip, as the
    platform's stream processors do."""
    client.xgroup_create(source, group, id="0", mkstream=True)
    consumer = f"{group}-{uuid.uuid4().hex[:8]}"
    acks = []
    while True:
        if acks:
            pipe = client.pipeline(transaction=False)
            pipe.xack(source, group, *acks)
            pipe.xreadgroup(group, consumer, {source: ">"}, count=10, block=500)
            reply = pipe.execute()[1]
            acks = []
        else:
            reply = client.xreadgroup(group, consumer, {source: ">"}, count=10, block=500)
        for _, entries in reply or []:
            for entry_id, fields in entries:
                data = json.loads(fields[b"data"])
                keys = {k: data[k] for k in ("sim_id", "episode_id", "episode_step")}
                client.xadd(target, entry(body(kind, size, **keys)))
                acks.append(entry_id)


def role_steward(client, t, sizes, sims):
    pollers = ((t["sim_info"], GROUP, 10), (t["skill_actions"], f"{GROUP}-skill", 10),
               (t["resume"], f"{GROUP}-resume", 5))
    for topic, group, _ in pollers:
        client.xgroup_create(topic, group, id="0", mkstream=True)

    def command(sim_id, kind, episode_id, step=None):
        fields = {"sim_id": sim_id, "episode_id": episode_id}
        if step is not None:
            fields["episode_step"] = step
        return entry(body(kind, sizes["command"], **fields))

    for sim_id in sims:
        client.xadd(t["sim_input"], command(sim_id, "reset", uuid.uuid4().hex))
    while True:
        for topic, group, count in pollers:
            reply = client.xreadgroup(group, "steward", {topic: ">"}, count=count, block=1)
            for _, entries in reply or []:
                for entry_id, fields in entries:
                    if topic == t["skill_actions"]:
                        record = json.loads(fields[b"data"])
                        sim_id, ep_id, step = record["sim_id"], record["episode_id"], record["episode_step"]
                        nxt = (command(sim_id, "reset", uuid.uuid4().hex) if step >= MAX_STEPS
                               else command(sim_id, "step", ep_id, step))
                        pipe = client.pipeline(transaction=False)
                        pipe.xadd(t["episodes"], entry(body("joined_step", sizes["episode"], sim_id=sim_id,
                                                            episode_id=ep_id, episode_step=step)))
                        pipe.xadd(t["sim_input"], nxt)
                        pipe.execute()
                    client.xack(topic, group, entry_id)
        time.sleep(0.001)


def role_main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--role", required=True)
    p.add_argument("--url", required=True)
    p.add_argument("--prefix", required=True)
    p.add_argument("--sizes", required=True)
    p.add_argument("--sim-id", action="append", default=[])
    a = p.parse_args(argv)
    import redis

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    client = redis.Redis.from_url(a.url)
    t, sizes = topics(a.prefix), json.loads(a.sizes)
    if a.role == "sim":
        role_sim(client, t, sizes, a.sim_id[0])
    elif a.role == "perceptor":
        relay(client, t["observations"], t["perceptor_output"], f"{GROUP}-perceptor", sizes["perceptor_output"],
              "observation")
    elif a.role == "skill":
        relay(client, t["perceptor_output"], t["skill_actions"], f"{GROUP}-skill-node", sizes["skill_action"],
              "step")
    elif a.role == "steward":
        role_steward(client, t, sizes, a.sim_id)


# ---------------------------------------------------------- measurement ----
def stream_times(client, t):
    """Command times keyed by the observation each command produced, and the
    time of every step's entry on the observation, perceptor output and step
    record streams."""
    sent = {}
    for _, fields in client.xrange(t["sim_input"]):
        data = json.loads(fields[b"data"])
        if data.get("type") == "reset":
            sent[(data["episode_id"], 0)] = float(fields[b"timestamp"])
        elif data.get("type") == "step":
            sent[(data["episode_id"], data["episode_step"] + 1)] = float(fields[b"timestamp"])
    streams = {}
    for name in ("observations", "perceptor_output", "skill_actions"):
        streams[name] = {}
        for _, fields in client.xrange(t[name]):
            data = json.loads(fields[b"data"])
            if data.get("type") in ("observation", "step") and "episode_id" in data:
                streams[name][(data["episode_id"], data["episode_step"])] = float(fields[b"timestamp"])
    return sent, streams


def payload_sizes(client, t):
    """Mean "data" size of each kind of entry the pipeline wrote."""
    kinds = {"command": ("sim_input", ("step",)), "sim_step": ("sim_info", ("sim_step",)),
             "observation": ("observations", ("observation",)), "perceptor_output": ("perceptor_output", None),
             "skill_action": ("skill_actions", ("step",)), "episode": ("episodes", None)}
    sizes = dict(SIZES)
    for kind, (stream, types_) in kinds.items():
        lengths = [len(f[b"data"]) for _, f in client.xrange(t[stream], count=2000)
                   if types_ is None or json.loads(f[b"data"]).get("type") in types_]
        if lengths:
            sizes[kind] = int(np.mean(lengths))
    return sizes


def hops(sent, streams, start_ts, end_ts):
    obs, perc, skill = streams["observations"], streams["perceptor_output"], streams["skill_actions"]
    rows = {"simulator": [], "perceptor": [], "skill node": [], "steward": []}
    for key, t_skill in skill.items():
        if not start_ts <= t_skill <= end_ts or key not in perc or key not in obs or key not in sent:
            continue
        rows["simulator"].append(obs[key] - sent[key])
        rows["perceptor"].append(perc[key] - obs[key])
        rows["skill node"].append(t_skill - perc[key])
        following = sent.get((key[0], key[1] + 1))
        if following is not None:
            rows["steward"].append(following - t_skill)
    return {name: 1000 * float(np.mean(v)) for name, v in rows.items() if v}


def wait_records(supervisor, client, stream, count, timeout=300):
    deadline = time.monotonic() + timeout
    while client.xlen(stream) < count:
        supervisor.check()
        if time.monotonic() > deadline:
            raise ep.PipelineFailed(f"{count} entries on {stream} not reached after {timeout} s")
        time.sleep(0.01)
    return time.time()


def run_floor(n_sims, steps, warmup, out, sizes=None):
    """Steps per second and hop times (ms) of the floor with ``n_sims``
    simulators."""
    import redis

    sizes = dict(sizes or SIZES)
    result = {}

    def body_(supervisor):
        logs = out / f"floor-logs-{n_sims}"
        logs.mkdir(parents=True, exist_ok=True)
        url = ep.start_redis(supervisor, None, out / f"floor-redis-{n_sims}", logs)
        prefix = f"floor-{uuid.uuid4().hex[:6]}."
        t = topics(prefix)
        common = ["--url", url, "--prefix", prefix, "--sizes", json.dumps(sizes)]
        me = [sys.executable, __file__]
        sims = [f"sim-{i + 1}" for i in range(n_sims)]
        for sim_id in sims:
            supervisor.start(ep.Process(sim_id, me + ["--role", "sim", "--sim-id", sim_id] + common,
                                        logs / f"{sim_id}.log"))
        for role in ("perceptor", "skill"):
            supervisor.start(ep.Process(role, me + ["--role", role] + common, logs / f"{role}.log"))
        client = redis.Redis.from_url(url)
        try:
            supervisor.wait_until(lambda: ep.groups_exist(url, t["observations"], f"{GROUP}-perceptor")
                                  and ep.groups_exist(url, t["perceptor_output"], f"{GROUP}-skill-node"),
                                  "the floor's nodes", 60)
            steward_argv = me + ["--role", "steward"] + common
            for sim_id in sims:
                steward_argv += ["--sim-id", sim_id]
            supervisor.start(ep.Process("steward", steward_argv, logs / "steward.log"))
            start_ts = wait_records(supervisor, client, t["skill_actions"], warmup)
            end_ts = wait_records(supervisor, client, t["skill_actions"], warmup + steps)
            sent, streams = stream_times(client, t)
        finally:
            client.close()
        measured = sum(1 for ts in streams["skill_actions"].values() if start_ts <= ts <= end_ts)
        result.update(rate=measured / (end_ts - start_ts), hops=hops(sent, streams, start_ts, end_ts))
        return 0

    if ep.supervised(body_) != 0:
        raise SystemExit(f"the floor with {n_sims} simulator(s) failed (logs in {out})")
    return result


def main():
    if "--role" in sys.argv:
        return role_main(sys.argv[1:])
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--steps", type=int, default=3000)
    p.add_argument("--warmup", type=int, default=300)
    p.add_argument("--sims", type=int, nargs="+", default=[1, 4])
    args = p.parse_args()
    out = pathlib.Path(tempfile.mkdtemp(prefix="vexor-pipeline-floor-"))
    for n in args.sims:
        r = run_floor(n, args.steps, args.warmup, out)
        print(f"floor, {n} simulator(s): {r['rate']:8.0f} steps/s; per step "
              + ", ".join(f"{k} {v:.2f} ms" for k, v in r["hops"].items()), flush=True)


if __name__ == "__main__":
    sys.exit(main())
