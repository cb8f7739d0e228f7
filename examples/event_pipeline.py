#!/usr/bin/env python3
"""Train the example grid skill over Redis streams, every part in its own process.

    python examples/event_pipeline.py [--cycles 8] [--samples 1500] [--sims 1] [--out DIR]

Processes, started in this order and watched until the end:

  redis        a redis-server on a free loopback port (persistence off), unless
               REDIS_URL (or --redis-url) names a server to use;
  sim-N        the simulator (--sim, by default the example simulator
               examples/grid_sim.py), one per --sims;
  perceptor    the perceptor node (console command vexor-perceptor-node);
  skill        the skill node (console command vexor-skill-node);
  launcher     examples/train_over_streams.py: the episode steward, brought up
               against the simulator and the skill node, trains --cycles
               training cycles and checks the exported ONNX model.

The streams between the processes carry this run's prefix, so runs that
share a Redis server do not read each other's simulators, observations,
actions or episodes. Two streams have fixed names and are shared by every
run on a server: the steward's resume acknowledgements
("zantrel.episode.resume", which each steward reads with its own consumer
group; an acknowledgement that names another steward is ignored, and none of
these processes writes one) and its training results
("zantrel.ppo.training_results", each entry naming its steward).

The launcher's output is shown as it comes (one line per training cycle,
then the verdict). In the run folder: cycles.csv (one row per training
cycle: the printed figures and the steward's training statistics),
checkpoints/ and logs/ (one log file per process). A folder that holds an
earlier run is refused (a usage error, status 2): a run never writes into
another's folder.

Exit status: the launcher's (0 only when the skill learned and the ONNX check
passed; 3 when Redis was unreachable for longer than --redis-timeout). When
any other process ends first, or the launcher is killed by a signal, the run
stops at once: which process, its exit code or signal and the last lines of
its log are printed, everything else is stopped, and the status is 1. --seed
seeds the simulators, the steward's PPO and the skill node's sampling: two
runs with the same seed and one simulator go through the same first training
cycle. Ctrl-C stops every process and exits with 130, SIGTERM with 143.
"""
import argparse
import collections
import ctypes
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

HERE = pathlib.Path(__file__).resolve().parent
EXAMPLE_SIM = HERE / "grid_sim.py"  # the simulator a run starts unless --sim names another
sys.path.insert(0, str(HERE))

import checked_options  # noqa: E402

BIN = pathlib.Path(sys.executable).parent
TAIL_LINES = 15
# The launcher and the skill node run their small policies on one thread each;
# the launcher gives up, with this exit status, once its Redis server has been
# unreachable for the time-out.
TORCH_THREADS = 1
REDIS_TIMEOUT_S = 60.0
REDIS_GONE_STATUS = 3
# What a run writes into its folder: a folder holding any of them holds an
# earlier run.
RUN_NAMES = ("cycles.csv", "checkpoints", "logs", "redis")


class PipelineFailed(Exception):
    """A process of the pipeline ended before its time, or never got ready."""


class Interrupted(BaseException):
    """Ctrl-C or SIGTERM; ``status`` is the exit status it gives (130, 143).
    Not an Exception, as KeyboardInterrupt is not: a library's ``except
    Exception`` must not swallow it."""

    def __init__(self, signum):
        self.name = signal.Signals(signum).name
        self.status = 128 + signum
        super().__init__(self.name)


def _die_with_parent():
    """Runs in the child before exec: end the child when this supervisor dies,
    however it dies, so no process outlives a killed run."""
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except OSError:
        pass


def tail(path, lines=TAIL_LINES):
    try:
        with open(path, errors="replace") as fh:
            return list(collections.deque(fh, maxlen=lines))
    except OSError:
        return []


