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


# ------------------------------------------- a class built at import ----

def test_class_on_a_base_with_its_own_metaclass():
    import abc

    assert type(kit.Tally) is abc.ABCMeta and issubclass(kit.Tally, abc.ABC)
    tally = kit.Tally(1)
    assert tally.add(2) == 3
    assert repr(tally).startswith("Tally(3) <_vexor_bindkit_test.Tally object at 0x")  # super().__repr__()
    assert asyncio.run(tally.add_later(4)) == 7
    assert str(inspect.signature(kit.Tally.add_later)) == "(self, n, *, delay=0.0)"
    assert inspect.iscoroutinefunction(kit.Tally.add_later)
    assert not inspect.iscoroutinefunction(kit.Tally.add)


def test_ray_hosts_it_as_a_named_actor(ray_session):
    ray = ray_session
    actor = ray.remote(kit.Tally).options(name="bindkit-tally", lifetime=None).remote(10)
    try:
        found = ray.get_actor("bindkit-tally")
        assert ray.get(found.add.remote(5)) == 15
        assert ray.get(found.add_later.remote(2, delay=0.01)) == 17
        assert ray.get([found.add_later.remote(1), found.add.remote(1)]) in ([18, 19], [19, 18])
        assert ray.get(found.__ray_call__.remote(lambda self: repr(self))).startswith("Tally(19)")
    finally:
        ray.kill(actor)


# ------------------------------------------------- a Pydantic model ----

def test_pydantic_model_built_from_cpp_validates_and_dumps():
    import pydantic

    Rec = kit.StepRecord
    assert issubclass(Rec, pydantic.BaseModel) and Rec.__doc__ == "One step of an episode."
    rec = Rec(step="3", reward=1)
    assert rec.step == 3 and rec.reward == 1.0 and rec.tags == []
    assert rec.model_dump() == {"step": 3, "reward": 1.0, "tags": []}
    assert rec.model_dump_json() == '{"step":3,"reward":1.0,"tags":[]}'
    assert Rec.model_validate_json('{"step": 0, "tags": ["a"]}') == Rec(step=0, tags=["a"])
    assert rec.scaled(2) == 2.0 and Rec(step=0).is_first and not rec.is_first
    assert pickle.loads(pickle.dumps(rec)) == rec


@pytest.mark.parametrize("data, where, message", [
    ({}, "step", "Field required"),
    ({"step": "x"}, "step", "Input should be a valid integer"),
    ({"step": 1, "other": 1}, "other", "Extra inputs are not permitted"),
])
def test_pydantic_model_built_from_cpp_rejects(data, where, message):
    import pydantic

    with pytest.raises(pydantic.ValidationError) as info:
        kit.StepRecord(**data)
    (error,) = info.value.errors()
    assert error["loc"] == (where,) and message in error["msg"]


def test_named_parameters_take_none_like_python():
    c = Counter(None)  # `start` is a C++ nb::handle parameter
    assert c.value is None
