"""Stream-driven perceptor serving."""
