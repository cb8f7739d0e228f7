"""Import every extension module of vexor_train and report what loaded."""
import importlib
import pathlib
import sys

root = pathlib.Path(__file__).resolve().parent.parent / "src"
names = []
for path in sorted(root.rglob("*.cpp")):
    rel = path.relative_to(root).with_suffix("")
    # a folder without __init__.py is one module made of several sources
    parts = list(rel.parts)
    while len(parts) > 2 and not (root.joinpath(*parts[:-1]) / "__init__.py").exists():
        parts = parts[:-1]
    name = ".".join(parts)
    if name not in names:
        names.append(name)

failed = 0
for name in names:
    try:
        importlib.import_module(name)
        print(f"ok      {name}")
    except Exception as exc:  # report every module, then fail
        failed += 1
        print(f"FAILED  {name}: {type(exc).__name__}: {exc}")
print(f"{len(names) - failed} of {len(names)} modules imported")
sys.exit(1 if failed else 0)
