"""Simulated devices speaking the device link protocol (standard library only)."""
