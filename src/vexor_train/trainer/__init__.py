"""Tutors, the PPO algorithm and its set-up, and the training callbacks."""
