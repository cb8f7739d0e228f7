"""The step-statistics actor: counting to the target, timing, the progress
line, and the one named actor behind get_or_create."""
import logging
import time

import pytest
import ray

from vexor_core.metrics.metrics_config import MetricsConfig
from vexor_train.actor import stats_actor
from vexor_train.actor.stats_actor import StatsActor

LOGGER = "vexor_train.actor.stats_actor"


class Clock:
    def __init__(self, now=1000.0):
        self.now = now

    def time(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    clock = Clock()
    monkeypatch.setattr(stats_actor, "time", clock)
    return clock


@pytest.fixture
def lines(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    return lambda: [r.getMessage() for r in caplog.records if r.name == LOGGER]


def make(interval=100, target=None, clock=None):
    actor = StatsActor({"log_every_x_steps": interval})
    actor.reset("steps_collected")
    if target is not None:
        actor.set_steps_to_collect(target)
    return actor


@pytest.mark.parametrize("target, collected, t_delta, t_sigma, line", [
    (500, 20, 1.234, 1.234, "Gathering Experience:  20 / 500 | Δt:   1.234s | Σt:   1.234s | steps/s:   16.207"),
    (0, 1234, 0.5, 0.0, "Gathering Experience: 1234 / 0 | Δt:     0.5s | Σt:     0.0s | steps/s:      0.0"),
    (-10, 5, 0.0001, -2.0, "Gathering Experience:   5 / -10 | Δt:  0.0001s | Σt:    -2.0s | steps/s:      0.0"),
    (10, 5, 1e-05, 123.456, "Gathering Experience:  5 / 10 | Δt:   1e-05s | Σt: 123.456s | steps/s:    0.041"),
    (10, 5, 12345.678, float("nan"), "Gathering Experience:  5 / 10 | Δt: 12345.678s | Σt:     nans | steps/s:      0.0"),
    (7, 3, 1e16, 1.5, "Gathering Experience: 3 / 7 | Δt:   1e+16s | Σt:     1.5s | steps/s:      2.0"),
])
def test_progress_line(lines, target, collected, t_delta, t_sigma, line):
    make().print(target, collected, t_delta, t_sigma)
    assert lines() == [line]


def test_reaching_the_target_drops_the_surplus_and_restarts(clock, lines):
    actor = make(interval=100, target=500)
    actor.metrics.set_value("steps_collected", 480)
    clock.now += 2.5
    actor.add_steps_collected(40)
    assert actor.metrics.get_metric("steps_collected") == 0
    assert actor.log_previous_steps == 520
    assert lines() == ["Gathering Experience: 520 / 500 | Δt:     2.5s | Σt:     2.5s | steps/s:    208.0"]


@pytest.mark.parametrize("before, report, after", [
    (499, 1, 0),     # exactly the target restarts
    (498, 1, 499),   # one below does not
])
def test_the_target_test(before, report, after):
    actor = make(interval=10 ** 6, target=500)
    actor.metrics.set_value("steps_collected", before)
    actor.add_steps_collected(report)
    assert actor.metrics.get_metric("steps_collected") == after


@pytest.mark.parametrize("target", [0, -5])
def test_no_target_lets_the_count_grow(target):
    actor = make(interval=10 ** 6, target=target)
    for _ in range(3):
        actor.add_steps_collected(400)
    assert actor.metrics.get_metric("steps_collected") == 1200


def test_lines_every_interval_and_truncated_reports(clock, lines):
    actor = make(interval=100)
    seen = []
    for _ in range(9):
        clock.now += 1.0
        actor.add_steps_collected(40)
        seen.append(actor.log_previous_steps)
    assert seen == [0, 0, 120, 120, 120, 240, 240, 240, 360]
    assert [line.split(" | ")[0] for line in lines()] == [
        "Gathering Experience: 120 / 0", "Gathering Experience: 240 / 0", "Gathering Experience: 360 / 0"]
    actor.add_steps_collected(2.9)
    actor.add_steps_collected(-0.9)
    assert actor.metrics.get_metric("steps_collected") == 362


def test_timing_sums_the_deltas_to_the_restart(clock):
    actor = make(interval=10 ** 6)
    clock.now += 0.0625
    actor.add_steps_collected(1)
    assert actor.metrics.get_metric("steps_collected_Δt") == 0.062  # ties go to the even multiple
    clock.now += 1.0
    actor.add_steps_collected(1)
    # the store keeps the restart's time stamp, so each Δt counts from there
    assert actor.metrics.get_metric("steps_collected_Δt") == 1.062
    assert actor.metrics.get_metric("steps_collected_Σt") == pytest.approx(1.124)


def test_reset_variants(clock):
    actor = make(interval=10, target=50)
    actor.add_steps_collected(20)
    actor.reset("steps_to_collect")
    assert actor.log_previous_steps == 0
    assert actor.metrics.get_metric("steps_to_collect") is None
    assert actor.metrics.get_metric("steps_collected") == 20
    clock.now = 2000.0
    actor.add_steps_collected(20)
    actor.reset("steps_collected")
    assert {k: actor.metrics.get_metric(k) for k in
            ("steps_collected", "steps_collected_t", "steps_collected_Δt", "steps_collected_Σt")} == {
        "steps_collected": None, "steps_collected_t": 2000.0, "steps_collected_Δt": 0, "steps_collected_Σt": 0}
    actor.reset()
    assert actor.metrics.values == {} and actor.log_previous_steps == 0


@pytest.mark.parametrize("divisor, interval", [(3, 33), (-3, -33), (1.9, 100)])
def test_divide_log_frequency(divisor, interval):
    actor = make(interval=100)
    assert actor.divide_log_frequency(divisor) == interval
    assert actor.config.log_every_x_steps == interval


def test_divide_by_zero_keeps_the_interval():
    actor = make(interval=100)
    with pytest.raises(ZeroDivisionError):
        actor.divide_log_frequency(0)
    assert actor.config.log_every_x_steps == 100


@pytest.mark.parametrize("call, argument", [
    (lambda a: a.set_steps_to_collect("5"), "value"),
    (lambda a: a.divide_log_frequency(None), "value"),
    (lambda a: a.reset(3), "metric"),
    (lambda a: a.print("1", 2, 0.1, 0.1), "steps_to_collect"),
    (lambda a: a.print(1, 2, "0.1", 0.1), "t_delta"),
])
def test_arguments_of_the_wrong_kind_change_nothing(call, argument):
    actor = make(interval=100, target=10)
    before = dict(actor.metrics.values)
    with pytest.raises(TypeError, match=f"{argument} must be "):
        call(actor)
    assert actor.metrics.values == before


def test_a_target_that_is_no_integer_fails_after_the_steps_were_added():
    actor = make(interval=100)
    actor.metrics.set_value("steps_to_collect", "many")
    with pytest.raises(ValueError):
        actor.add_steps_collected(5)
    assert actor.metrics.get_metric("steps_collected") == 5


def wait_until_gone(name, timeout=30.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            ray.get_actor(name)
        except ValueError:
            return
        time.sleep(0.1)
    raise AssertionError(f"actor {name!r} is still registered")


def test_get_or_create_gives_one_named_actor_configured_by_the_first_call(ray_session):
    # Training elsewhere in the session may have left the named actor behind.
    try:
        ray.kill(ray.get_actor("StatsActor"))
    except ValueError:
        pass
    else:
        wait_until_gone("StatsActor")
    first = StatsActor.get_or_create(MetricsConfig(log_every_x_steps=7))
    try:
        second = StatsActor.get_or_create(MetricsConfig(log_every_x_steps=99))
        assert second._ray_actor_id == first._ray_actor_id
        assert ray.get_actor("StatsActor")._ray_actor_id == first._ray_actor_id
        # remote calls sent without waiting run in the order sent
        first.reset.remote()
        first.set_steps_to_collect.remote(1000)
        for _ in range(3):
            second.add_steps_collected.remote(5)
        interval = ray.get(second.divide_log_frequency.remote(1))
        collected = ray.get(first.__ray_call__.remote(lambda a: a.metrics.get_metric("steps_collected")))
        assert (interval, collected) == (7, 15)
        with pytest.raises(TypeError, match="metric must be "):
            ray.get(first.reset.remote(5))
    finally:
        ray.kill(first)
