"""Checked conversions of outside values, and imports that refuse what Python refuses."""
import decimal
import fractions
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _vexor_bindkit_test as kit


class Text:
    def __str__(self):
        return "text form"


class BadStr:
    def __str__(self):
        raise LookupError("no text")


def _gen():
    yield 1
    yield 2


# ------------------------------------------------------- list(), tuple() ----

@pytest.mark.parametrize("make", [
    lambda: [1, 2],
    lambda: (1, 2),
    lambda: iter([1, 2]),
    _gen,
    lambda: {1: "a", 2: "b"},
    lambda: range(1, 3),
], ids=["list", "tuple", "iterator", "generator", "dict", "range"])
def test_as_list_and_as_tuple_take_any_iterable(make):
    out = kit.as_list(make())
    assert type(out) is list and out == [1, 2]
    out = kit.as_tuple(make())
    assert type(out) is tuple and out == (1, 2)


def test_as_list_copies_a_list():
    items = [1, 2]
    out = kit.as_list(items)
    assert out == items and out is not items


@pytest.mark.parametrize("value, message", [
    (5, "'int' object is not iterable"),
    (None, "'NoneType' object is not iterable"),
])
def test_as_list_of_a_non_iterable_is_pythons_type_error(value, message):
    for convert in (kit.as_list, kit.as_tuple):
        with pytest.raises(TypeError, match=message):
            convert(value)


def test_as_list_propagates_errors_of_the_iteration():
    class Broken:
        def __iter__(self):
            raise ValueError("iteration failed")

    with pytest.raises(ValueError, match="iteration failed"):
        kit.as_list(Broken())


# --------------------------------------------------------------- str() ----

@pytest.mark.parametrize("value, expected", [
    (Text(), "text form"),
    (type("Name", (str,), {})("sub"), "sub"),
    (3.5, "3.5"),
    (None, "None"),
])
def test_as_str_is_the_text_form(value, expected):
    out = kit.as_str(value)
    assert type(out) is str and out == expected


def test_as_str_propagates_errors_of_str():
    with pytest.raises(LookupError, match="no text"):
        kit.as_str(BadStr())


# ------------------------------------------------------ kind checks ----

class DictSub(dict):
    pass


class StrSub(str):
    pass


@pytest.mark.parametrize("value, kinds", [
    ({}, (True, False, False, False)),
    (DictSub(), (True, False, False, False)),
    ([], (False, True, False, True)),
    ((), (False, False, False, True)),
    ("s", (False, False, True, False)),
    (StrSub("s"), (False, False, True, False)),
    (None, (False, False, False, False)),
])
def test_kind_checks(value, kinds):
    # (is_dict, is_list, is_text, is_seq)
    assert kit.kinds_of(value) == kinds


def test_checked_dict_and_text_admit_subclasses_and_name_the_argument():
    d = DictSub(a=1)
    assert kit.checked_dict(d) is d
    s = StrSub("x")
    assert kit.checked_text(s) is s
    with pytest.raises(TypeError) as info:
        kit.checked_dict([("a", 1)])
    assert str(info.value) == "config must be dict, not list"
    with pytest.raises(TypeError) as info:
        kit.checked_text(b"x")
    assert str(info.value) == "name must be str, not bytes"


@pytest.mark.parametrize("value, kind, expected", [
    ([1, 2], "list", 2),
    ({"a": 1}, "dict", 1),
    (DictSub(a=1, b=2), "dict", 2),
    ((1, 2, 3), "tuple", 3),
    ("abc", "str", "abc"),
    (b"ab", "bytes", 2),
])
def test_checked_admits_its_kind(value, kind, expected):
    assert kit.checked_as(value, kind) == expected


@pytest.mark.parametrize("value, kind, message", [
    ((1, 2), "list", "items must be list, not tuple"),
    (iter([1]), "list", "items must be list, not list_iterator"),
    ([("a", 1)], "dict", "items must be dict, not list"),
    ([1], "tuple", "items must be tuple, not list"),
    (Text(), "str", "items must be str, not Text"),
    (None, "bytes", "items must be bytes, not NoneType"),
])
def test_checked_refuses_the_wrong_kind(value, kind, message):
    with pytest.raises(TypeError) as info:
        kit.checked_as(value, kind)
    assert str(info.value) == message


