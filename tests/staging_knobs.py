"""The settings that send the tests' small tables down the route of large
ones in pg2gdb and pg2gdbf: staged in a scratch geodatabase on disk.

A table is staged on disk when the call's staging budget
(VEXMORA_STAGING_BUDGET, bytes) has no room for all of it, but has room for
what its read holds at once: the rows of one fetch of GDAL's PostgreSQL
cursor (OGR_PG_CURSOR_PAGE, which GDAL also reads from the environment).
With a budget of 16 KiB and fetches of 4 rows every table of the tests
(the smallest take a 16 KiB relation) goes to disk.
"""

from __future__ import annotations

import os
from contextlib import contextmanager

DISK_ROUTE = {"VEXMORA_STAGING_BUDGET": str(16 << 10), "OGR_PG_CURSOR_PAGE": "4"}


def stage_on_disk(monkeypatch) -> None:
    """The disk route for the rest of the test."""
    for name, value in DISK_ROUTE.items():
        monkeypatch.setenv(name, value)


@contextmanager
def staged_on_disk():
    """The disk route inside the block, the environment restored after."""
    saved = {name: os.environ.get(name) for name in DISK_ROUTE}
    os.environ.update(DISK_ROUTE)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
