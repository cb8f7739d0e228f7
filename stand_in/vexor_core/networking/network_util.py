"""Network helpers: skill URLs and downloads.

``get_vexor_url(ref)``: the URL an implementation reference is served at,
the reference without its "@version" suffix.

``download_file(location, target)``: copies a local path (or file:// URL,
file or directory) to ``target``, or downloads an http(s) URL: an archive
(.tar, .tar.gz, .tgz, .zip) is unpacked into the directory ``target`` (the
archive itself is kept beside it while it is unpacked), any other file is
written to ``target``. Redirects are not followed: callers
check the URL they hand in against their allow-lists, and a redirect would
fetch from a place nobody checked.

Bounds (keywords): ``max_bytes`` bounds the bytes fetched and, separately,
the bytes an archive unpacks to, counted as they are written, so an archive
that unpacks to more stops at the bound (``OSError`` EFBIG, "File too
large"); ``deadline_s`` bounds the whole download, unpacking included
(``TimeoutError``). A download whose caller is cancelled stops at its next
read. What was written stays for the caller to remove.
"""
import asyncio
import errno
import os
import shutil
import tarfile
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import zipfile

from vexor_core.utils.plugin_util import split_version


def get_vexor_url(ref):
    if not isinstance(ref, str) or not ref.strip():
        raise ValueError(f"not an implementation reference: {ref!r}")
    return split_version(ref.strip())[0]


def _is_archive(name):
    return name.endswith((".tar", ".tar.gz", ".tgz", ".zip"))


_CHUNK = 1 << 20


class _Bounds:
    """The bounds of one download: bytes (per count) and a deadline; a stop
    flag set when the caller is cancelled."""

    def __init__(self, location, max_bytes, deadline_s):
        self.location = location
        self.max_bytes = max_bytes
        self.deadline_s = deadline_s
        self.deadline = None if deadline_s is None else time.monotonic() + deadline_s
        self.stopped = threading.Event()

    def remaining_s(self):
        return None if self.deadline is None else self.deadline - time.monotonic()

    def check_time(self):
        if self.stopped.is_set():
            raise InterruptedError(f"the download of {self.location} was cancelled")
        left = self.remaining_s()
        if left is not None and left <= 0:
            raise TimeoutError(f"the download of {self.location} took longer than its deadline of "
                               f"{self.deadline_s:g} s")

    def check_size(self, total, what):
        if self.max_bytes is not None and total > self.max_bytes:
            raise OSError(errno.EFBIG, f"the download of {self.location} {what} more than its bound of "
                                       f"{self.max_bytes} bytes")


def _copy(source, sink, bounds, counted, what, read=None):
    """Copies ``source`` to ``sink`` in chunks; ``counted`` (a one-item
    list) holds the bytes of this count so far, checked after each chunk."""
    read = read or source.read
    while True:
        bounds.check_time()
        chunk = read(_CHUNK)
        if not chunk:
            return
        counted[0] += len(chunk)
        bounds.check_size(counted[0], what)
        sink.write(chunk)


def _unpack(archive, target, bounds):
    os.makedirs(target, exist_ok=True)
    unpacked = [0]
    if archive.endswith(".zip") or zipfile.is_zipfile(archive):
        with zipfile.ZipFile(archive) as zf:
            root = os.path.realpath(target)
            for info in zf.infolist():
                dest = os.path.realpath(os.path.join(target, info.filename))
                if not dest.startswith(root + os.sep):
                    raise ValueError(f"archive member {info.filename!r} would leave {target}")
            for info in zf.infolist():
                bounds.check_time()
                dest = os.path.join(root, info.filename)
                if info.is_dir():
                    os.makedirs(dest, exist_ok=True)
                    continue
                os.makedirs(os.path.dirname(dest), exist_ok=True)
                with zf.open(info) as member, open(dest, "wb") as out:
                    _copy(member, out, bounds, unpacked, "unpacks to")
    else:
        def bounded(member, path):
            # Each member as the data filter passes it, counted before it
            # is written: tar writes exactly a member's size.
            member = tarfile.data_filter(member, path)
            bounds.check_time()
            if member is not None and member.isfile():
                unpacked[0] += member.size
                bounds.check_size(unpacked[0], "unpacks to")
            return member

        with tarfile.open(archive) as tf:
            tf.extractall(target, filter=bounded)


class _RefuseRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        raise urllib.error.HTTPError(
            req.full_url, code, f"refusing to follow a redirect from {req.full_url} to {newurl}", headers, fp)


_opener = urllib.request.build_opener(_RefuseRedirect)


def _socket_of(resp):
    # The response's socket, whose time-out each read sets to what is left
    # of the deadline; None where the response keeps it elsewhere.
    raw = getattr(getattr(resp, "fp", None), "raw", None)
    return getattr(raw, "_sock", None)


def _download(location, target, timeout, bounds):
    parsed = urllib.parse.urlparse(location)
    if parsed.scheme in ("", "file"):
        source = urllib.request.url2pathname(parsed.path) if parsed.scheme else location
        if os.path.isdir(source):
            shutil.copytree(source, target, dirs_exist_ok=True)
        else:
            shutil.copyfile(source, target)
        return
    if parsed.scheme not in ("http", "https"):
        raise ValueError(f"cannot download {location!r}: unsupported scheme {parsed.scheme!r}")
    left = bounds.remaining_s()
    with _opener.open(location, timeout=timeout if left is None else max(0.01, min(timeout, left))) as resp:
        length = resp.headers.get("Content-Length")
        if length is not None and length.strip().isdigit():
            bounds.check_size(int(length), "announces")
        sock = _socket_of(resp)

        def read(size):
            left = bounds.remaining_s()
            if sock is not None and left is not None:
                sock.settimeout(max(0.01, min(timeout, left)))
            try:
                return resp.read1(size)
            except TimeoutError:
                bounds.check_time()  # the deadline's own error, when it is the deadline
                raise

        fetched = [0]
        if _is_archive(parsed.path):
            # The archive waits beside its target, inside the caller's folder.
            with tempfile.NamedTemporaryFile(suffix=os.path.basename(parsed.path),
                                             dir=os.path.dirname(os.path.abspath(target))) as tmp:
                _copy(resp, tmp, bounds, fetched, "is", read)
                tmp.flush()
                _unpack(tmp.name, target, bounds)
        else:
            with open(target, "wb") as fh:
                _copy(resp, fh, bounds, fetched, "is", read)


async def download_file(location, target, timeout=60.0, *, max_bytes=None, deadline_s=None):
    bounds = _Bounds(str(location), max_bytes, deadline_s)
    try:
        await asyncio.to_thread(_download, str(location), str(target), timeout, bounds)
    except asyncio.CancelledError:
        bounds.stopped.set()  # the thread stops at its next read
        raise


__all__ = ["get_vexor_url", "download_file"]
