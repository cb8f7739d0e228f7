"""Configuration records of the platform's networking."""
