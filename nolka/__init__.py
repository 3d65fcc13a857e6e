"""nolka: a fast and exact D-Bus wire-format core for Python."""

__version__ = "0.1.0"
