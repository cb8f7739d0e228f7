"""The job steward: creation, look-up, the active job, updates and stop requests."""
import collections
import datetime as dt
import uuid

import pytest

from vexor_train.server import job_steward
from vexor_train.server.job_steward import JobRecord, JobSteward


class FixedClock:
    """Stands for datetime.datetime: now(tz) answers the queued times in turn."""

    def __init__(self, *times):
        self.times = list(times)
        self.zones = []

    def now(self, tz=None):
        self.zones.append(tz)
        return self.times.pop(0)


@pytest.fixture
def clock(monkeypatch):
    fixed = FixedClock(
        dt.datetime(2026, 1, 2, 3, 4, 5, 678, tzinfo=dt.timezone.utc),
        dt.datetime(2026, 1, 2, 3, 4, 6, 0, tzinfo=dt.timezone.utc),
        dt.datetime(2026, 1, 2, 3, 4, 7, 1, tzinfo=dt.timezone.utc))
    monkeypatch.setattr(job_steward, "datetime", fixed)
    return fixed


def test_new_steward_is_empty():
    steward = JobSteward()
    assert steward.list() == [] and steward.active_job() is None
    assert steward.get("nope") is None and steward.is_stop_requested("nope") is False


def test_create_fills_every_field_and_stores_the_record_itself(clock, monkeypatch):
    monkeypatch.setattr(job_steward.uuid, "uuid4", lambda: uuid.UUID("12345678-1234-4234-8234-1234567890ab"))
    steward, trainer = JobSteward(), object()
    record = steward.create(3, trainer)
    assert record == JobRecord(
        job_id="12345678-1234-4234-8234-1234567890ab", status="starting", cycles_total=3, cycles_completed=0,
        checkpoint_uri=None, trainer=trainer, task=None, error=None,
        created_at="2026-01-02T03:04:05.000678+00:00", updated_at="2026-01-02T03:04:05.000678+00:00")
    assert clock.zones == [dt.timezone.utc]  # one reading of the clock, in UTC
    assert steward.get(record.job_id) is record and steward.active_job() is record
    assert steward.list()[0] is record


def test_real_ids_and_times_have_their_formats():
    record = JobSteward().create(1, None, {"agent": 1}, {})
    assert str(uuid.UUID(record.job_id, version=4)) == record.job_id
    assert dt.datetime.fromisoformat(record.created_at).utcoffset() == dt.timedelta(0)
    assert record.created_at.endswith("+00:00") and record.created_at == record.updated_at
    assert record.agent_config == {"agent": 1} and record.trainer_config == {}


def test_active_job_is_the_first_record_with_an_active_word():
    steward = JobSteward()
    first, second = steward.create(1, None), steward.create(2, None)
    assert steward.list() == [first, second] and steward.active_job() is first
    for status in ("Running", "running ", "done"):
        steward.update(first.job_id, status=status)
        assert steward.active_job() is second
    steward.update(first.job_id, status="stopping")
    assert steward.active_job() is first
    steward.update(first.job_id, status="failed")
    steward.update(second.job_id, status="completed")
    assert steward.active_job() is None


def test_update_stamps_first_then_sets_named_values_unchecked(clock):
    steward = JobSteward()
    record = steward.create(5, None)
    before = dict(vars(record))
    steward.update(record.job_id)
    assert record.updated_at == "2026-01-02T03:04:06+00:00"  # no fraction when microseconds are 0
    assert {k: v for k, v in vars(record).items() if k != "updated_at"} == {
        k: v for k, v in before.items() if k != "updated_at"}
    steward.update(record.job_id, cycles_completed="two", updated_at="x", extra=[1])
    assert record.cycles_completed == "two" and record.updated_at == "x" and record.extra == [1]
    # An extra named value is not a field: equality and the printed form ignore it.
    twin = JobRecord(**{k: getattr(record, k) for k in JobRecord.__dataclass_fields__})
    assert twin == record and "extra" not in repr(record)


def test_update_of_an_unknown_id_changes_nothing(clock):
    steward = JobSteward()
    record = steward.create(1, None)
    assert steward.update("missing", status="done", updated_at="y") is None
    assert record.status == "starting" and len(clock.times) == 2  # the clock was not read


def test_update_binds_job_id_to_the_look_up():
    steward = JobSteward()
    record = steward.create(1, None)
    steward.update(job_id=record.job_id, status="running")
    assert record.status == "running"
    with pytest.raises(TypeError, match="update"):
        steward.update(record.job_id, job_id="other")
    assert record.job_id == steward.list()[0].job_id


def test_stop_requests_are_a_set_apart_from_the_table():
    steward = JobSteward()
    steward.request_stop("never-created")
    steward.request_stop("never-created")
    assert steward.is_stop_requested("never-created") is True
    steward.clear_stop_request("never-created")
    assert steward.is_stop_requested("never-created") is False
    steward.clear_stop_request("never-requested")  # no error
    record = steward.create(1, None)
    steward.request_stop(record.job_id)
    steward.update(record.job_id, status="done")
    assert steward.is_stop_requested(record.job_id) and record.status == "done"


def test_listing_is_a_snapshot_of_shared_records():
    steward = JobSteward()
    record = steward.create(1, None)
    listed = steward.list()
    listed.clear()
    listed.append("junk")
    assert steward.list() == [record]
    steward.list()[0].status = "running"  # a change to a handed-out record is the registry's
    assert steward.get(record.job_id).status == "running"


def test_records_compare_field_by_field_print_and_have_no_order():
    make = lambda **kw: JobRecord(**{**dict(job_id="j", status="s", cycles_total=1, cycles_completed=0,
                                             checkpoint_uri=None, trainer=None, task=None, error=None,
                                             created_at="c", updated_at="u"), **kw})
    assert make() == make() and make() != make(checkpoint_uris={"a": "b"})
    assert repr(make()) == (
        "JobRecord(job_id='j', status='s', cycles_total=1, cycles_completed=0, checkpoint_uri=None, "
        "trainer=None, task=None, error=None, created_at='c', updated_at='u', checkpoint_uris=None, "
        "agent_config=None, trainer_config=None)")
    with pytest.raises(TypeError):
        make() < make()
    with pytest.raises(TypeError):
        JobRecord("j", "s", 1, 0, None, None, None, None, "c")  # updated_at missing


@pytest.mark.parametrize("table, error", [
    (collections.UserDict, None), (collections.OrderedDict, None), (list, TypeError), (tuple, TypeError),
], ids=["user-dict", "ordered-dict", "list", "tuple"])
def test_a_replaced_job_table_is_used_as_python_would(table, error):
    """_jobs is the steward's attribute: a mapping of any kind works, anything else fails as in Python."""
    steward = JobSteward()
    steward._jobs = table()
    if error:
        with pytest.raises(error):
            steward.create(1, None)
        return
    record = steward.create(1, None)
    assert steward.get(record.job_id) is record
    assert steward.list() == [record] and steward.active_job() is record