class Process:
    """One supervised process. Its output goes to its log file; with ``echo``
    it is also shown on standard output, line by line."""

    def __init__(self, name, argv, log_path, env=None, echo=False):
        self.name, self.argv, self.log_path, self.env, self.echo = name, [str(a) for a in argv], log_path, env, echo
        self.popen = None
        self._copier = None

    def start(self):
        env = dict(os.environ if self.env is None else self.env)
        env.setdefault("PYTHONUNBUFFERED", "1")
        log = open(self.log_path, "ab")
        try:
            # A session of its own: the terminal's Ctrl-C reaches the supervisor
            # only, which then stops the children in order.
            self.popen = subprocess.Popen(self.argv, env=env, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE if self.echo else log, stderr=subprocess.STDOUT,
                                          start_new_session=True, preexec_fn=_die_with_parent)
        finally:
            if not self.echo:
                log.close()
        if self.echo:
            self._copier = threading.Thread(target=self._copy, args=(log,), daemon=True)
            self._copier.start()
        return self

    def _copy(self, log):
        with log:
            for line in self.popen.stdout:
                log.write(line)
                log.flush()
                sys.stdout.write(line.decode(errors="replace"))
                sys.stdout.flush()

    def poll(self):
        return None if self.popen is None else self.popen.poll()

    def stop(self, timeout=10.0):
        if self.popen is None:
            return
        if self.popen.poll() is None:
            self.popen.terminate()
            try:
                self.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()
        if self._copier is not None:
            self._copier.join(timeout)

    def describe_end(self):
        code = self.popen.returncode
        how = f"ended with exit code {code}" if code >= 0 else f"was killed by {signal.Signals(-code).name}"
        lines = tail(self.log_path)
        text = "".join(lines).rstrip() or "(no output)"
        return f"{self.name} {how}; last lines of {self.log_path}:\n{text}"


class Supervisor:
    """Starts processes, watches them, and stops all of them on the way out."""

    def __init__(self, poll_s=0.2):
        self.processes = []
        self.poll_s = poll_s

    def start(self, process):
        # Listed before it starts: a signal in between still finds it to stop.
        self.processes.append(process)
        return process.start()

    def check(self, allow_ended=()):
        """Raises PipelineFailed for the first process that has ended."""
        for process in self.processes:
            if process not in allow_ended and process.poll() is not None:
                raise PipelineFailed(process.describe_end())

    def wait_until(self, ready, what, timeout):
        deadline = time.monotonic() + timeout
        while not ready():
            self.check()
            if time.monotonic() > deadline:
                raise PipelineFailed(f"{what} not ready after {timeout:.0f} s")
            time.sleep(self.poll_s)

    def watch(self, main):
        """Waits for ``main`` to end and returns its exit code; any other
        process ending first raises PipelineFailed."""
        while True:
            code = main.poll()
            if code is not None:
                return code
            self.check(allow_ended=(main,))
            time.sleep(self.poll_s)

    def stop_all(self):
        for process in reversed(self.processes):
            process.stop()


# The first SIGINT or SIGTERM of a run stops it and sets its exit status;
# until the run stops its processes (signals ignored then), every signal
# raises again, in case a library swallowed the first (scripts/main.sh sends
# it until the job has ended).
_caught = []


def _raise_interrupted(signum, frame):
    if not _caught:
        _caught.append(signum)
    raise Interrupted(_caught[0])


def _catch_signals():
    """Handlers that stop the run on SIGINT and SIGTERM; returns the previous ones."""
    _caught.clear()
    return {signum: signal.signal(signum, _raise_interrupted) for signum in (signal.SIGINT, signal.SIGTERM)}


# Run by scripts/main.sh (its process id), which says it was interrupted
# itself while it lives.
_main_script_reports = []


def _report_interrupted(exc):
    if str(os.getppid()) not in _main_script_reports:
        print(f"\ninterrupted ({exc.name}): stopping every process", file=sys.stderr, flush=True)
    return exc.status


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def redis_process(workdir, log_dir):
    exe = shutil.which("redis-server")
    if exe is None:
        raise PipelineFailed("redis-server is not installed and REDIS_URL is not set")
    port = free_port()
    # hz 500: the steward polls its streams with blocking reads of 1 ms, and a
    # server at the default hz of 10 ends such a wait only every 100 ms, which
    # would stretch each environment step by up to a fifth of a second.
    argv = [exe, "--port", port, "--bind", "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", workdir,
            "--protected-mode", "yes", "--hz", "500"]
    return Process("redis", argv, log_dir / "redis.log"), f"redis://127.0.0.1:{port}/0"


