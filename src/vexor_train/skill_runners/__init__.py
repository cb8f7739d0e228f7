"""Skill runners."""
