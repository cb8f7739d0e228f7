"""Where the build put the toolkit's test-only extension modules
(`_vexor_bindkit_test`, `_vexor_task_test`): <build dir>/test_ext, never the
installed package. scripts/build.sh builds them."""
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def module_dir() -> pathlib.Path:
    """The newest build tree's folder of test modules."""
    found = [p.parent for p in ROOT.glob("build/*/test_ext/_vexor_bindkit_test*.so")]
    if not found:
        raise ImportError("the toolkit's test modules are not built: run scripts/build.sh "
                          f"(looked in {ROOT / 'build' / '*' / 'test_ext'})")
    return max(found, key=lambda p: p.stat().st_mtime)


def put_on_path() -> pathlib.Path:
    """Makes the test modules importable here and in child processes
    (subprocesses, Ray workers) started from now on."""
    where = str(module_dir())
    if where not in sys.path:
        sys.path.insert(0, where)
    parts = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    if where not in parts:
        os.environ["PYTHONPATH"] = os.pathsep.join([where] + parts)
    return pathlib.Path(where)
