"""Argument, error, text, late-binding, logging and telemetry helpers."""
import asyncio
import collections
import json
import logging
import sys

import numpy as np
import pytest

import _vexor_bindkit_test as kit


class AppError(Exception):
    """An exception class defined in Python."""


# ------------------------------------------------------------ arguments ----

@pytest.mark.parametrize("check, value, message", [
    (kit.want_exact_str, 5, "name must be str, not int"),
    (kit.want_exact_str, type("Name", (str,), {})("x"), "name must be str, not Name"),
    (kit.want_exact_dict, collections.OrderedDict(), "config must be dict, not OrderedDict"),
    (kit.want_exact_dict, None, "config must be dict, not NoneType"),
])
def test_exact_kinds_refuse_other_kinds_and_subclasses(check, value, message):
    with pytest.raises(TypeError) as info:
        check(value)
    assert str(info.value) == message


def test_exact_and_instance_checks_accept():
    assert kit.want_exact_str("x") == "x" and kit.want_exact_dict({"a": 1}) == {"a": 1}
    assert kit.want_instance(True, int) is True  # subclasses pass
    assert kit.want_instance(1.5, (int, float)) == 1.5
    with pytest.raises(TypeError) as info:
        kit.want_instance("1", (int, float))
    assert str(info.value) == "value must be int or float, not str"


@pytest.mark.parametrize("value, as_int, as_float", [
    (3.9, 3, 3.9),
    (-3.9, -3, -3.9),
    (True, 1, 1.0),
    ("12", 12, 12.0),
    (2**40, 2**40, float(2**40)),
])
def test_numbers_convert_as_python_int_and_float(value, as_int, as_float):
    assert kit.to_int(value) == as_int and kit.py_int_of(value) == int(value)
    assert kit.to_float(value) == as_float


@pytest.mark.parametrize("value, kind", [(None, TypeError), ("1.5", ValueError), (float("nan"), ValueError)])
def test_number_conversion_errors_are_pythons(value, kind):
    with pytest.raises(kind) as ours:
        kit.to_int(value)
    with pytest.raises(kind) as python:
        int(value)
    assert str(ours.value) == str(python.value)


def test_ints_beyond_64_bits_are_an_overflow_error_in_cpp():
    # py_int keeps every digit, as int() does; a C++ integer cannot.
    assert kit.py_int_of(2**70) == 2**70
    assert kit.to_int(-2**63) == -2**63 and kit.to_int(2**63 - 1) == 2**63 - 1
    for value in (2**63, -2**63 - 1, 1e30):
        with pytest.raises(OverflowError):
            kit.to_int(value)


# --------------------------------------------------------------- errors ----

@pytest.mark.parametrize("kind", [ValueError, TimeoutError, AppError, asyncio.CancelledError])
def test_raise_any_exception_class(kind):
    with pytest.raises(kind) as info:
        kit.raise_kind(kind, "A full sentence.")
    assert type(info.value) is kind and str(info.value) == "A full sentence."


@pytest.mark.parametrize("kind, python_kind", [
    ("value", ValueError), ("type", TypeError), ("key", KeyError), ("index", IndexError),
    ("runtime", RuntimeError), ("timeout", TimeoutError), ("not_implemented", NotImplementedError),
    ("overflow", OverflowError),
    ("recursion", RecursionError),
])
def test_core_errors_map_to_python_kinds(kind, python_kind):
    with pytest.raises(python_kind) as info:
        kit.raise_core(kind, "Not connected to Redis")
    assert type(info.value) is python_kind and info.value.args == ("Not connected to Redis",)


def _raises(exc):
    def fn(*args, **kwargs):
        raise exc
    return fn


@pytest.mark.parametrize("fn, expected", [
    (lambda: "fine", "fine"),
    (_raises(ValueError("bad value")), "handled: bad value"),
    (_raises(AppError("app failed")), "handled: app failed"),
])
def test_guarded_handles_exceptions(fn, expected):
    assert kit.guarded_call(fn) == expected


@pytest.mark.parametrize("exc", [asyncio.CancelledError, KeyboardInterrupt, SystemExit, GeneratorExit])
def test_guarded_lets_base_exceptions_pass(exc):
    with pytest.raises(exc):
        kit.guarded_call(_raises(exc()))


# ----------------------------------------------------------------- text ----

@pytest.mark.parametrize("value", [
    0.1, 1e16, 1e-7, -0.0, float("inf"), "it's \"q\"\n", [1, "a", None], {"k": (1.5,)},
    np.array([[0.1, 1e-9], [3.0, np.nan]], dtype=np.float32), np.float64(0.30000000000000004), np.int64(7),
])
def test_repr_and_str_are_pythons(value):
    # NumPy values print through NumPy's own printing (and its print options).
    assert kit.text_of(value) == (repr(value), str(value), type(value).__name__)


