"""The steward's episode table under a flood of halves that never join: the
ledgers waiting for their other half stay within max_episodes_in_memory,
finished and joined ones stay, and real pairs still join afterwards."""
import logging

import pytest

from vexor_core.networking.event_base import EventMessage

MOD = "vexor_train.v2.episode_steward"
LIMIT = 5


@pytest.fixture
def steward_settings():
    return {"enable_ppo_training": False, "max_episodes_in_memory": LIMIT}


def msg(data):
    return EventMessage(message_id="1-0", timestamp=0.0, data=data)


def sim_report(episode, step, sim="sim-1"):
    return {"episode_id": episode, "episode_step": step, "sim_id": sim, "result": {"o": step}}


def skill_report(episode, step, sim="sim-1"):
    return {"type": "step", "episode_id": episode, "episode_step": step, "sim_id": sim,
            "result": {"action": 1, "teacher_reward": 1.0, "payload": "x" * 1000}}


async def report_sim(steward, data):
    await steward.process_message(msg(data))


async def report_skill(steward, data):
    await steward._handle_skill_action_message(msg(data))


def waiting(steward):
    return [i for i, led in steward.episodes.items() if not led.is_complete and led.get_step_count() == 0]


def drop_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == MOD and r.getMessage().startswith("Dropped episode")]


@pytest.mark.parametrize("orphan", [
    lambda s, i: report_skill(s, skill_report(f"orphan-{i}", i % 7)),
    lambda s, i: report_sim(s, sim_report(f"orphan-{i}", i % 7, sim=f"ghost-{i}")),
], ids=["skill halves", "simulator halves"])
@pytest.mark.asyncio
async def test_a_flood_of_unjoined_halves_stays_bounded_and_spares_joined_episodes(steward, caplog, orphan):
    # A finished episode waiting for training and an open one with a joined step.
    await report_sim(steward, sim_report("done", 0, sim="sim-a"))
    await report_skill(steward, {**skill_report("done", 0, sim="sim-a"), "teacher_terminated": True})
    await report_sim(steward, sim_report("open", 0, sim="sim-b"))
    await report_skill(steward, skill_report("open", 0, sim="sim-b"))
    assert steward.episodes["done"].is_complete and steward.episodes["open"].get_step_count() == 1

    for i in range(400):
        await orphan(steward, i)
        assert len(waiting(steward)) <= LIMIT
    assert waiting(steward) == [f"orphan-{i}" for i in range(395, 400)]
    assert {"done", "open"} <= set(steward.episodes) and len(steward.episodes) == LIMIT + 2

    lines = drop_lines(caplog)
    assert lines[0] == ("Dropped episode orphan-0, none of whose steps was joined: more than "
                        f"max_episodes_in_memory ({LIMIT}) episodes were waiting for the other half of a step")
    assert len(lines) < 20  # throttled: once a second, not once per drop

    # A pair written after the flood still joins.
    await report_sim(steward, sim_report("fresh", 0, sim="sim-c"))
    await report_skill(steward, skill_report("fresh", 0, sim="sim-c"))
    assert steward.episodes["fresh"].get_step_count() == 1


@pytest.mark.asyncio
async def test_the_least_recently_updated_waiting_episode_goes_first(steward):
    for i, episode in enumerate(["a", "b", "c", "d", "e"]):
        await report_skill(steward, skill_report(episode, 0))
        steward.episodes[episode].last_updated = 100.0 + i
    steward.episodes["a"].last_updated = 200.0  # "a" had a newer half than the others
    await report_skill(steward, skill_report("f", 0))
    assert waiting(steward) == ["a", "c", "d", "e", "f"]
    # Its own first half never drops the new episode, even when it is the oldest.
    for episode in waiting(steward):
        steward.episodes[episode].last_updated = 1e12
    await report_sim(steward, sim_report("g", 0))
    assert "g" in steward.episodes and len(waiting(steward)) == LIMIT


@pytest.mark.parametrize("steward", [{"max_episodes_in_memory": 2}], indirect=True)
@pytest.mark.asyncio
async def test_finished_episodes_beyond_the_limit_are_kept(steward):
    # A training cycle of short episodes holds many finished ledgers at once.
    for i in range(10):
        await report_sim(steward, sim_report(f"short-{i}", 0, sim=f"sim-{i}"))
        await report_skill(steward, {**skill_report(f"short-{i}", 0, sim=f"sim-{i}"), "teacher_terminated": True})
    for i in range(4):
        await report_skill(steward, skill_report(f"orphan-{i}", 0))
    assert sum(led.is_complete for led in steward.episodes.values()) == 10
    assert waiting(steward) == ["orphan-2", "orphan-3"]


@pytest.mark.asyncio
async def test_retired_episodes_are_remembered_up_to_a_bound_oldest_forgotten_first(steward):
    # Each reset retires the episode the simulator played until then: a long
    # run retires tens of episodes per training cycle, for hours.
    bound = 4096
    ids = [await steward.send_reset_to_sim("sim-1") for _ in range(bound + 3)]
    retired = ids[:-1]  # the last is the episode the simulator plays now
    assert list(steward._retired_episodes) == retired[-bound:]
    # The latest retired episode's late report still opens no ledger.
    await report_sim(steward, sim_report(retired[-1], 3))
    assert retired[-1] not in steward.episodes
