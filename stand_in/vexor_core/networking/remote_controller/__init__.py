"""Remote controllers (controllers served by another process)."""
