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
"""
import asyncio
import os
import shutil
import tarfile
import tempfile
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


def _unpack(archive, target):
    os.makedirs(target, exist_ok=True)
    if archive.endswith(".zip") or zipfile.is_zipfile(archive):
        with zipfile.ZipFile(archive) as zf:
            for member in zf.namelist():
                dest = os.path.realpath(os.path.join(target, member))
                if not dest.startswith(os.path.realpath(target) + os.sep):
                    raise ValueError(f"archive member {member!r} would leave {target}")
            zf.extractall(target)
    else:
        with tarfile.open(archive) as tf:
            tf.extractall(target, filter="data")


class _RefuseRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        raise urllib.error.HTTPError(
            req.full_url, code, f"refusing to follow a redirect from {req.full_url} to {newurl}", headers, fp)


_opener = urllib.request.build_opener(_RefuseRedirect)


def _download(location, target, timeout):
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
    with _opener.open(location, timeout=timeout) as resp:
        if _is_archive(parsed.path):
            # The archive waits beside its target, inside the caller's folder.
            with tempfile.NamedTemporaryFile(suffix=os.path.basename(parsed.path),
                                             dir=os.path.dirname(os.path.abspath(target))) as tmp:
                shutil.copyfileobj(resp, tmp)
                tmp.flush()
                _unpack(tmp.name, target)
        else:
            with open(target, "wb") as fh:
                shutil.copyfileobj(resp, fh)


async def download_file(location, target, timeout=60.0):
    await asyncio.to_thread(_download, str(location), str(target), timeout)


__all__ = ["get_vexor_url", "download_file"]
