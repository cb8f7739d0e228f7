"""The agent model of the platform: agents made of skills."""
