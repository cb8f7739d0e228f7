"""Stream-driven skill serving."""
