import asyncio
import inspect
import pickle

import cloudpickle
import pytest

import _vexor_bindkit_test as kit


class Base:
    def describe(self):
        return f"base of {type(self).__name__}"


Counter = kit.make_counter_class(Base)


def test_instances_methods_and_super():
    c = Counter(5)
    assert isinstance(c, Base) and c.value == 5
    assert c.add(2, times=3) == 11
    assert c.double == 22
    assert Counter.named() == "Counter" and c.twice(4) == 8
    assert Counter.step == 1 and Counter.__doc__ == "A counter whose methods are C++."
    assert c.call_base() == "base of Counter"
    with pytest.raises(TypeError):
        c.add(1, 2)  # times is keyword-only


def test_real_functions_and_signatures():
    assert inspect.isfunction(Counter.__dict__["add"])
    assert str(inspect.signature(Counter.add)) == "(self, n, *, times=1)"
    assert str(inspect.signature(Counter.__init__)) == "(self, start=0)"
    assert inspect.iscoroutinefunction(Counter.fetch)
    assert not inspect.iscoroutinefunction(Counter.add)
    assert Counter.add.__qualname__ == "Counter.add"
    assert Counter.__module__ == "_vexor_bindkit_test"


def test_async_method_runs_only_when_awaited():
    c = Counter(3)
    assert asyncio.run(c.fetch()) == 3


def test_pickles_by_reference():
    kit.Counter = Counter  # pickling looks the class up on its module
    c = Counter(7)
    for dumps, loads in ((pickle.dumps, pickle.loads), (cloudpickle.dumps, pickle.loads)):
        back = loads(dumps(c))
        assert type(back) is Counter and back.value == 7
    assert pickle.loads(pickle.dumps(Counter)) is Counter
