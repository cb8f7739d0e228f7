"""Training-server helpers: in-memory registries of training jobs."""
