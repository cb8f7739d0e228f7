"""Remote teachers (skills served by another process)."""
