"""The ``korva`` command: one analysis run over a data set, with a report and plots
(``korva --help``). :func:`main` runs it on a list of arguments and returns the
exit code."""

from ._command import main

__all__ = ["main"]