@pytest.mark.parametrize("value", [0.1, 2.675, 1e22, 5e-324, 123456789.123456789, 1.0, -2.5])
def test_float_repr_and_round(value):
    assert kit.float_repr(value) == repr(value)
    assert kit.round_of(value, 2) == round(value, 2)


def test_percent_and_json_dumps_are_pythons():
    assert kit.percent("%s: %.3f (%d%%) %r", ("loss", 0.12345, 7, "x")) == "loss: 0.123 (7%) 'x'"
    assert kit.percent("%(a)s-%(b)05.1f", {"a": 1, "b": 2.25}) == "1-002.2"
    with pytest.raises(TypeError):
        kit.percent("%d", ("x",))
    obj = {"b": [1.0, float("inf")], "a": "é", "n": None}
    assert kit.json_dumps(obj) == json.dumps(obj)
    assert kit.json_dumps(obj, sort_keys=True, indent=2, ensure_ascii=False) == json.dumps(
        obj, sort_keys=True, indent=2, ensure_ascii=False)


# --------------------------------------------------------- late binding ----

def test_late_binding_reads_the_name_at_call_time(monkeypatch):
    assert kit.late_attr("json", "dumps") is json.dumps
    replacement = object()
    monkeypatch.setattr(json, "dumps", replacement)
    assert kit.late_attr("json", "dumps") is replacement


@pytest.mark.parametrize("texts", [
    ["a", "b", "a"],                                # one buffer, new text each call
    ["step-start", "step-mask", "step-start"],
    ["process-sim-sensors-complete", "process-sim-sensors-start"],  # longer than a short string's buffer
    ["", "é", "\u65e5\u672c", ""],
])
def test_interned_strings_hold_their_text_and_are_one_object_per_text(texts):
    got = [kit.interned(t) for t in texts]
    assert got == texts
    for t, g in zip(texts, got):
        assert g is kit.interned(t) and g is sys.intern(t)


# -------------------------------------------------- logging, telemetry ----

def test_logging_passes_printf_style_arguments_to_the_module_logger(caplog):
    caplog.set_level(logging.WARNING, logger="_vexor_bindkit_test")
    kit.log_line(7)
    (record,) = [r for r in caplog.records if r.name == "_vexor_bindkit_test"]
    # printf-style arguments are passed to the logger, not pre-formatted
    assert record.msg == "[Repeat] condition seen %d times (%s)"
    assert record.args == (7, "demo")
    assert record.getMessage() == "[Repeat] condition seen 7 times (demo)"


def test_logging_writes_to_the_logger_the_module_holds_now(monkeypatch):
    lines = []

    class Recorder:
        def warning(self, fmt, *args):
            lines.append(fmt % args)

    monkeypatch.setattr(kit, "logger", Recorder())
    kit.log_line(2)
    assert lines == ["[Repeat] condition seen 2 times (demo)"]


def test_a_line_composed_beforehand_is_the_one_value_logged(monkeypatch):
    calls = []

    class Recorder:
        def info(self, *args):
            calls.append(args)

    monkeypatch.setattr(kit, "logger", Recorder())
    kit.log_text("100% done")
    assert calls == [("100% done",)]


def test_a_module_without_its_logger_raises_name_error_as_python_does(monkeypatch):
    monkeypatch.delattr(kit, "logger")
    with pytest.raises(NameError, match="^name 'logger' is not defined$"):
        kit.log_line(1)


def test_telemetry_goes_to_the_historian_sink(telemetry):
    kit.emit("skill-tutor", "training-start", {"cycle": 1})
    assert telemetry == [{"category": "skill-tutor", "category_sub": "training-start", "data": {"cycle": 1}}]


def test_telemetry_emitter_that_never_fails_logs_a_debug_line(telemetry, monkeypatch, caplog):
    from vexor_core.singletons.telemetry_historian import telemetry_historian

    def broken_sink(**kwargs):
        raise ConnectionError("historian unreachable")

    monkeypatch.setattr(telemetry_historian, "sink", broken_sink)
    caplog.set_level(logging.DEBUG, logger="_vexor_bindkit_test")
    kit.emit("skill-tutor", "cycle", {}, never_fail=True)
    (record,) = [r for r in caplog.records if r.name == "_vexor_bindkit_test"]
    assert record.levelno == logging.DEBUG
    assert record.getMessage().startswith("Failed to emit ")
    assert "historian unreachable" in record.getMessage()
    # Without never_fail the error reaches the caller.
    with pytest.raises(ConnectionError):
        kit.emit("skill-tutor", "cycle", {})
    # Cancellation is never swallowed, even by an emitter that never fails.
    monkeypatch.setattr(telemetry_historian, "sink", _raises(asyncio.CancelledError()))
    with pytest.raises(asyncio.CancelledError):
        kit.emit("skill-tutor", "cycle", {}, never_fail=True)
