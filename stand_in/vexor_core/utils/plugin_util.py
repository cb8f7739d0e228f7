"""Plug-ins: implementation classes named by reference or fetched from a URL.

References: "package.module:Class" (an importable class), optionally with a
version suffix "@1.2.0"; or a URL of a Python source file with the class
after "#": "https://host/path/teacher.py#GridTeacher", "file:///path/x.py#C".

``load_from_url`` RUNS the code it fetches, in this process. Callers decide
which sources they trust; ``sha256`` pins the expected digest of the source.
"""
import asyncio
import hashlib

import re
import sys
import types
import urllib.parse
import urllib.request

from vexor_core.utils.impl_ref import resolve_impl

_VERSION = re.compile(r"@([0-9A-Za-z][0-9A-Za-z.+_-]*)$")


def split_version(ref):
    """(reference without version suffix, version or None)."""
    text = str(ref)
    match = _VERSION.search(text)
    if not match or "://" in text and "/" in match.group(1):
        return text, None
    return text[:match.start()], match.group(1)


async def get_vexor_version(ref):
    """The version a reference asks for: its "@version" suffix, else "latest"."""
    if not isinstance(ref, str) or not ref.strip():
        raise ValueError(f"not an implementation reference: {ref!r}")
    return split_version(ref.strip())[1] or "latest"


def _fetch(url, timeout):
    parsed = urllib.parse.urlparse(url)
    if parsed.scheme == "file":
        with open(urllib.request.url2pathname(parsed.path), "rb") as fh:
            return fh.read()
    with urllib.request.urlopen(url, timeout=timeout) as resp:
        return resp.read()


async def load_from_url(url, sha256=None, timeout=30.0):
    """(module, class, source text) for ``url``. An import path gives its
    module and class and no source."""
    if not isinstance(url, str) or not url.strip():
        raise ValueError(f"not an implementation URL: {url!r}")
    ref, _ = split_version(url.strip())
    scheme = urllib.parse.urlparse(ref).scheme
    if scheme not in ("http", "https", "file"):
        cls = resolve_impl(ref, "implementation reference")
        return sys.modules[cls.__module__], cls, None
    location, _, class_name = ref.partition("#")
    if not class_name:
        raise ValueError(f"{url}: name the class after '#', e.g. {location}#MyTeacher")
    data = await asyncio.to_thread(_fetch, location, timeout)
    if sha256 is not None and hashlib.sha256(data).hexdigest() != sha256.lower():
        raise ValueError(f"{location}: SHA-256 digest does not match the pinned one; nothing was loaded")
    source = data.decode("utf-8")
    name = "vexor_plugin_" + hashlib.sha256(location.encode()).hexdigest()[:16]
    module = types.ModuleType(name)
    module.__file__ = location
    code = compile(source, location, "exec")
    exec(code, module.__dict__)  # noqa: S102 - running the plug-in is this function's purpose
    try:
        cls = getattr(module, class_name)
    except AttributeError:
        raise ValueError(f"{location} defines no {class_name!r}") from None
    return module, cls, source


__all__ = ["get_vexor_version", "load_from_url", "split_version"]

