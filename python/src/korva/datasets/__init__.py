"""Data sets with known answers: :func:`synthetic` generates counts whose groups,
marker genes and overdispersed genes are planted, and records them in the AnnData."""

from ._synthetic import synthetic

__all__ = ["synthetic"]
