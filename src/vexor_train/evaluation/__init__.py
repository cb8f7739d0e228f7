"""Evaluation of trained agents: recording and benchmarking."""
