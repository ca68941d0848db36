"""The settings that send the tests' small tables down the routes of large
ones in pg2gdb and pg2gdbf: staged in a scratch geodatabase on disk, or
read into memory in parts.

A table is staged on disk when the call's staging budget (the gdb module's
internal `_staging_budget`, bytes, which the module does not bind) has no
room for all of it, but has room for what its read holds at once: the rows
of one fetch of GDAL's PostgreSQL cursor (OGR_PG_CURSOR_PAGE, a GDAL
configuration option that GDAL also reads from the environment). With a
budget of 16 KiB and fetches of 4 rows every table of the tests (the
smallest take a 16 KiB relation) goes to disk.
"""

from __future__ import annotations

import os
from contextlib import contextmanager

import quillor.vexmora.gdb as vgdb

BUDGET = 16 << 10
CURSOR_PAGE = {"OGR_PG_CURSOR_PAGE": "4"}
# A table read into memory is read in parts of 40 cursor fetches when it
# has rows for two: with fetches of 2 rows, from 160 rows on.
PARTS_CURSOR_PAGE = "2"


def set_budget(monkeypatch, budget) -> None:
    monkeypatch.setattr(vgdb, "_staging_budget", budget, raising=False)


def stage_on_disk(monkeypatch) -> None:
    """The disk route for the rest of the test."""
    set_budget(monkeypatch, BUDGET)
    for name, value in CURSOR_PAGE.items():
        monkeypatch.setenv(name, value)


def read_in_parts(monkeypatch) -> None:
    """The route of parts for the rest of the test (the default budget)."""
    monkeypatch.setenv("OGR_PG_CURSOR_PAGE", PARTS_CURSOR_PAGE)


@contextmanager
def staged_on_disk():
    """The disk route inside the block, the module and environment restored after."""
    saved = {name: os.environ.get(name) for name in CURSOR_PAGE}
    os.environ.update(CURSOR_PAGE)
    vgdb._staging_budget = BUDGET
    try:
        yield
    finally:
        del vgdb._staging_budget
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
