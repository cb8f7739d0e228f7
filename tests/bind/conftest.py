"""The toolkit's tests import its test-only modules from the build tree."""
import importlib.util
import pathlib

_spec = importlib.util.spec_from_file_location(
    "vexor_test_build_tree", pathlib.Path(__file__).resolve().parents[1] / "ext" / "build_tree.py")
build_tree = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(build_tree)
build_tree.put_on_path()
