"""The job vault: caller-built records by id, the running job, record summaries."""
import collections

import pytest

from vexor_train.server.job_vault import JobRecord, JobVault


def record(job_id, status="starting", **kw):
    fields = dict(cycles_completed=0, cycles_total=5, checkpoint_uri=None, error=None, task=None, trainer=None)
    return JobRecord(job_id=job_id, status=status, **{**fields, **kw})


def test_new_vault_is_empty():
    vault = JobVault()
    assert vault.list_all() == [] and vault.get_running_job() is None and vault.get("a") is None


def test_running_job_follows_the_callers_changes():
    vault = JobVault()
    a, b = record("a"), record("b", "running")
    vault.add(a)
    vault.add(b)
    assert vault.list_all() == [a, b] and vault.get_running_job() is b
    a.status = "running"
    assert vault.get_running_job() is a
    for status in ("Running", "running "):
        a.status = status
        assert vault.get_running_job() is b


def test_a_repeated_id_replaces_the_record_in_its_place():
    vault = JobVault()
    a, c, a2 = record("a"), record("c"), record("a", "running")
    for r in (a, c, a2):
        assert vault.add(r) is None
    assert vault.get("a") is a2 and vault.list_all() == [a2, c]
    listed = vault.list_all()
    listed.pop()
    assert vault.list_all() == [a2, c]


def test_add_without_job_id_stores_nothing():
    vault = JobVault()
    with pytest.raises(AttributeError):
        vault.add(object())
    assert vault.list_all() == []


def test_summary_holds_six_entries_in_order():
    r = record("j", "running", cycles_completed=1, task=object(), trainer=object(),
               agent_json={"name": "x"}, trainer_config={"t": 1})
    summary = r.to_dict()
    assert list(summary.items()) == [("job_id", "j"), ("status", "running"), ("cycles_completed", 1),
                                     ("cycles_total", 5), ("checkpoint_uri", None), ("error", None)]
    assert r.to_dict() is not summary


def test_record_defaults_equality_and_printed_form():
    r = JobRecord("j", "s", 1, 2, None, None, None, None)
    assert r.agent_json is None and r.trainer_config is None
    assert r == JobRecord("j", "s", 1, 2, None, None, None, None) != JobRecord("j", "s", 2, 1, None, None, None, None)
    assert repr(r) == ("JobRecord(job_id='j', status='s', cycles_completed=1, cycles_total=2, checkpoint_uri=None, "
                       "error=None, task=None, trainer=None, agent_json=None, trainer_config=None)")
    with pytest.raises(TypeError):
        r < r
    with pytest.raises(TypeError):
        JobRecord("j", "s", 1, 2, None, None, None)


@pytest.mark.parametrize("table, error", [
    (collections.UserDict, None), (list, TypeError), (tuple, TypeError),
], ids=["user-dict", "list", "tuple"])
def test_a_replaced_job_table_is_used_as_python_would(table, error):
    vault = JobVault()
    vault._jobs = table()
    if error:
        with pytest.raises(error):
            vault.add(record("a", "running"))
        return
    a = record("a", "running")
    vault.add(a)
    assert vault.get("a") is a and vault.list_all() == [a] and vault.get_running_job() is a
