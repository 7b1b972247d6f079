"""The error the API raises for an argument it cannot use."""

from __future__ import annotations

__all__ = ["ArgumentError"]


class ArgumentError(ValueError):
    """An argument the API cannot use; the message names it and what to change.

    Public as :class:`korva.ArgumentError`; a ``ValueError``, so code written for
    scanpy's errors catches it too."""
