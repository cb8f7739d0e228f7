"""Stand-in of the simulator client package."""
