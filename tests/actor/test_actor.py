"""The named-actor proxy against a real local Ray: calls, errors, names,
termination, and state capture and restore (pickle, copy)."""
import copy
import logging
import pickle
import uuid
from types import SimpleNamespace

import pytest
import ray
from pydantic import ValidationError

from vexor_train.actor.actor import Actor, ActorOptions
from vexor_train.examples.actor_tally import DemoCounter

LOGGER = "vexor_train.actor.actor"


class Shadowing:
    """A class whose methods share names with the proxy's own operations."""

    def terminate(self):
        return "the actor's terminate"

    def get_id(self):
        return "the actor's id"

    def ping(self):
        return "pong"


def unique(prefix):
    return f"{prefix}-{uuid.uuid4().hex[:8]}"


def actor_info(handle):
    return ray._private.state.actors(handle._ray_actor_id.hex())


@pytest.fixture(scope="module")
def counter(ray_session):
    proxy = Actor(DemoCounter, unique("counter"), 5)
    yield proxy
    proxy.terminate()


def test_calls_return_finished_values_for_sync_and_async_methods(counter):
    start = counter.get_counter()
    assert counter.increment() is None
    assert counter.increment_async() is None
    assert counter.get_counter() == start + 2
    assert counter.get_counter_async() == start + 2
    assert counter.get_counter_nested() == 5
    # every access builds a new wrapper; they reach the same method
    first, second = counter.get_counter, counter.get_counter
    assert first is not second and first() == second()


@pytest.mark.parametrize("method, message", [
    ("throw", "This is a sync test error"),
    ("throw_async", "This is an async test error"),
])
def test_a_failing_call_is_logged_once_and_raised_with_the_actors_error(counter, caplog, method, message):
    caplog.set_level(logging.ERROR, logger=LOGGER)
    with pytest.raises(ValueError, match=message) as info:
        getattr(counter, method)()
    records = [r for r in caplog.records if r.name == LOGGER]
    assert len(records) == 1 and records[0].levelno == logging.ERROR
    assert records[0].getMessage() == str(info.value)
    assert counter.get_counter() >= 5  # the actor still serves


def test_arguments_reach_the_actor_by_position_and_name(counter):
    counter.set_counter_nested(11)
    assert counter.get_counter_nested() == 11
    counter.set_counter_nested(value=12)
    assert counter.get_counter_nested() == 12
    with pytest.raises(TypeError, match="value must be "):
        counter.set_counter_nested("x")


def test_a_submission_result_that_is_no_reference_is_returned_without_waiting(counter):
    calls = []

    def remote(*args, **kwargs):
        calls.append((args, kwargs))
        return "at once"

    proxy = counter._make_sync_proxy(SimpleNamespace(remote=remote))
    assert proxy(1, b=2) == "at once"
    assert calls == [((1,), {"b": 2})]