# -------------------------------------------------------------- getattr ----

class Props:
    present = 1

    @property
    def broken(self):
        raise KeyError("inside the property")

    @property
    def missing_inside(self):
        raise AttributeError("missing_inside")


def test_attr_or_is_getattr_with_a_default():
    fallback = object()
    obj = Props()
    assert kit.attr_or(obj, "present", fallback) == 1
    assert kit.attr_or(obj, "absent", fallback) is fallback
    assert kit.attr_or(obj, "missing_inside", fallback) is fallback  # as getattr(obj, name, fallback)
    assert kit.attr_or_none(obj, "absent") is None
    assert kit.attr_if_present(obj, "present") == (True, 1)
    assert kit.attr_if_present(obj, "absent") == (False, None)


def test_attr_or_propagates_errors_other_than_attribute_error():
    for read in (lambda o: kit.attr_or(o, "broken", None), lambda o: kit.attr_or_none(o, "broken"),
                 lambda o: kit.attr_if_present(o, "broken")):
        with pytest.raises(KeyError, match="inside the property"):
            read(Props())


# ---------------------------------------------------------- real numbers ----

@pytest.mark.parametrize("value, with_bools, without_bools", [
    (3, True, True),
    (2.5, True, True),
    (True, True, False),
    (False, True, False),
    (fractions.Fraction(1, 3), True, True),
    (decimal.Decimal("1.5"), False, False),  # Decimal is not registered as numbers.Real
    (np.float32(1.5), True, True),
    (np.int64(4), True, True),
    (np.bool_(True), True, False),
    (1 + 2j, False, False),
    ("1", False, False),
    (None, False, False),
])
def test_is_real(value, with_bools, without_bools):
    assert kit.is_real(value, True) is with_bools
    assert kit.is_real(value, False) is without_bools


@pytest.mark.parametrize("value, as_float, as_int", [
    (3, 3.0, 3),
    (2.9, 2.9, 2),
    (-2.9, -2.9, -2),
    (fractions.Fraction(7, 2), 3.5, 3),
    (np.float32(1.5), 1.5, 1),
    (True, 1.0, 1),
])
def test_real_and_int_values_are_float_and_int_of_the_value(value, as_float, as_int):
    f, i = kit.real_value(value), kit.int_value(value)
    assert type(f) is float and f == as_float
    assert type(i) is int and i == as_int


@pytest.mark.parametrize("value, bools, message", [
    ("1", True, "rate must be a number, not str"),
    (None, True, "rate must be a number, not NoneType"),
    (True, False, "rate must be a number, not bool"),
    (decimal.Decimal(1), True, "rate must be a number, not Decimal"),
])
def test_real_value_refuses_what_is_no_real_number(value, bools, message):
    with pytest.raises(TypeError) as info:
        kit.real_value(value, bools)
    assert str(info.value) == message
    with pytest.raises(TypeError) as info:
        kit.int_value(value, bools)
    assert str(info.value) == message.replace("rate", "count").replace("a number", "int")


# --------------------------------------------------------------- import ----

@pytest.fixture
def blocked_module(monkeypatch):
    monkeypatch.setitem(sys.modules, "vexor_blocked_probe", None)
    return "vexor_blocked_probe"


def test_import_of_a_blocked_module_is_pythons_import_error(blocked_module):
    with pytest.raises(ModuleNotFoundError) as expected:
        __import__(blocked_module)
    for load in (lambda: kit.import_module(blocked_module), lambda: kit.late_attr(blocked_module, "x"),
                 lambda: kit.late_once(blocked_module, "x")):
        with pytest.raises(ModuleNotFoundError) as info:
            load()
        assert str(info.value) == str(expected.value)


