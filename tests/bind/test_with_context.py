"""The toolkit's `with` behaves as Python's: __exit__ sees every error leaving
the body, with its traceback or None, and the original error leaves."""
import sys
import types

import pytest
import torch

import _vexor_bindkit_test as kit


class Recorder:
    """A context manager that records what __exit__ was given."""

    def __init__(self, suppress=False):
        self.suppress = suppress
        self.entered = False
        self.exits = []

    def __enter__(self):
        self.entered = True
        return self

    def __exit__(self, kind, value, tb):
        self.exits.append((kind, value, tb))
        return self.suppress


def _raise_from_python():
    raise LookupError("raised in Python")


@pytest.mark.parametrize("how, kind, message", [
    ("python", AttributeError, "Model forward pass did not return vf_preds"),
    ("core", KeyError, "missing"),
    ("cpp", IndexError, "out of range"),
])
def test_errors_raised_from_cpp_reach_exit_and_leave_unchanged(how, kind, message):
    manager = Recorder()
    with pytest.raises(kind) as info:
        kit.with_failing(manager, how, message)
    assert type(info.value) is kind
    assert info.value.args == (message,)
    [(exit_kind, exit_value, tb)] = manager.exits
    assert exit_kind is kind and isinstance(exit_value, kind) and exit_value.args == (message,)
    assert tb is None or isinstance(tb, types.TracebackType)


def test_a_python_error_reaches_exit_with_its_traceback():
    manager = Recorder()
    with pytest.raises(LookupError, match="raised in Python") as info:
        kit.with_calling(manager, _raise_from_python)
    [(kind, value, tb)] = manager.exits
    assert kind is LookupError and value is info.value
    assert isinstance(tb, types.TracebackType)


@pytest.mark.parametrize("body", [
    lambda: kit.with_failing(Recorder(suppress=True), "python", "gone"),
    lambda: kit.with_failing(Recorder(suppress=True), "cpp", "gone"),
    lambda: kit.with_calling(Recorder(suppress=True), _raise_from_python),
])
def test_a_true_exit_result_suppresses_the_error(body):
    assert body() is None


def test_a_clean_body_exits_with_three_nones():
    manager = Recorder()
    kit.with_calling(manager, lambda: None)
    assert manager.entered and manager.exits == [(None, None, None)]


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_base_exceptions_pass_through_exit(exc):
    manager = Recorder()
    with pytest.raises(exc):
        kit.with_calling(manager, lambda: (_ for _ in ()).throw(exc()))
    assert manager.exits[0][0] is exc


def test_an_error_in_exit_leaves_with_the_body_error_as_its_context():
    class Failing(Recorder):
        def __exit__(self, kind, value, tb):
            super().__exit__(kind, value, tb)
            raise RuntimeError("exit failed")

    manager = Failing()
    with pytest.raises(RuntimeError, match="exit failed") as info:
        kit.with_failing(manager, "python", "body failed")
    assert isinstance(info.value.__context__, AttributeError)
    assert str(info.value.__context__) == "body failed"


@pytest.mark.parametrize("how", ["python", "core", "cpp"])
def test_no_grad_is_left_on_every_path(how):
    assert torch.is_grad_enabled()
    seen = []
    kit.with_calling(torch.no_grad(), lambda: seen.append(torch.is_grad_enabled()))
    with pytest.raises(Exception) as info:
        kit.with_failing(torch.no_grad(), how, "Model forward pass did not return vf_preds")
    assert seen == [False]
    assert str(info.value).strip("'") == "Model forward pass did not return vf_preds"
    assert torch.is_grad_enabled()


def test_printed_errors_carry_their_traceback_or_none(capsys):
    trace = kit.print_error_of(lambda: kit.with_failing(Recorder(), "python", "no frame"))
    printed = capsys.readouterr().err
    assert "AttributeError: no frame" in printed and "AttributeError: no frame" in trace
    trace = kit.print_error_of(_raise_from_python)
    printed = capsys.readouterr().err
    assert "Traceback (most recent call last)" in printed and "_raise_from_python" in trace
    assert sys.exc_info() == (None, None, None)
