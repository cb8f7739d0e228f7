"""Event-driven pipeline: training-environment scaling, episode steward, units."""
