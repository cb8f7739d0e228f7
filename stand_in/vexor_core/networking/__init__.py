"""Stand-in of the agent package's networking: simulator clients, remote
teachers and controllers, stream event processors and their configuration."""
