"""Metrics store of the platform."""
