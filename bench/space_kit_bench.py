"""space_kit against the obvious NumPy implementation of the same functions.

Realistic nested observations and action masks (a dictionary of five arrays,
one of them a nested dictionary) at batch sizes 1, 64 and 4096. For each
function: microseconds per call (best of several repeats, median-free) of the
NumPy version and of space_kit, and the speed-up ratio NumPy / space_kit.

    .venv/bin/python bench/space_kit_bench.py [--quick]
"""
import argparse
import timeit

import numpy as np
import torch

from vexor_train.utils import space_kit as sk

torch.set_num_threads(1)


# --------------------------------------------------- the obvious versions ---

def np_flatten_numpy(obj):
    pieces = []

    def walk(o):
        if isinstance(o, dict):
            for v in o.values():
                walk(v)
        elif isinstance(o, (list, tuple)):
            for v in o:
                walk(v)
        else:
            pieces.append(np.ravel(o))

    walk(obj)
    return np.concatenate(pieces)


def np_flatten_batch(obj):
    pieces = []

    def walk(o):
        if isinstance(o, dict):
            for v in o.values():
                walk(v)
        elif isinstance(o, (list, tuple)):
            for v in o:
                walk(v)
        else:
            pieces.append(o.reshape(o.shape[0], -1))

    walk(obj)
    return torch.from_numpy(np.concatenate(pieces, axis=1))


def torch_flatten_batch(obj):
    """The same function written step by step with the tensor library."""
    if isinstance(obj, np.ndarray):
        return torch.flatten(torch.from_numpy(obj), start_dim=1)
    if isinstance(obj, torch.Tensor):
        return torch.flatten(obj, start_dim=1)
    if isinstance(obj, dict):
        return torch.cat([torch_flatten_batch(obj[k]) for k in obj.keys()], dim=1)
    return torch.cat([torch_flatten_batch(v) for v in obj], dim=1)


def torch_apply_mask(logits, mask):
    """The same function written step by step with the tensor library."""
    if isinstance(mask, dict):
        return {k: torch_apply_mask(logits[k], mask[k]) for k in mask}
    return logits + torch.clamp(torch.log(mask), min=float("-inf"))


def np_apply_mask(logits, mask):
    if isinstance(mask, dict):
        return {k: np_apply_mask(logits[k], mask[k]) for k in mask}
    if isinstance(mask, (list, tuple)):
        return type(mask)(np_apply_mask(a, b) for a, b in zip(logits, mask))
    with np.errstate(divide="ignore"):
        return logits + np.log(mask.astype(np.float32))


# --------------------------------------------------------------- inputs ---

def observation(batch, rng):
    f = np.float32
    return {
        "position": rng.normal(size=(batch, 3)).astype(f),
        "velocity": rng.normal(size=(batch, 3)).astype(f),
        "lidar": rng.normal(size=(batch, 32)).astype(f),
        "target": {"relative": rng.normal(size=(batch, 2)).astype(f), "distance": rng.random((batch, 1)).astype(f)},
        "flags": (rng.random((batch, 4)) > 0.5).astype(f),
    }


def logits_and_mask(batch, rng):
    widths = {"move": 5, "turn": 3, "tool": {"pick": 4, "drop": 2}, "fire": 2}

    def build(w, make):
        return {k: build(v, make) if isinstance(v, dict) else make(v) for k, v in w.items()}

    logits = build(widths, lambda n: rng.normal(size=(batch, n)).astype(np.float32))
    mask = build(widths, lambda n: (rng.random((batch, n)) > 0.3).astype(np.int8))
    return logits, mask


def per_call_us(fn, number, repeat):
    fn()  # warm up
    times = timeit.repeat(fn, number=number, repeat=repeat)
    return min(times) / number * 1e6


def check_same(a, b):
    if isinstance(a, dict):
        for k in a:
            check_same(a[k], b[k])
        return
    a = a.numpy() if isinstance(a, torch.Tensor) else a
    b = b.numpy() if isinstance(b, torch.Tensor) else b
    assert a.dtype == b.dtype and np.array_equal(a, b), "results differ"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    args = parser.parse_args()
    repeat = 3 if args.quick else 7
    rng = np.random.default_rng(0)

    rows = []
    for batch in (1, 64, 4096):
        number = {1: 20000, 64: 5000, 4096: 200}[batch] // (5 if args.quick else 1)
        obs = observation(batch, rng)
        obs_t = {k: (torch.from_numpy(v) if not isinstance(v, dict) else {kk: torch.from_numpy(vv) for kk, vv in v.items()})
                 for k, v in obs.items()}
        logits, mask = logits_and_mask(batch, rng)
        to_t = lambda d: {k: to_t(v) if isinstance(v, dict) else torch.from_numpy(v) for k, v in d.items()}
        logits_t, mask_t = to_t(logits), to_t(mask)

        check_same(sk.flatten_object_numpy(obs), np_flatten_numpy(obs))
        check_same(sk.flatten_object_batch(obs), np_flatten_batch(obs))
        check_same(sk.apply_mask(logits, mask), np_apply_mask(logits, mask))
        check_same(sk.apply_mask(logits_t, mask_t), torch_apply_mask(logits_t, mask_t))

        cases = [
            ("flatten_object_numpy", lambda: np_flatten_numpy(obs), lambda: sk.flatten_object_numpy(obs)),
            ("flatten_object_batch", lambda: np_flatten_batch(obs), lambda: sk.flatten_object_batch(obs)),
            ("flatten_object_batch (tensor leaves; ref: torch.flatten/cat)",
             lambda: torch_flatten_batch(obs_t), lambda: sk.flatten_object_batch(obs_t)),
            ("apply_mask", lambda: np_apply_mask(logits, mask), lambda: sk.apply_mask(logits, mask)),
            ("apply_mask (tensor leaves; ref: torch.log/clamp/add)",
             lambda: torch_apply_mask(logits_t, mask_t), lambda: sk.apply_mask(logits_t, mask_t)),
        ]
        for name, ref, ours in cases:
            t_ref = per_call_us(ref, number, repeat)
            t_ours = per_call_us(ours, number, repeat)
            rows.append((name, batch, t_ref, t_ours, t_ref / t_ours))

    print(f"{'function':<62} {'batch':>5} {'reference us':>13} {'space_kit us':>13} {'ratio':>7}")
    for name, batch, t_ref, t_ours, ratio in rows:
        print(f"{name:<62} {batch:>5} {t_ref:>13.2f} {t_ours:>13.2f} {ratio:>6.2f}x")


if __name__ == "__main__":
    main()
