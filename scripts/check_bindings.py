#!/usr/bin/env python3
"""Refuses unchecked conversions of Python values in the C++ sources.

nanobind converts an accessor (`obj.attr("a")`, `obj["k"]`) to any typed
wrapper without looking at the value: `nb::list l = obj.attr("a")` and
`nb::list(obj.attr("a"))` read a tuple as a list (the interpreter crashes on
first use), and `nb::str(obj.attr("a"))` hands back the object itself, not
its text. `nb::borrow<T>` / `nb::steal<T>` of a typed wrapper check nothing
either. This script fails on:

  accessor   a typed wrapper made from an accessor: declared, assigned,
             constructed (`nb::T(...)`, `nb::T{...}`) or returned from a
             function that returns a typed wrapper, or an accessor a lambda
             hands to a call                                   (src/, bind/, train/)
  dangling   an accessor returned from a lambda whose base dies with the
             lambda (a temporary or a local): a use after free (src/, bind/, train/)
  borrow     nb::borrow<T> / nb::steal<T> with T other than nb::object or
             nb::handle                                        (src/ only)

A typed borrow is accepted without an entry when a check of the same value
for that kind stands in the same statement or the few lines before it
(`is_dict(x)`, `PyDict_Check(x.ptr())`, `nb::isinstance<nb::dict>(x)`, ...),
and a steal of what a C-API constructor of that kind returned once it is
known not to be NULL (`raise_if_null(PyDict_Copy(d))`, or `v = PyDict_Copy(d);
if (!v) throw ...;` before `nb::steal<nb::dict>(v)`). Other sites that check first are listed in ALLOWED below,
by file and a snippet of the line.

Usage: check_bindings.py [root]    exit status 1 when something is found.
"""
from __future__ import annotations

import collections
import pathlib
import re
import sys

# (path relative to the root, a snippet of the offending line, why it is sound)
ALLOWED: list[tuple[str, str, str]] = [
]

# Wrappers nanobind converts to without a check. nb::object and nb::handle
# take anything, so converting to them is always sound.
TYPED = ("list", "dict", "tuple", "str", "bytes", "bytearray", "int_", "float_", "bool_", "set",
         "frozenset", "sequence", "mapping", "iterable", "iterator", "callable", "module_",
         "type_object", "slice", "capsule", "ellipsis", "weakref", "memoryview", "args", "kwargs")
TYPED_RE = "|".join(TYPED)

# How each kind may be checked just before a borrow of it.
CHECKS = {
    "dict": ("is_dict", "PyDict_Check", "PyDict_CheckExact", "require_dict", "nb::isinstance<nb::dict>"),
    "kwargs": ("is_dict", "PyDict_Check", "PyDict_CheckExact", "nb::isinstance<nb::kwargs>"),
    "list": ("is_list", "PyList_Check", "PyList_CheckExact", "nb::isinstance<nb::list>"),
    "tuple": ("PyTuple_Check", "PyTuple_CheckExact", "nb::isinstance<nb::tuple>"),
    "args": ("PyTuple_Check", "PyTuple_CheckExact", "nb::isinstance<nb::args>"),
    "str": ("is_text", "PyUnicode_Check", "PyUnicode_CheckExact", "require_text", "nb::isinstance<nb::str>"),
    "bytes": ("PyBytes_Check", "PyBytes_CheckExact", "nb::isinstance<nb::bytes>"),
    "module_": ("PyModule_Check", "PyModule_CheckExact", "nb::isinstance<nb::module_>"),
    "int_": ("PyLong_Check", "PyLong_CheckExact", "nb::isinstance<nb::int_>"),
    "float_": ("PyFloat_Check", "PyFloat_CheckExact", "nb::isinstance<nb::float_>"),
    "set": ("PySet_Check", "PyAnySet_Check", "nb::isinstance<nb::set>"),
}
# `exact(x, &PyDict_Type)`-style checks name the C type.
C_TYPES = {"dict": "PyDict_Type", "list": "PyList_Type", "tuple": "PyTuple_Type", "str": "PyUnicode_Type",
           "bytes": "PyBytes_Type", "int_": "PyLong_Type", "float_": "PyFloat_Type"}
