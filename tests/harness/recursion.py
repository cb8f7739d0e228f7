"""Values that nest without end: a container holding itself, and chains
deeper than any recursion limit, for the walks that must refuse them with
RecursionError rather than crash."""


def self_list():
    """A list that holds itself."""
    a = []
    a.append(a)
    return a


def self_dict():
    """A dict that holds itself under "x"."""
    d = {}
    d["x"] = d
    return d


def chain(kind, levels=100_000, leaf=1.0):
    """`leaf` wrapped `levels` times in `kind` (a dict-like kind under "k")."""
    v = leaf
    for _ in range(levels):
        if issubclass(kind, dict):
            v = kind(k=v)
        else:
            v = kind([v])
    return v
