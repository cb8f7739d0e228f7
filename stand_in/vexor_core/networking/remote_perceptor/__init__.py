"""Perceptors served by their own process."""
