"""Demonstration of the package (to be written)."""

print("demo: nothing yet")
