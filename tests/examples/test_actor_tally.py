"""The demonstration counters and their nested counters, as plain objects
and as Ray actors: synchronous, asynchronous, failing and nested calls."""
import asyncio

import pytest
import ray

from vexor_train.examples.actor_tally import DemoCounter, DemoCounterActor
from vexor_train.examples.actor_tally_nested import DemoCounterActorNested, DemoCounterNested

NESTED = [DemoCounterNested, DemoCounterActorNested]


@pytest.mark.parametrize("cls", NESTED)
@pytest.mark.parametrize("make, value", [
    (lambda c: c(), 0),
    (lambda c: c(5), 5),
    (lambda c: c(counter=-4), -4),
    (lambda c: c(True), 1),
    (lambda c: c(3.9), 3),
])
def test_nested_counter_holds_a_plain_integer(cls, make, value):
    counter = make(cls)
    assert counter.get_counter() == value and type(counter.get_counter()) is int


@pytest.mark.parametrize("cls", NESTED)
def test_nested_counter_set_and_refusals(cls):
    counter = cls(5)
    assert counter.set_counter(7) is None and counter.get_counter() == 7
    counter.set_counter(value=-2.5)
    assert counter.get_counter() == -2
    with pytest.raises(TypeError, match="^value must be int, not str$"):
        counter.set_counter("9")
    with pytest.raises(ValueError):
        counter.set_counter(float("nan"))
    for bad_call in (lambda: counter.set_counter(), lambda: counter.set_counter(1, 2),
                     lambda: counter.set_counter(1, value=2), lambda: counter.set_counter(amount=2)):
        with pytest.raises(TypeError):
            bad_call()
    assert counter.get_counter() == -2
    with pytest.raises(TypeError, match="counter must be "):
        cls(None)


def test_nested_actor_applies_calls_in_the_order_sent(ray_session):
    handle = ray.remote(DemoCounterActorNested).remote(4)
    try:
        assert ray.get(handle.get_counter.remote()) == 4
        handle.set_counter.remote(9)
        assert ray.get(handle.get_counter.remote()) == 9
    finally:
        ray.kill(handle)


@pytest.mark.parametrize("cls", [DemoCounter, DemoCounterActor])
def test_counter_as_a_plain_object(ray_session, cls):
    counter = cls(5)
    assert (counter.get_counter(), counter.get_counter_nested()) == (5, 5)
    assert counter.increment() is None
    assert asyncio.run(counter.increment_async()) is None
    assert (counter.get_counter(), counter.get_counter_nested()) == (7, 5)
    assert asyncio.run(counter.get_counter_async()) == 7
    never_driven = counter.increment_async()
    never_driven.close()
    assert counter.get_counter() == 7
    assert counter.set_counter_nested(9) is None
    assert (counter.get_counter(), counter.get_counter_nested()) == (7, 9)
    with pytest.raises(TypeError, match="value must be "):
        counter.set_counter_nested("1")
    assert counter.get_counter_nested() == 9
    for _ in range(2):
        with pytest.raises(ValueError, match="^This is a sync test error$"):
            counter.throw()
    pending = counter.throw_async()  # nothing fails until it is driven
    with pytest.raises(ValueError, match="^This is an async test error$"):
        asyncio.run(pending)
    assert counter.get_counter() == 7


@pytest.mark.parametrize("cls", [DemoCounter, DemoCounterActor])
@pytest.mark.parametrize("start, value", [(None, 0), (2.9, 2), (-2.9, -2), (True, 1)])
def test_starting_values(ray_session, cls, start, value):
    counter = cls() if start is None else cls(start)
    assert (counter.get_counter(), counter.get_counter_nested()) == (value, value)


@pytest.mark.parametrize("cls", [DemoCounter, DemoCounterActor])
@pytest.mark.parametrize("bad", ["3", None])
def test_a_start_that_is_no_number_is_refused(cls, bad):
    with pytest.raises(TypeError, match="counter must be "):
        cls(bad)


def test_actor_counter_owns_an_unnamed_nested_actor(ray_session):
    counter = DemoCounterActor(3)
    assert isinstance(counter.counter_nested, ray.actor.ActorHandle)
    assert ray.get(counter.counter_nested.get_counter.remote()) == 3


@pytest.mark.parametrize("cls", [DemoCounter, DemoCounterActor])
def test_counters_run_as_actors(ray_session, cls):
    handle = ray.remote(cls).remote(5)
    try:
        ray.get([handle.increment.remote(), handle.increment_async.remote()])
        assert ray.get([handle.get_counter.remote(), handle.get_counter_async.remote()]) == [7, 7]
        # The counters have coroutine methods, so Ray runs them as asynchronous
        # actors, which keep no call order: wait for the write. Its remote call
        # to the nested actor is not waited for; the nested actor is synchronous,
        # so the later read from the same caller still sees it.
        assert ray.get(handle.set_counter_nested.remote(11)) is None
        assert ray.get(handle.get_counter_nested.remote()) == 11
        with pytest.raises(ValueError, match="This is a sync test error"):
            ray.get(handle.throw.remote())
        with pytest.raises(ValueError, match="This is an async test error"):
            ray.get(handle.throw_async.remote())
        with pytest.raises(TypeError, match="value must be "):
            ray.get(handle.set_counter_nested.remote("x"))
        assert ray.get(handle.get_counter.remote()) == 7
    finally:
        ray.kill(handle)
