"""Logging facility: one standard-library logger per module name."""
import logging


def get_logger(name):
    return logging.getLogger(name)
