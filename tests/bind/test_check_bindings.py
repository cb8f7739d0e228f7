"""The conversion check run before the tests: what it refuses and what it lets pass."""
import importlib.util
import pathlib
import subprocess
import sys
import textwrap

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_bindings.py"
spec = importlib.util.spec_from_file_location("check_bindings", SCRIPT)
check_bindings = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_bindings)


def _findings(tmp_path, source, area="src"):
    path = tmp_path / area / "vexor_train" / "mod.cpp"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(source))
    return [(f.line, f.rule) for f in check_bindings.scan(tmp_path)]


@pytest.mark.parametrize("source, expected", [
    # Accessors converted to typed wrappers.
    ('nb::list ids = self.attr("_ids");', [(1, "accessor")]),
    ('nb::dict d = config["env"];', [(1, "accessor")]),
    ('nb::list ids = nb::list(self.attr("_ids"));', [(1, "accessor")]),
    ('log("%s", nb::str(self.attr("space")));', [(1, "accessor")]),
    ('for (nb::handle t : nb::list(self.attr("topics")))\n  use(t);', [(1, "accessor")]),
    ('nb::tuple t{obj.attr("pair")};', [(1, "accessor")]),
    ('nb::list items(\n    agent.attr("graph")\n        .attr("nodes"));', [(1, "accessor")]),
    ('nb::list series;\nseries = self.attr("means");', [(2, "accessor")]),
    ('nb::list nodes_of(nb::handle a) {\n  return a.attr("nodes");\n}', [(2, "accessor")]),
    ('nb::list l(first([&] { return agent.attr("nodes"); }));', [(1, "accessor")]),
    # An accessor that outlives its base: the later lookup reads freed memory.
    ('cls.def("get_id", [](nb::handle self) { return self.attr("_handle").attr("_id"); });', [(1, "dangling")]),
    ('cls.def("f", [](nb::handle self) { return self.attr("make")()["k"]; });', [(1, "dangling")]),
    ('auto v = guarded([&] { return agent.attr("graph").attr("nodes"); }, fail);', [(1, "dangling")]),
    ('auto f = [&] {\n  nb::object local = make();\n  return local.attr("x");\n};', [(3, "dangling")]),
    # Typed borrow and steal without a check.
    ('nb::dict d = nb::borrow<nb::dict>(self.attr("episodes"));', [(1, "borrow")]),
    ('auto t = nb::steal<nb::tuple>(PySequence_Tuple(v.ptr()));', [(1, "steal")]),
    ('if (is_list(v)) return;\nnb::dict d = nb::borrow<nb::dict>(v);', [(2, "borrow")]),  # checks another kind
    ('if (is_dict(w)) {\n  nb::dict d = nb::borrow<nb::dict>(v);\n}', [(2, "borrow")]),  # checks another value
    ('PyObject* c = PyDict_Copy(d.ptr());\nreturn nb::steal<nb::dict>(c);', [(2, "steal")]),  # NULL not checked
    ('PyObject* c = PySequence_List(v.ptr());\nif (!c) throw nb::python_error();\nreturn nb::steal<nb::dict>(c);',
     [(3, "steal")]),  # a list is no dict
])
def test_refused(tmp_path, source, expected):
    assert _findings(tmp_path, source) == expected


@pytest.mark.parametrize("source", [
    # Conversions that check, or that make a new value from a handle.
    'nb::list ids = as_list(self.attr("_ids"));',
    'nb::str text = as_str(self.attr("space"));',
    'nb::str name = nb::str(self.attr("name")());',  # a call's result: str(x)
    'nb::list keys = nb::list(mapping);',  # list(x) of a handle
    'nb::str s = nb::str((text(x) + "-a").c_str());',
    'nb::object v = self.attr("x");',
    'nb::dict d = checked<nb::dict>(v, "config");',
    'nb::list l = nb::cast<nb::list>(self.attr("x"));',
    # A typed borrow right after a check of its kind.
    'if (!is_dict(v)) return;\nnb::dict d = nb::borrow<nb::dict>(v);',
    'if (PyTuple_Check(key.ptr())) {\n  nb::tuple k = nb::borrow<nb::tuple>(key);\n}',
    'if (is_dict(a) && is_dict(b)) {\n  auto x = nb::borrow<nb::dict>(a), y = nb::borrow<nb::dict>(b);\n}',
    'if (exact(m, &PyDict_Type)) return nb::borrow<nb::dict>(m);',
    'if (nb::isinstance<nb::list>(v)) nb::borrow<nb::list>(v).append(1);',
    'return nb::steal<nb::list>(nb::detail::raise_if_null(PySequence_List(v.ptr())));',
    'PyObject* c = PyDict_Copy(d.ptr());\nif (!c) throw nb::python_error();\nreturn nb::steal<nb::dict>(c);',
    'nb::object o = nb::borrow<nb::object>(h);\nnb::handle k = nb::borrow<nb::handle>(h);',
    # Bindings convert what a lambda returns through nanobind's caster.
    'cls.def("get_skill", [](nb::handle self) { return self.attr("skill"); });',
    # A return type converts before the temporaries die.
    'cls.def("get_id", [](nb::handle self) -> nb::object { return self.attr("_handle").attr("_id"); });',
    'cls.def("get_id", [](nb::handle self) { return nb::object(self.attr("_handle").attr("_id")); });',
    # Text in comments and strings does not count.
    '// nb::list ids = self.attr("_ids");\nconst char* doc = "nb::borrow<nb::dict>(x)";',
])
def test_accepted(tmp_path, source):
    assert _findings(tmp_path, source) == []


def test_borrow_rule_is_for_modules_only(tmp_path):
    # The toolkit itself implements the checked conversions with typed borrows.
    assert _findings(tmp_path, "nb::dict d = nb::borrow<nb::dict>(v);", area="bind") == []
    assert _findings(tmp_path, 'nb::list l = self.attr("x");', area="bind") == [(1, "accessor")]


def test_allow_list_matches_file_and_snippet(tmp_path, monkeypatch):
    source = "nb::dict d = nb::borrow<nb::dict>(made);"
    monkeypatch.setattr(check_bindings, "ALLOWED", [("src/vexor_train/other.cpp", "borrow<nb::dict>(made)", "")])
    assert _findings(tmp_path, source) == [(1, "borrow")]
    monkeypatch.setattr(check_bindings, "ALLOWED", [("src/vexor_train/mod.cpp", "borrow<nb::dict>(made)", "")])
    assert _findings(tmp_path, source) == []


def test_command_reports_file_line_and_fails(tmp_path):
    _findings(tmp_path, 'int a;\nnb::list ids = self.attr("_ids");')
    done = subprocess.run([sys.executable, str(SCRIPT), str(tmp_path)], capture_output=True, text=True)
    assert done.returncode == 1
    assert 'src/vexor_train/mod.cpp:2: [accessor] nb::list ids = self.attr("_ids");' in done.stdout
    assert "1 unchecked conversion(s) in 1 file(s)" in done.stdout
    (tmp_path / "src" / "vexor_train" / "mod.cpp").write_text('nb::list ids = as_list(self.attr("_ids"));')
    done = subprocess.run([sys.executable, str(SCRIPT), str(tmp_path)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout
