"""The stand-in telemetry historian: what it keeps of the records it receives."""
import pytest

from vexor_core.singletons.telemetry_historian import TelemetryHistorian


@pytest.mark.parametrize("limit, sent", [(1, 1), (1, 7), (4, 3), (4, 5), (4, 6), (8, 100), (1000, 2600)])
def test_keeps_the_latest_records_in_order_in_the_same_list(limit, sent):
    historian = TelemetryHistorian(limit=limit)
    records = historian.records
    for i in range(sent):
        historian.sink("c", f"s{i}", {"i": i})
        assert len(records) <= limit + limit // 4
    assert historian.records is records  # readers hold the list itself
    kept = [r["data"]["i"] for r in records]
    assert kept == list(range(sent - len(kept), sent)) and len(kept) >= min(limit, sent)
    assert records[-1] == {"category": "c", "category_sub": f"s{sent - 1}", "data": {"i": sent - 1}}


def test_clear_empties_the_list_readers_hold_and_a_limit_below_one_is_refused():
    historian = TelemetryHistorian(limit=2)
    records = historian.records
    historian.sink("c", "s", None)
    historian.clear()
    assert records == [] and historian.records is records
    with pytest.raises(ValueError):
        TelemetryHistorian(limit=0)
