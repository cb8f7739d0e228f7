"""A redis-server of a test's own on a free loopback port (persistence off).

One class for every test that needs a server: the session's shared server,
and the fault tests that kill, pause or restart theirs. A restart keeps the
port, so clients reconnect to the same URL; without persistence it keeps no
key, stream or consumer group."""
import json
import shutil
import socket
import subprocess
import tempfile
import time


def stream_bodies(url, stream):
    """The JSON bodies ("data" fields) of a stream's entries, oldest first."""
    import redis

    client = redis.Redis.from_url(url)
    try:
        return [json.loads(f[b"data"]) for _, f in client.xrange(stream)]
    finally:
        client.close()


def free_port():
    """A loopback port nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RedisServer:
    """``start`` launches the server and waits until it answers; ``kill``
    (SIGKILL) and ``terminate`` (SIGTERM) end it and may be followed by
    another ``start``; ``close`` ends it for good and removes the working
    folder it made."""

    def __init__(self, workdir=None, *options):
        exe = shutil.which("redis-server")
        if exe is None:
            raise RuntimeError("redis-server is not installed (scripts/setup.sh installs it)")
        self._exe, self._options = exe, [str(o) for o in options]
        self._own_workdir = workdir is None
        self.workdir = str(workdir) if workdir is not None else tempfile.mkdtemp(prefix="vexor-redis-")
        self.host, self.port = "127.0.0.1", free_port()
        self.url = f"redis://{self.host}:{self.port}/0"
        self.proc = None

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def start(self, timeout_s=10):
        self.proc = subprocess.Popen(
            [self._exe, "--port", str(self.port), "--bind", self.host, "--save", "", "--appendonly", "no",
             "--dir", self.workdir, *self._options],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"redis-server exited with status {self.proc.returncode}")
            if self._answers():
                return self
            time.sleep(0.05)
        self.proc.kill()
        raise RuntimeError("redis-server did not start")

    def _answers(self):
        try:
            with socket.create_connection((self.host, self.port), timeout=0.2) as conn:
                conn.sendall(b"PING\r\n")
                return conn.recv(16).startswith(b"+PONG")
        except OSError:
            return False

    def kill(self):
        self.proc.kill()
        self.proc.wait(timeout=10)

    def terminate(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)

    def close(self):
        if self.running:
            self.kill()
        if self._own_workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)
