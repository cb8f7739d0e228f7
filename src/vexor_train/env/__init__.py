"""Training environments of the framework pipeline."""
