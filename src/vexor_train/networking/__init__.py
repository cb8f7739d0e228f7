"""Networking: the episode ledger and the legacy episode steward."""