def test_a_kept_late_name_follows_every_change_of_the_module():
    import types

    probe = sys.modules.setdefault("vexor_late_probe", types.ModuleType("vexor_late_probe"))
    first, second = object(), object()
    probe.value = first
    assert kit.late_probe_value() is first
    assert kit.late_probe_value() is first
    probe.value = second
    assert kit.late_probe_value() is second
    probe.other = 1  # another name changes: the value read stays right
    assert kit.late_probe_value() is second
    vars(probe)["value"] = first
    assert kit.late_probe_value() is first
    del probe.value
    with pytest.raises(ImportError, match="cannot import name 'value' from 'vexor_late_probe'"):
        kit.late_probe_value()
    probe.value = second
    assert kit.late_probe_value() is second


@pytest.fixture
def package_dir(tmp_path):
    """A package `vexor_probe_pkg` with submodules that no one has imported yet."""
    pkg = tmp_path / "vexor_probe_pkg"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("value = 1\n")
    (pkg / "sub.py").write_text("marker = 'sub loaded'\n")
    (pkg / "broken.py").write_text("import vexor_no_such_dependency\n")
    (pkg / "failing.py").write_text("raise RuntimeError('submodule failed')\n")
    return tmp_path


def _run_fresh(package_dir, body):
    """Runs `body` in a new interpreter where the probe package is importable."""
    code = textwrap.dedent("""
        import sys
        import _vexor_bindkit_test as kit
        sys.path.insert(0, {path!r})
    """).format(path=str(package_dir)) + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("late", ["late_attr", "late_once"])
def test_late_imports_a_submodule_as_from_import_does(package_dir, late):
    _run_fresh(package_dir, f"""
        late = kit.{late}
        assert "vexor_probe_pkg.sub" not in sys.modules
        sub = late("vexor_probe_pkg", "sub")
        assert sub.marker == "sub loaded"
        assert sub is sys.modules["vexor_probe_pkg.sub"]
        assert late("vexor_probe_pkg", "value") == 1
    """)


@pytest.mark.parametrize("late", ["late_attr", "late_once"])
def test_late_of_a_missing_name_is_pythons_import_error(package_dir, late):
    _run_fresh(package_dir, f"""
        late = kit.{late}

        def error_of(fn):
            try:
                fn()
            except BaseException as e:
                return type(e), str(e)
            raise AssertionError("no error")

        def from_import(name):
            exec(f"from vexor_probe_pkg import {{name}}", {{}})

        # A name that is neither an attribute nor a submodule.
        got = error_of(lambda: late("vexor_probe_pkg", "nope"))
        assert got == error_of(lambda: from_import("nope")), got
        assert got[0] is ImportError and got[1].startswith("cannot import name 'nope' from 'vexor_probe_pkg' ("), got
        # A plain module has no submodules: the same message.
        got = error_of(lambda: late("json", "nope"))
        assert got == error_of(lambda: exec("from json import nope", {{}})), got
        # A submodule whose own import fails reports that failure, not a missing name.
        got = error_of(lambda: late("vexor_probe_pkg", "broken"))
        assert got[0] is ModuleNotFoundError and "vexor_no_such_dependency" in got[1], got
        got = error_of(lambda: late("vexor_probe_pkg", "failing"))
        assert got == (RuntimeError, "submodule failed"), got
    """)


# -------------------------------------------------------------- digests ----

@pytest.mark.parametrize("algorithm", ["md5", "sha256"])
@pytest.mark.parametrize("size, piece", [(0, 0), (3, 0), (64, 0), (100_003, 0), (100_003, 4096), (130, 7)])
def test_digests_are_hashlibs(algorithm, size, piece):
    import hashlib

    data = np.random.default_rng(size).integers(0, 256, size, dtype=np.uint8).tobytes()
    assert kit.hex_digest(algorithm, data, piece) == hashlib.new(algorithm, data).hexdigest()


def test_digest_of_an_unknown_algorithm_is_an_import_error():
    with pytest.raises(ImportError, match="cannot import name 'nope'"):
        kit.hex_digest("nope", b"")
