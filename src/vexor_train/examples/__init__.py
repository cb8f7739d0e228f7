"""Demonstration classes that exercise calls through Ray actors."""