# C-API constructors and the kind each returns (NULL on error).
CONSTRUCTORS = {
    "dict": ("PyDict_New", "PyDict_Copy"),
    "list": ("PyList_New", "PySequence_List", "PyDict_Keys", "PyDict_Values", "PyDict_Items", "PyMapping_Keys",
             "PyMapping_Values", "PyMapping_Items", "PyObject_Dir"),
    "tuple": ("PyTuple_New", "PySequence_Tuple", "PyTuple_Pack", "PyList_AsTuple"),
    "str": ("PyObject_Str", "PyObject_Repr", "PyUnicode_FromString", "PyUnicode_FromStringAndSize",
            "PyUnicode_InternFromString", "PyUnicode_FromFormat"),
    "bytes": ("PyBytes_FromStringAndSize", "PyBytes_FromString"),
    "module_": ("PyImport_ImportModule", "PyImport_Import"),
}
LOOKBACK_LINES = 4
SOURCES = ("*.cpp", "*.hpp", "*.h")


Finding = collections.namedtuple("Finding", "path line rule text")


def strip_comments_and_strings(text: str) -> str:
    """The source with comments blanked and string literals emptied (offsets and
    line breaks kept), so brackets and keywords inside them do not count."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + "".join(ch if ch == "\n" else " " for ch in text[i + 2:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            # Keep the literal's quotes and length; blank its content.
            out.append(c + " " * max(0, j - i - 2) + (c if j - i >= 2 else ""))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


PAIRS = {"(": ")", "[": "]", "{": "}"}
CLOSERS = {v: k for k, v in PAIRS.items()}


def _match(code: str, at: int, step: int) -> int:
    opening, closing = (PAIRS, CLOSERS) if step > 0 else (CLOSERS, PAIRS)
    depth = 0
    for i in range(at, len(code) if step > 0 else -1, step):
        if code[i] in opening:
            depth += 1
        elif code[i] in closing:
            depth -= 1
            if depth == 0:
                return i
    return -1


def match_forward(code: str, open_at: int) -> int:
    """Index of the bracket closing the one at open_at, or -1."""
    return _match(code, open_at, 1)


def match_backward(code: str, close_at: int) -> int:
    """Index of the bracket opening the one closed at close_at, or -1."""
    return _match(code, close_at, -1)


def top_level_split(expr: str, sep: str) -> list[str]:
    parts, depth, start = [], 0, 0
    for i, c in enumerate(expr):
        if c in PAIRS:
            depth += 1
        elif c in CLOSERS:
            depth -= 1
        elif c == sep and depth == 0:
            parts.append(expr[start:i])
            start = i + 1
    parts.append(expr[start:])
    return parts


def ends_in_accessor(expr: str) -> bool:
    """Whether the expression's last operation is an attribute or item
    accessor (`x.attr(...)`, `x[...]`), whose value converts unchecked."""
    e = expr.strip()
    if not e or "?" in top_level_split(e, "?")[-1] and len(top_level_split(e, "?")) > 1:
        return False
    if e.endswith(")"):
        open_at = match_backward(e, len(e) - 1)
        if open_at <= 0:
            return False
        before = e[:open_at].rstrip()
        return re.search(r"(\.|->)attr$", before) is not None and re.search(r"\battr$", before) is not None
    if e.endswith("]"):
        open_at = match_backward(e, len(e) - 1)
        if open_at <= 0:
            return False
        before = e[:open_at].rstrip()
        # An item accessor follows an expression; a lambda's capture list does not.
        return bool(before) and (before[-1].isalnum() or before[-1] in "_)]")
    return False


def line_of(code: str, pos: int) -> int:
    return code.count("\n", 0, pos) + 1


def statement_end(code: str, start: int) -> int:
    """End of the expression starting at `start`: the first top-level `;`, `,`
    or closing bracket of an enclosing expression."""
    depth = 0
    for i in range(start, len(code)):
        c = code[i]
        if c in PAIRS:
            depth += 1
        elif c in CLOSERS:
            if depth == 0:
                return i
            depth -= 1
        elif c in ";," and depth == 0:
            return i
    return len(code)


def checked_before(code: str, pos: int, kind: str, arg: str) -> bool:
    """Whether `arg` is checked for `kind` in the statement or the few lines before pos."""
    line_start = pos
    for _ in range(LOOKBACK_LINES + 1):
        line_start = code.rfind("\n", 0, line_start)
        if line_start < 0:
            line_start = 0
            break
    window = code[line_start:pos]
    a = re.escape(arg.strip())
    for fn in CHECKS.get(kind, ()):
        if re.search(re.escape(fn) + r"\s*\(\s*" + a + r"\s*(\.ptr\(\)\s*)?[,)]", window):
            return True
    c_type = C_TYPES.get(kind)
    if c_type and re.search(r"\(\s*" + a + r"\s*(\.ptr\(\)\s*)?,\s*&" + c_type + r"\b", window):
        return True
    return False


def constructed(code: str, pos: int, arg: str, kind: str) -> bool:
    """A steal of what a C-API constructor of that kind returned, checked for
    NULL: `raise_if_null(<constructor>(...))`, or a variable set from the
    constructor and tested (`if (!v) throw ...`) in the lines before."""
    names = "|".join(CONSTRUCTORS.get(kind, ()))
    if not names:
        return False
    if re.fullmatch(r"\s*(?:nb::detail::)?raise_if_null\s*\(\s*(" + names + r")\s*\(.*\)\s*\)\s*", arg, re.S):
        return True
    var = arg.strip()
    if not re.fullmatch(r"\w+", var):
        return False
    window = code[max(0, code.rfind("\n", 0, max(0, pos - 400))):pos]
    v = re.escape(var)
    return (re.search(r"\b" + v + r"\s*=\s*(" + names + r")\s*\(", window) is not None
            and re.search(r"if\s*\(\s*(!\s*" + v + r"|" + v + r"\s*==\s*(nullptr|NULL))\s*\)", window) is not None)


def scan_accessors(code: str, findings: list, rel: str, lines: list[str]) -> None:
    def add(pos: int, rule: str) -> None:
        ln = line_of(code, pos)
        findings.append(Finding(rel, ln, rule, lines[ln - 1].strip()))

    # nb::T name = <accessor>;  nb::T name(<accessor>);  nb::T name{<accessor>};
    for m in re.finditer(r"\bnb::(" + TYPED_RE + r")\s+(\w+)\s*(=(?!=)|\(|\{)", code):
        if m.group(3) == "=":
            end = statement_end(code, m.end())
            rhs = code[m.end():end]
        else:
            close = match_forward(code, m.end() - 1)
            rhs = code[m.end():close] if close > 0 else ""
            if len(top_level_split(rhs, ",")) != 1:
                continue
        if ends_in_accessor(rhs):
            add(m.start(), "accessor")

    # nb::T(<accessor>) and nb::T{<accessor>}: the accessor's conversion wins
    # over the wrapper's own constructor from a handle.
    for m in re.finditer(r"\bnb::(" + TYPED_RE + r")\s*(\(|\{)", code):
        close = match_forward(code, m.end() - 1)
        if close < 0:
            continue
        inner = code[m.end():close]
        if len(top_level_split(inner, ",")) == 1 and ends_in_accessor(inner):
            add(m.start(), "accessor")

    # name = <accessor>; where every declaration of name in the file is typed.
    declared: dict[str, set[str]] = collections.defaultdict(set)
    for m in re.finditer(r"\bnb::(\w+)\s+(\w+)\s*[;=({,)]", code):
        declared[m.group(2)].add(m.group(1))
    for m in re.finditer(r"\bauto\s*&?\s+(\w+)\s*=|\b(?:nb::)?(?:handle|object)\s+(\w+)", code):
        declared[m.group(1) or m.group(2)].add("object")
    typed_names = {n for n, kinds in declared.items() if kinds and kinds <= set(TYPED)}
    if typed_names:
        names = "|".join(sorted(map(re.escape, typed_names)))
        for m in re.finditer(r"(?<![\w.>:])(" + names + r")\s*=(?!=)", code):
            # Skip the declarations themselves.
            if re.search(r"nb::\w+\s*$", code[max(0, m.start() - 40):m.start()]):
                continue
            end = statement_end(code, m.end())
            if ends_in_accessor(code[m.end():end]):
                add(m.start(), "accessor")

    # return <accessor>; inside a function or lambda that returns a typed wrapper.
    for m in re.finditer(r"(?:\bnb::(" + TYPED_RE + r")\s+[\w:~]+\s*\(|->\s*nb::(" + TYPED_RE + r")\s*\{)", code):
        if m.group(1):
            close = match_forward(code, m.end() - 1)
            if close < 0:
                continue
            body_at = re.match(r"[^;{]*\{", code[close + 1:])
            if not body_at:
                continue
            open_at = close + body_at.end()
        else:
            open_at = m.end() - 1
        body_end = match_forward(code, open_at)
        if body_end < 0:
            continue
        body = code[open_at + 1:body_end]
        for r in re.finditer(r"\breturn\b", body):
            at = open_at + 1 + r.end()
            # A nested lambda's returns are its own.
            nested = body[:r.start()]
            if nested.count("[") and re.search(r"\]\s*\([^)]*\)\s*(->\s*[\w:<>]+\s*)?\{[^}]*$", nested):
                continue
            end = statement_end(code, at)
            if ends_in_accessor(code[at:end]):
                add(at, "accessor")


# Calls that take a lambda as a binding: nanobind converts what it returns
# to a Python object through its caster, which is sound for an accessor.
BINDING_CALLS = re.compile(r"(?:^|\W)(def\w*|class_function|static_function|property_\w*)\s*$")


def lambda_returns(code: str, findings: list, rel: str, lines: list[str]) -> None:
    """A lambda without a return type that returns a bare accessor returns the
    accessor itself, evaluated only later:
      dangling  its base dies when the lambda returns (a temporary, as in
                `self.attr("a").attr("b")` or `f().attr("b")`, or a local), so
                the later lookup reads freed memory
      accessor  handed to a call (guarded(...), a template), the accessor
                converts unchecked to whatever wrapper the callee makes of it
                (`nb::list items(query())`)
    A binding (`.def(...)`) converts a returned accessor through nanobind's
    caster, which is sound when its base outlives the lambda."""
    for m in re.finditer(r"\[[^\[\]{};]*\]\s*(\([^()]*(?:\([^()]*\)[^()]*)*\))?\s*(mutable\s*)?(->[^{;]*)?\{", code):
        before = code[:m.start()].rstrip()
        if before and (before[-1].isalnum() or before[-1] in "_)]"):
            continue  # a subscript, not a lambda
        if m.group(3):
            continue  # an explicit return type converts in the lambda itself
        open_at = m.end() - 1
        close = match_forward(code, open_at)
        if close < 0:
            continue
        # The call the lambda is an argument of.
        depth, i = 0, m.start() - 1
        while i >= 0:
            c = code[i]
            if c in CLOSERS:
                depth += 1
            elif c in PAIRS:
                if depth == 0:
                    break
                depth -= 1
            i -= 1
        # A lambda kept in a variable is read where it is used.
        handed = i >= 0 and code[i] == "(" and not BINDING_CALLS.search(code[max(0, i - 60):i])
        body = code[open_at + 1:close]
        # Returns of lambdas nested in this one belong to them.
        skip = []
        for n in re.finditer(r"\]\s*(\([^()]*\))?\s*(mutable\s*)?(->[^{;]*)?\{", body):
            end = match_forward(body, n.end() - 1)
            if end > 0:
                skip.append((n.end(), end))
        for r in re.finditer(r"\breturn\b", body):
            if any(a <= r.start() < b for a, b in skip):
                continue
            at = open_at + 1 + r.end()
            end = statement_end(code, at)
            value = code[at:end]
            if not ends_in_accessor(value):
                continue
            base = accessor_base(value)
            local = re.search(r"\b(?:nb::\w+|auto|const\s+auto\s*&?)\s+" + re.escape(base) + r"\b", body)
            rule = ("dangling" if not re.fullmatch(r"\w+", base) or local else
                    "accessor" if handed else None)
            if rule:
                ln = line_of(code, at)
                findings.append(Finding(rel, ln, rule, lines[ln - 1].strip()))


def accessor_base(expr: str) -> str:
    """The object an accessor expression (`base.attr(...)`, `base[...]`) reads from."""
    e = expr.strip()
    open_at = match_backward(e, len(e) - 1)
    before = e[:open_at].rstrip()
    if e.endswith(")"):
        before = re.sub(r"(\.|->)\s*attr$", "", before)
    return before.strip()


def scan_borrows(code: str, findings: list, rel: str, lines: list[str]) -> None:
    for m in re.finditer(r"\bnb::(borrow|steal)\s*<\s*(?:nb::|nanobind::)?(\w+)\s*>\s*\(", code):
        kind = m.group(2)
        if kind in ("object", "handle"):
            continue
        close = match_forward(code, m.end() - 1)
        arg = code[m.end():close] if close > 0 else ""
        if m.group(1) == "borrow" and checked_before(code, m.start(), kind, arg):
            continue
        if m.group(1) == "steal" and constructed(code, m.start(), arg, kind):
            continue
        ln = line_of(code, m.start())
        findings.append(Finding(rel, ln, m.group(1), lines[ln - 1].strip()))


def allowed(f: Finding) -> bool:
    return any(f.path == path and snippet in f.text for path, snippet, _ in ALLOWED)


def scan(root: pathlib.Path) -> list[Finding]:
    findings: list[Finding] = []
    for area, rules in (("src", (scan_accessors, lambda_returns, scan_borrows)), ("bind", (scan_accessors, lambda_returns)),
                        ("train", (scan_accessors, lambda_returns))):
        base = root / area
        files = sorted({p for pattern in SOURCES for p in base.rglob(pattern)})
        for path in files:
            text = path.read_text(encoding="utf-8", errors="replace")
            code = strip_comments_and_strings(text)
            rel = path.relative_to(root).as_posix()
            lines = text.splitlines()
            for rule in rules:
                rule(code, findings, rel, lines)
    unique = {(f.path, f.line, f.rule): f for f in findings}
    return sorted((f for f in unique.values() if not allowed(f)), key=lambda f: (f.path, f.line))


def main(argv: list[str]) -> int:
    root = pathlib.Path(argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    findings = scan(root)
    for f in findings:
        print(f"{f.path}:{f.line}: [{f.rule}] {f.text}")
    per_file = collections.Counter(f.path for f in findings)
    if findings:
        print(f"\ncheck_bindings: {len(findings)} unchecked conversion(s) in {len(per_file)} file(s):")
        for path, count in sorted(per_file.items()):
            print(f"  {count:3d}  {path}")
        print("Convert outside values with the toolkit's checked conversions (vexor/bind/convert.hpp);"
              " borrow a typed wrapper only right after a check of its kind.")
        return 1
    print("check_bindings: no unchecked conversions")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
