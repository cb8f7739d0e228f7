"""Process-wide singletons of the platform, one module each."""
