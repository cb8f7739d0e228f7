"""Worker node programs of the event-driven pipeline (console commands
vexor-skill-node and vexor-perceptor-node)."""
