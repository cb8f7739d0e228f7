"""The training library of the vexor agent platform: PPO for skills, export, and the tools around training."""
