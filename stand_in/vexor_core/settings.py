"""Platform settings read by name."""

VEXOR_HISTORIAN_MONIKER = "vexor-historian"
VEXOR_HISTORIAN_TOPIC = "vexor.telemetry"