def redis_answers(url):
    import redis

    try:
        client = redis.Redis.from_url(url, socket_connect_timeout=0.5)
        try:
            return bool(client.ping())
        finally:
            client.close()
    except redis.RedisError:
        return False


def server_hz(url):
    """The server's hz setting, or None when it cannot be read."""
    import redis

    client = redis.Redis.from_url(url)
    try:
        return int(client.config_get("hz").get("hz"))
    except (redis.RedisError, TypeError, ValueError):
        return None
    finally:
        client.close()


def groups_exist(url, stream, *groups):
    import redis

    client = redis.Redis.from_url(url)
    try:
        have = {g["name"].decode() for g in client.xinfo_groups(stream)}
    except redis.ResponseError:  # no such stream yet
        return False
    finally:
        client.close()
    return set(groups) <= have


def topics(prefix):
    names = ("sim_input", "sim_info", "observations", "perceptor_output", "skill_actions", "episodes")
    return {name: f"{prefix}{name.replace('_', '.')}" for name in names}


def node_env(redis_url, t, group, agent):
    env = dict(os.environ)
    for name in ("AGENT_JSON", "SKILL_TO_TRAIN", "VEXOR_SKILL_INPUT_TOPIC", "VEXOR_PERCEPTOR_INPUT_TOPIC",
                 "PERCEPTOR_CONFIG_PATH"):
        env.pop(name, None)
    env.update(REDIS_URL=redis_url, AGENT_PATH=str(agent), VEXOR_CONSUMER_GROUP=group,
               VEXOR_SIM_OBSERVATIONS_TOPIC=t["observations"], VEXOR_PERCEPTOR_OUTPUT_TOPIC=t["perceptor_output"],
               VEXOR_SKILL_ACTIONS_TOPIC=t["skill_actions"])
    return env


def start_redis(supervisor, redis_url, out, logs):
    """The Redis URL to use: ``redis_url`` when a server answers there, else
    a redis-server started for this run."""
    if redis_url:
        if not redis_answers(redis_url):
            raise PipelineFailed(f"no Redis server answers at {redis_url}")
        hz = server_hz(redis_url)
        if hz is not None and hz < 100:
            print(f"note: the Redis server at {redis_url} runs at hz {hz}; blocking stream reads end only every "
                  f"{1000 // hz} ms there, which slows every step (a server started for the run uses hz 500)",
                  flush=True)
        return redis_url
    (out / "redis").mkdir(parents=True, exist_ok=True)
    redis, redis_url = redis_process(out / "redis", logs)
    supervisor.start(redis)
    supervisor.wait_until(lambda: redis_answers(redis_url), "redis-server", 20)
    return redis_url


def sim_command(args, redis_url, t, i):
    """The command that starts the i-th simulator (from 0): the --sim program
    run by this job's Python, as an argument list."""
    return [sys.executable, args.sim, "--redis-url", redis_url, "--sim-id", f"sim-{i + 1}",
            "--command-topic", t["sim_input"], "--info-topic", t["sim_info"], "--observation-topic",
            t["observations"], "--max-steps", args.max_steps, "--seed", args.seed + i, "--from-start",
            "--log-level", "WARNING"]


def start_workers(supervisor, redis_url, args, logs, run_id, trusted_root):
    """Simulators, perceptor node and skill node; returns the stream names
    once both nodes read their streams."""
    t = topics(f"run-{run_id}.")
    group = f"run-{run_id}"
    for i in range(args.sims):
        sim_id = f"sim-{i + 1}"
        supervisor.start(Process(sim_id, sim_command(args, redis_url, t, i), logs / f"{sim_id}.log"))
    env = node_env(redis_url, t, group, args.agent)
    env["VEXOR_TRUSTED_CHECKPOINT_ROOTS"] = str(trusted_root)  # where the steward writes its checkpoints
    env["VEXOR_NODE_SEED"] = str(args.seed)  # the skill node's sampling, for a run that repeats
    supervisor.start(Process("perceptor", [BIN / "vexor-perceptor-node"], logs / "perceptor.log", env))
    supervisor.start(Process("skill", [BIN / "vexor-skill-node", "--skill-to-train", args.skill, "--torch-threads",
                                       getattr(args, "torch_threads", TORCH_THREADS)], logs / "skill.log", env))
    supervisor.wait_until(lambda: groups_exist(redis_url, t["observations"], f"{group}-perceptor")
                          and groups_exist(redis_url, t["perceptor_output"], f"{group}-skill"),
                          "the perceptor and skill nodes", 120)
    return t, group


