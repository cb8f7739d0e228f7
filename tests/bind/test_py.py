"""The toolkit's small Python operations behave as the Python expressions they stand for."""
import collections
import math
import operator
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _vexor_bindkit_test as kit
from harness.recursion import chain


class Weird:
    """An object whose attribute lookups and comparisons do unusual things."""

    def __getattr__(self, name):
        if name == "broken":
            raise ValueError("lookup failed")
        raise AttributeError(name)

    def __eq__(self, other):
        return "yes"  # truthy, not a bool

    def __lt__(self, other):
        return 0  # falsy, not a bool

    __hash__ = object.__hash__


class ListMapping(collections.abc.Mapping):
    """A mapping that is not a dict: its own get() is what Python calls."""

    def __init__(self, **items):
        self._items = items

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)

    def get(self, key, default=None):
        return ("own get", self._items.get(key, default))


@pytest.mark.parametrize("value, kind", [
    (True, int), (1, bool), (collections.OrderedDict(), dict), (1.0, (int, float)),
    (np.float32(1), float), (np.float64(1), float), ([], collections.abc.Mapping),
    ({}, collections.abc.Mapping),
])
def test_isinstance_as_python(value, kind):
    assert kit.py_isinstance(value, kind) is isinstance(value, kind)


def test_isinstance_errors_propagate():
    with pytest.raises(TypeError, match="isinstance"):
        kit.py_isinstance(1, "not a class")


@pytest.mark.parametrize("container, item", [
    ({"a": 1}, "a"), ({"a": 1}, "b"), ([1, 2], 2.0), ((), 1), ("abc", "bc"),
    (ListMapping(a=1), "a"), (ListMapping(a=1), "z"), ({1.0: 1}, 1),
])
def test_contains_as_python(container, item):
    assert kit.py_contains(container, item) is (item in container)
    if isinstance(item, str):
        assert kit.py_contains_key(container, item) is (item in container)


def test_contains_errors_propagate():
    with pytest.raises(TypeError, match="unhashable"):
        kit.py_contains({}, [])
    with pytest.raises(TypeError):
        kit.py_contains(5, 1)


@pytest.mark.parametrize("container, key, error", [
    ({"a": 1}, "a", None), ({"a": 1}, "b", KeyError), ([10, 20], 1, None), ([10], 5, IndexError),
    (collections.defaultdict(int), "new", None), (5, "a", TypeError),
])
def test_getitem_as_python(container, key, error):
    if error is None:
        assert kit.py_getitem(container, key) == container[key]
    else:
        with pytest.raises(error):
            kit.py_getitem(container, key)


def test_get_with_default_as_python():
    fallback = object()
    assert kit.py_get({"a": 1}, "a", fallback) == 1
    assert kit.py_get({"a": 1}, "b", fallback) is fallback
    assert kit.py_get({"a": None}, "a", fallback) is None
    assert kit.py_get_key({}, "missing") is None
    # A mapping that is not a dict answers through its own get(), as in Python;
    # a defaultdict's get() does not create the entry.
    assert kit.py_get(ListMapping(a=1), "a", 0) == ("own get", 1)
    counts = collections.defaultdict(int)
    assert kit.py_get(counts, "x", 7) == 7 and "x" not in counts
    with pytest.raises(TypeError, match="unhashable"):
        kit.py_get({}, [], None)
    with pytest.raises(AttributeError):
        kit.py_get([1], 0, None)


def test_hasattr_follows_pythons_rule():
    obj = Weird()
    assert kit.py_hasattr(obj, "__eq__") is True
    assert kit.py_hasattr(obj, "absent") is False
    # Only an AttributeError means absent: any other error of the lookup is raised.
    with pytest.raises(ValueError, match="lookup failed"):
        hasattr(obj, "broken")
    with pytest.raises(ValueError, match="lookup failed"):
        kit.py_hasattr(obj, "broken")