def test_a_member_that_is_no_remote_method_fails_only_when_called_and_unlogged(counter, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    wrapper = counter._ray_actor_language  # a handle member without `remote`
    assert callable(wrapper)
    with pytest.raises(AttributeError, match="remote"):
        wrapper()
    assert [r for r in caplog.records if r.name == LOGGER] == []


def test_own_members_and_reserved_names(ray_session):
    proxy = Actor(Shadowing, unique("shadow"))
    try:
        assert proxy._cls is Shadowing
        assert isinstance(proxy._handle, ray.actor.ActorHandle)
        assert proxy.ping() == "pong"
        with pytest.raises(AttributeError, match="_name"):
            proxy._name
        with pytest.raises(AttributeError):
            proxy.no_such_method  # reported at access time, not at call time
        assert proxy.get_id() == proxy._handle._ray_actor_id  # the proxy's own, not the actor's
        assert proxy.get_language() == proxy._handle._ray_actor_language
    finally:
        assert proxy.terminate() is None  # the proxy's own terminate ends the actor
    with pytest.raises(ray.exceptions.RayActorError):
        proxy.ping()


def test_a_second_proxy_of_the_same_name_attaches_to_the_running_actor(ray_session):
    name = unique("shared")
    first = Actor(DemoCounter, name, 1)
    try:
        first.increment()
        second = Actor(DemoCounter, ActorOptions(name=name), 100)
        assert second.get_id() == first.get_id()
        assert second.get_counter() == 2
    finally:
        first.terminate()


@pytest.mark.parametrize("make_options, detached", [
    (lambda name: name, False),
    (lambda name: ActorOptions(name=name), False),
    (lambda name: ActorOptions(name=name, is_detached=True), True),
])
def test_lifetime_follows_the_options(ray_session, make_options, detached):
    name = unique("life")
    proxy = Actor(DemoCounter, make_options(name))
    try:
        assert proxy._options.name == name and proxy._options.is_detached is detached
        assert proxy.get_counter() == 0
        assert actor_info(proxy._handle)["IsDetached"] is detached
    finally:
        proxy.terminate()


def test_a_name_that_is_no_text_is_refused(ray_session):
    with pytest.raises(ValidationError):
        Actor(DemoCounter, 123)


# ----------------------------------------------------- capture and restore ---

@pytest.mark.parametrize("round_trip", [
    pytest.param(lambda p: pickle.loads(pickle.dumps(p)), id="pickle"),
    pytest.param(copy.copy, id="copy"),
    pytest.param(copy.deepcopy, id="deepcopy"),
])
def test_a_proxy_survives_pickle_and_copy_and_reaches_the_same_actor(ray_session, round_trip):
    proxy = Actor(DemoCounter, unique("trip"), 3, )
    try:
        proxy.increment()
        state = proxy.__getstate__()
        # a Ray handle pickles through __reduce__ and has no state of its own
        assert list(state) == ["_cls", "_options", "actor_args", "actor_kwargs"]
        restored = round_trip(proxy)
        assert restored is not proxy and restored._cls is DemoCounter
        assert restored.get_id() == proxy.get_id()
        assert restored.get_counter() == 4
        assert restored._actor_args == (3,) and restored._actor_kwargs == {}
    finally:
        proxy.terminate()


def test_a_proxy_travels_to_another_process(ray_session):
    proxy = Actor(DemoCounter, unique("travel"), 8)

    @ray.remote
    def use(p):
        p.increment()
        return p.get_counter()

    try:
        assert ray.get(use.remote(proxy)) == 9
        assert proxy.get_counter() == 9
    finally:
        proxy.terminate()


def test_restoring_after_the_actor_ended_starts_it_again(ray_session):
    name = unique("again")
    proxy = Actor(DemoCounter, ActorOptions(name=name), counter=6)
    proxy.increment()
    state = proxy.__getstate__()
    proxy.terminate()
    with pytest.raises(ray.exceptions.RayActorError):
        proxy.get_counter()
    restored = Actor.__new__(Actor)
    restored.__setstate__(state)
    try:
        assert restored.get_id() != proxy.get_id()
        assert restored.get_counter() == 6  # started afresh from the stored arguments
        assert ray.get_actor(name)._ray_actor_id == restored.get_id()
    finally:
        restored.terminate()


class HandleWithState:
    """A handle whose class defines its own state operations."""

    def __init__(self):
        self.given = None

    def __getstate__(self):
        return {"token": 7}

    def __setstate__(self, state):
        self.given = state


def test_a_handle_with_its_own_state_adds_it_to_the_record():
    proxy = Actor.__new__(Actor)
    proxy._cls, proxy._options, proxy._actor_args, proxy._actor_kwargs = DemoCounter, ActorOptions(name="x"), (), {}
    proxy._handle = HandleWithState()
    assert proxy.__getstate__()["additional_state"] == {"token": 7}
    proxy._handle = SimpleNamespace(extra=1)  # object's own __getstate__ does not count
    assert "additional_state" not in proxy.__getstate__()


def test_a_record_without_construction_keywords_fails_after_the_first_fields():
    proxy = Actor.__new__(Actor)
    options = ActorOptions(name="never")
    with pytest.raises(KeyError, match="actor_kwargs"):
        proxy.__setstate__({"_cls": DemoCounter, "_options": options, "actor_args": (1,)})
    assert proxy._cls is DemoCounter and proxy._options is options and proxy._actor_args == (1,)
    assert "_handle" not in vars(proxy)


@pytest.mark.parametrize("method", ["get_id", "get_language"])
def test_own_reads_of_a_handle_without_the_member_raise(method):
    # In a child process: the value read must stay alive while its member is
    # looked up (it was read after being freed, and the collector crashed).
    import subprocess
    import sys

    code = "\n".join([
        "import gc",
        "from vexor_train.actor.actor import Actor",
        "class Fresh:",
        "    @property",
        "    def _handle(self):",  # a new value at each read, held by nothing else
        "        deep = []",
        "        for _ in range(100000): deep = [deep]",
        "        return deep",
        "for _ in range(3):",
        "    try:",
        f"        Actor.{method}(Fresh())",
        "    except AttributeError:",
        "        print('AttributeError')",
        "    gc.collect()",
    ])
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["AttributeError"] * 3