def run(args, supervisor, out):
    logs = out / "logs"
    logs.mkdir(parents=True, exist_ok=True)
    redis_url = start_redis(supervisor, args.redis_url, out, logs)
    run_id = uuid.uuid4().hex[:8]
    t, group = start_workers(supervisor, redis_url, args, logs, run_id, out / "checkpoints")
    print(f"pipeline up: redis {redis_url}, {args.sims} simulator(s), perceptor and skill nodes "
          f"(logs in {logs})", flush=True)

    main = supervisor.start(launcher_process(args, redis_url, out, logs, run_id, t, group, echo=True))
    return launcher_outcome(supervisor, main)


def launcher_process(args, redis_url, out, logs, run_id, t, group, echo=False):
    """The launcher (examples/train_over_streams.py) of a run, not started."""
    launcher = [sys.executable, HERE / "train_over_streams.py", "--redis-url", redis_url, "--agent", args.agent,
                "--skill", args.skill, "--cycles", args.cycles, "--samples", args.samples, "--out", out,
                "--steward-id", f"steward-{run_id}", "--steward-group", f"{group}-steward",
                "--sim-input-topic", t["sim_input"], "--sim-info-topic", t["sim_info"],
                "--skill-action-topic", t["skill_actions"], "--skill-input-topic", t["observations"],
                "--episode-topic", t["episodes"], "--min-gain", args.min_gain, "--seed", args.seed,
                "--redis-timeout", getattr(args, "redis_timeout", REDIS_TIMEOUT_S),
                "--torch-threads", getattr(args, "torch_threads", TORCH_THREADS)]
    for i in range(args.sims):
        launcher += ["--sim-id", f"sim-{i + 1}"]
    launcher_env = dict(os.environ, PYTHONWARNINGS="ignore::DeprecationWarning")  # Ray's deprecation notices
    return Process("launcher", launcher, logs / "launcher.log", env=launcher_env, echo=echo)


def launcher_outcome(supervisor, main):
    """The run's exit status once the launcher ``main`` has ended: its exit
    code; a launcher killed by a signal fails the run as any other process
    of it does."""
    code = supervisor.watch(main)
    if code < 0:
        raise PipelineFailed(main.describe_end())
    if code != 0:
        print(f"\nlauncher ended with exit code {code}{launcher_reason(code, main.log_path)} (log: {main.log_path})",
              flush=True)
    return code


def launcher_reason(code, log_path):
    """What a launcher's exit code ``code`` means, from its last lines."""
    if code == REDIS_GONE_STATUS:
        return ": its Redis server was unreachable for longer than --redis-timeout"
    lines = tail(log_path, 40)
    verdict = next((line for line in reversed(lines) if line.startswith("verdict:")), "")
    if "did NOT learn" in verdict:
        return ": the skill did not learn"
    if "no learning curve" in verdict:
        return ": no learning curve"
    if any(line.startswith("ONNX Runtime vs PyTorch") and "(FAILED)" in line for line in lines):
        return ": the ONNX model does not match the PyTorch policy"
    return ""


def supervised(body):
    """Runs ``body(supervisor)`` and returns its exit status; every process
    it started is stopped on the way out, whatever the way. A process that
    ended early gives 1, Ctrl-C 130 and SIGTERM 143."""
    supervisor = Supervisor()
    previous = _catch_signals()
    try:
        return body(supervisor)
    except PipelineFailed as exc:
        print(f"\nPIPELINE FAILED: {exc}", file=sys.stderr, flush=True)
        return 1
    except Interrupted as exc:
        return _report_interrupted(exc)
    finally:
        for signum in previous:
            signal.signal(signum, signal.SIG_IGN)
        supervisor.stop_all()
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def parse_args(argv=None):
    """The run's options, checked; needs nothing beyond the standard library,
    so scripts/main.sh refuses a wrong option before any set-up. A run folder
    given with --out is made here."""
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--redis-url", default=os.environ.get("REDIS_URL") or None,
                   help="Redis server to use (default: REDIS_URL, else a redis-server started for this run)")
    p.add_argument("--agent", default=str(HERE / "agents" / "grid_agent.json"),
                   help="agent description (default: %(default)s)")
    p.add_argument("--skill", default="reach_target", help="skill to train (default: %(default)s)")
    p.add_argument("--cycles", type=checked_options.whole(2), default=8,
                   help="training cycles (at least 2: the verdict compares the first and the last cycle; "
                   "default: %(default)s)")
    p.add_argument("--samples", type=checked_options.whole(1), default=1500,
                   help="environment steps per training cycle (default: %(default)s)")
    p.add_argument("--sims", type=checked_options.whole(1), default=1,
                   help="simulator processes (default: %(default)s)")
    p.add_argument("--sim", default=str(EXAMPLE_SIM), metavar="PROGRAM",
                   help="the simulator: a Python file the job's Python runs for each simulator process, with the "
                   "options examples/grid_sim.py takes (default: %(default)s)")
    p.add_argument("--max-steps", type=checked_options.whole(1), default=25,
                   help="steps before a simulator truncates an episode (default: %(default)s)")
    p.add_argument("--min-gain", type=checked_options.number(), default=0.25,
                   help="rise of the mean episode reward from the first to the last cycle that counts as learned "
                   "(default: %(default)s)")
    p.add_argument("--seed", type=checked_options.seed, default=0,
                   help="seed of the simulators (the N-th gets seed + N - 1), the steward's PPO and the skill "
                   "node's sampling (default: %(default)s)")
    p.add_argument("--redis-timeout", type=checked_options.number(positive=True), default=REDIS_TIMEOUT_S,
                   metavar="SECONDS", help="end the run when Redis has been unreachable this long "
                   "(default: %(default)g)")
    p.add_argument("--torch-threads", type=checked_options.whole(1), default=TORCH_THREADS, metavar="N",
                   help="PyTorch threads of the launcher and of the skill node (default: %(default)s)")
    p.add_argument("--out", default=None, help="run folder, new or empty (default: a new temporary folder); "
                   "the checkpoints folder inside it is handed to the skill node as a trusted root, so it must "
                   "not contain ':'")
    args = p.parse_args(argv)
    problem = checked_options.trusted_folder_problem(args.out or tempfile.gettempdir())
    if problem:
        p.error(f"--out {problem}" if args.out else f"the temporary folder (TMPDIR) {problem}; choose --out")
    problem = checked_options.skill_problem(args.agent, args.skill)
    if problem is None:
        problem = checked_options.program_problem("--sim", args.sim)
    if problem is None and args.out:
        problem = checked_options.new_folder_problem(args.out, RUN_NAMES)
    if problem:
        p.error(problem)
    return args


def _die_with_main_script():
    """Started by scripts/main.sh: end as on SIGTERM when it dies, however it
    dies, as the job's own processes end with the job."""
    parent = os.environ.pop("VEXOR_MAIN_SCRIPT_PID", None)
    if parent is None:
        return
    _main_script_reports.append(parent)
    _die_with_parent()
    if str(os.getppid()) != parent:  # it died before the line above
        os.kill(os.getpid(), signal.SIGTERM)


def main(argv=None):
    # A signal at any moment ends the job with one line, from its first
    # statement on (scripts/main.sh starts it with both signals ignored).
    previous = _catch_signals()
    try:
        _die_with_main_script()
        args = parse_args(argv)
        out = pathlib.Path(args.out or tempfile.mkdtemp(prefix="vexor-event-pipeline-")).resolve()
        return supervised(lambda supervisor: run(args, supervisor, out))
    except Interrupted as exc:
        return _report_interrupted(exc)
    finally:
        # Once interrupted, later copies of the signal change nothing.
        for signum, handler in previous.items():
            signal.signal(signum, signal.SIG_IGN if _caught else handler)


if __name__ == "__main__":
    sys.exit(main())
