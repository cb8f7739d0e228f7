"""The asynchronous environment validator and its dictionary-only dataset check."""
import asyncio
import collections

import numpy as np
import pytest

from harness.scripted_env import RecordingTeacher, ScriptedEnv, run_forever
from harness.grid_env import make_grid_env
from vexor_train.utils import env_vetter
from vexor_train.utils.env_vetter import validate_dataset, validate_env


def run(env):
    return asyncio.run(validate_env(env))


def texts(errors):
    return [str(e) for e in errors]


def done_at_first_step(episode, index, action):
    return f"o{episode}.{index}", 0.5, True, False, {}


def test_each_step_goes_through_the_seven_hooks_in_order():
    env = ScriptedEnv(done_at_first_step)
    assert run(env) == (True, [])
    assert env.resets == 3 and env.steps == 3
    calls = env.teacher.calls
    assert [name for name, _ in calls[:7]] == list(RecordingTeacher.HOOKS)
    # The attribute is read after the step; the sampled action goes to every hook.
    assert calls[0] == ("compute_reward", ("prev1.1", 1, 0.5))
    assert all(args == ("prev1.1", 1) for _, args in calls[1:7])
    assert calls[7] == ("compute_reward", ("prev2.1", 2, 0.5))


def test_episodes_stop_at_two_hundred_steps():
    env = ScriptedEnv()
    assert run(env) == (True, [])
    assert env.steps == 600 and len(env.teacher.calls) == 600 * 7


def test_truncation_ends_the_episode():
    env = ScriptedEnv(lambda e, i, a: (i, 0.0, False, i == 3, {}))
    run(env)
    assert env.steps == 9 and env.resets == 3


def test_a_failed_reset_makes_the_verdict_false():
    def resets_fail(episode):
        raise ConnectionError("simulator gone")

    env = ScriptedEnv(reset=resets_fail)
    valid, errors = run(env)
    assert valid is False and texts(errors) == ["Reset failed in episode 1: simulator gone"]
    assert env.resets == 1 and env.steps == 0

    env = ScriptedEnv(done_at_first_step, reset=lambda e: ("obs", {}, "extra") if e == 2 else ("obs", {}))
    valid, errors = run(env)
    assert texts(errors) == ["Reset failed in episode 2: too many values to unpack (expected 2)"]
    assert env.resets == 2 and env.steps == 1


def test_a_failed_step_makes_the_verdict_false_and_the_run_goes_on():
    def fails(episode, index, action):
        if (episode, index) == (2, 5):
            raise RuntimeError("sim lost")
        return run_forever(episode, index, action)

    env = ScriptedEnv(fails)
    valid, errors = run(env)
    assert valid is False and texts(errors) == ["Step failed in episode 2 at step 5: sim lost"]
    assert env.steps == 200 + 5 + 200 and env.resets == 3


def test_findings_of_the_collected_values():
    masks = {1: np.zeros(3), 2: np.zeros(4)}
    env = ScriptedEnv(lambda e, i, a: (f"o{i}", 0.0, i == 2, False, {"action_mask": masks[i]}),
                      teacher=RecordingTeacher(lambda hook, n: (n if n % 2 else float(n))
                                               if hook == "compute_reward" else True))
    valid, errors = run(env)
    assert valid is False
    assert [t.split("'")[1] for t in texts(errors)] == ["sim_action_mask", "teacher_reward"]
    assert texts(errors)[0].startswith("Shape Mismatch") and texts(errors)[1].startswith("Type Mismatch")


def test_run_failures_come_before_the_findings():
    env = ScriptedEnv(lambda e, i, a: ("o", 0.0 if e == 1 else 1, True, False, {}),
                      reset=lambda e: (_ for _ in ()).throw(OSError("down")) if e == 3 else ("o", {}))
    valid, errors = run(env)
    assert texts(errors)[0] == "Reset failed in episode 3: down"
    assert texts(errors)[1].startswith("Type Mismatch, Expected 'reward'='1'")


@pytest.mark.parametrize("answer, error", [(LookupError("hook failed"), LookupError), ("not awaited", TypeError)])
def test_hook_failures_reach_the_caller(answer, error):
    teacher = RecordingTeacher()
    if isinstance(answer, BaseException):
        teacher.compute_termination = lambda *args: (_ for _ in ()).throw(answer)
    else:
        teacher.transform_action = lambda *args: answer
    with pytest.raises(error):
        run(ScriptedEnv(teacher=teacher))


@pytest.mark.parametrize("signal", [KeyboardInterrupt, SystemExit, asyncio.CancelledError])
@pytest.mark.parametrize("where", ["reset", "step"])
def test_interrupts_and_cancellation_pass_through(signal, where):
    def raise_it(*args):
        raise signal()

    env = ScriptedEnv(step=raise_it) if where == "step" else ScriptedEnv(reset=raise_it)
    with pytest.raises(signal):
        asyncio.new_event_loop().run_until_complete(validate_env(env))


def test_cancelling_a_waiting_validation():
    class SlowEnv(ScriptedEnv):
        async def _step_async(self, action):
            await asyncio.sleep(10)

    async def main():
        task = asyncio.ensure_future(validate_env(SlowEnv()))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())


def test_a_real_environment_validates():
    env = make_grid_env()
    assert run(env) == (True, [])
    assert env.episode_counter == 3


# ------------------------------------------------------ dictionary check ---

@pytest.mark.parametrize("dataset, given", [
    (None, "NoneType"), ([{"a": 1}], "list"), (collections.OrderedDict(a=[1]), "OrderedDict")])
def test_only_plain_dictionaries_are_checked(dataset, given):
    with pytest.raises(TypeError) as info:
        validate_dataset(dataset)
    assert str(info.value) == f"dataset must be dict, not {given}"


def test_dictionary_check():
    assert validate_dataset({}) == (True, [])
    valid, errors = validate_dataset({"s": [{"a": 1, "b": 2.0}, {"a": 1, "b": 3}], "k": [1, 2]})
    assert valid is False and texts(errors) == [
        "Type Mismatch, Expected 'b'='3' (type: '<class 'int'>'), got: 'b'='2.0' (type: '<class 'float'>')"]


def test_a_dictionary_that_holds_itself_is_a_recursion_error():
    nested = {}
    nested["a"] = nested
    with pytest.raises(RecursionError):
        validate_dataset({"k": [nested, nested]})


def test_the_final_check_is_looked_up_at_call_time(monkeypatch):
    seen = []
    monkeypatch.setattr(env_vetter, "validate_dataset", lambda objects: seen.append(objects) or (True, []))
    run(ScriptedEnv(done_at_first_step))
    assert list(seen[0])[0] == "done" and len(seen[0]["obs"]) == 6


@pytest.mark.parametrize("verdict, expected", [
    ([False, [ValueError("bad shape")]], ["Reset failed in episode 1: simulator gone", "bad shape"]),
    ((True, iter([ValueError("late")])), ["Reset failed in episode 1: simulator gone", "late"]),
    ((True,), None),
], ids=["list", "iterator-of-findings", "one-item"])
def test_a_replaced_check_may_answer_any_pair(monkeypatch, verdict, expected):
    """The replaced check's answer is unpacked as `valid, errors = ...` would unpack it."""
    def resets_fail(episode):
        raise ConnectionError("simulator gone")

    monkeypatch.setattr(env_vetter, "validate_dataset", lambda objects: verdict)
    if expected is None:
        with pytest.raises(ValueError, match="not enough values to unpack"):
            run(ScriptedEnv(reset=resets_fail))
        return
    valid, errors = run(ScriptedEnv(reset=resets_fail))
    assert valid is False and texts(errors) == expected
