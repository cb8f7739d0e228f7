"""Stand-in of the agent package's networking: simulator clients and their configuration."""
