"""What the readers share: their error, and the small text files of 10x folders
and cell tables."""

from __future__ import annotations

import gzip
from pathlib import Path
from typing import IO


class InputError(ValueError):
    """A file a reader cannot use; the message says what is wrong, in one line."""


def check_file(path: Path, what: str) -> None:
    """Refuse a path that does not exist or is a folder; ``what`` names the file
    the reader expected ("a Matrix Market file")."""
    if not path.exists():
        raise InputError(f"no such file: {path}")
    if path.is_dir():
        raise InputError(f"{path} is a directory, not {what}")


def first_line(error: BaseException) -> str:
    """An exception's message in one line (its type when it has none): the
    libraries the readers call raise many kinds, some with long messages."""
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__


def open_text(path: Path) -> IO[str]:
    """A text file, gunzipped when its name ends in .gz."""
    return gzip.open(path, "rt") if path.suffix == ".gz" else open(path)


def beside(file: Path, stems: tuple[str, ...]) -> Path | None:
    """The first of ``stems`` (plain, else gzipped) in the folder of ``file``."""
    for stem in stems:
        for candidate in (file.parent / stem, file.parent / (stem + ".gz")):
            if candidate.is_file():
                return candidate
    return None


def tsv_rows(path: Path) -> list[list[str]]:
    """The tab-separated fields of each line that is not blank."""
    with open_text(path) as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]
