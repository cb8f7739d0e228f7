"""Configuration records of the platform."""
