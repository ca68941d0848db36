"""Benchmarks (to be written)."""

print("bench: nothing yet")