@pytest.mark.parametrize("a, b", [
    (1, 2), (2, 2), (2.5, 2), ("a", "b"), ((1, 2), (1, 3)), (np.float32(0.5), 0.5), (True, 1),
])
def test_comparisons_as_python(a, b):
    for name in ("eq", "ne", "lt", "le", "gt", "ge"):
        assert kit.py_compare(a, b, name) is bool(getattr(operator, name)(a, b)), name


def test_comparisons_take_the_truth_of_the_result():
    nan = math.nan
    # No identity shortcut: nan == nan is false even for one and the same object.
    assert kit.py_compare(nan, nan, "eq") is False
    assert kit.py_compare(nan, nan, "ne") is True
    # A result that is not a bool counts by its truth.
    assert kit.py_compare(Weird(), 1, "eq") is True
    assert kit.py_compare(Weird(), 1, "lt") is False
    # An array of several elements has no truth value, as in `if a == b:`.
    with pytest.raises(ValueError, match="truth value"):
        kit.py_compare(np.array([1, 2]), np.array([1, 2]), "eq")
    with pytest.raises(TypeError, match="not supported"):
        kit.py_compare(1, "a", "lt")


def test_add_and_inplace_add():
    assert kit.py_add(1, 2) == 3
    assert kit.py_add([1], [2]) == [1, 2]
    items = [1]
    assert kit.py_iadd(items, [2]) is items and items == [1, 2]
    total = (1,)
    assert kit.py_iadd(total, (2,)) == (1, 2) and total == (1,)
    with pytest.raises(TypeError):
        kit.py_add(1, "a")


def test_globals_read_now_then_builtins_else_name_error(monkeypatch):
    assert kit.py_global("len") is len  # a builtin
    monkeypatch.setattr(kit, "len", "shadowed", raising=False)
    assert kit.py_global("len") == "shadowed"  # the module's own name wins, read at each use
    with pytest.raises(NameError) as info:
        kit.py_global("no_such_name")
    assert str(info.value) == "name 'no_such_name' is not defined"
    assert info.value.name == "no_such_name"


# ------------------------------------------------------------ recursion ----

def test_recursion_guard_counts_against_pythons_limit():
    assert kit.nesting_depth(chain(list, 50, leaf=[])) == 51
    cyclic = []
    cyclic.append(cyclic)
    for value in (cyclic, chain(list, 100_000, leaf=[])):
        with pytest.raises(RecursionError, match="maximum recursion depth exceeded while measuring a nested list"):
            kit.nesting_depth(value)
    # The limit is the interpreter's, read at each call.
    limit = sys.getrecursionlimit()
    try:
        sys.setrecursionlimit(5000)
        assert kit.nesting_depth(chain(list, 3000, leaf=[])) == 3001
        sys.setrecursionlimit(200)
        with pytest.raises(RecursionError):
            kit.nesting_depth(chain(list, 300, leaf=[]))
    finally:
        sys.setrecursionlimit(limit)


def test_core_depth_budget_is_the_recursion_limit():
    assert kit.core_depth(10) == sys.getrecursionlimit() - 10
    with pytest.raises(RecursionError, match="maximum recursion depth exceeded in a core walk"):
        kit.core_depth(sys.getrecursionlimit() + 1)


def test_recursion_guard_stops_before_a_small_native_stack_runs_out():
    # A raised recursion limit on a thread with a small stack: without the
    # native check the walk would overflow the stack and kill the process.
    script = textwrap.dedent("""
        import sys, threading
        import _vexor_bindkit_test as kit
        sys.setrecursionlimit(10**6)
        threading.stack_size(512 * 1024)
        v = []
        for _ in range(200_000):
            v = [v]
        out = []
        def run():
            try:
                kit.nesting_depth(v)
                out.append("no error")
            except RecursionError as e:
                out.append(str(e))
        t = threading.Thread(target=run)
        t.start()
        t.join()
        print(out[0])
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "maximum recursion depth exceeded while measuring a nested list"
