"""Space, export, digest and validation utilities."""
