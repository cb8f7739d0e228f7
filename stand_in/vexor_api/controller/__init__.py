"""Controller of the training cluster."""
