"""Kinds of training target a trainer configuration names.

``local``: a simulator reached at an address (the framework pipeline);
``v2``: the event-driven pipeline of worker nodes over streams.
"""
from enum import Enum


class TrainerTargetEnum(str, Enum):
    LOCAL = "local"
    V2 = "v2"
