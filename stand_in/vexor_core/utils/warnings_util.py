"""Silences the warnings of third-party libraries that every training
process would otherwise print (applied once per process)."""
import warnings

applied = 0


def apply():
    global applied
    warnings.filterwarnings("ignore", category=DeprecationWarning, module=r"ray\..*")
    warnings.filterwarnings("ignore", category=UserWarning, module=r"gymnasium\..*")
    applied += 1
