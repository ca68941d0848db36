"""A Shapefile or TAB output is the earlier dataset or the new one whole.

A process killed (SIGKILL) while it writes a large layer over an existing
dataset leaves that dataset byte for byte, or the new one whole, never a mix
of the two or a file cut short; what it left in the output directory goes
with the next write into that directory, and a write that is still running
there is not disturbed by it. The states that a kill can leave while a new
dataset is being put in place are made directly: they last a few renames,
too short to hit with a signal.
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest
from osgeo import gdal, ogr

import geodata as gd
from geodata import LayerSpec
from quillor.vexmora import shp as vshp

gdal.UseExceptions()

CHILD = Path(__file__).with_name("concurrent_child.py")
BIG = 150_000  # features: a translation that takes about a second
SMALL = LayerSpec("small", "point", 4)
EARLIER = LayerSpec("big", "point", 5)  # what lies at the output's name before


def visible(out: Path, stem: str) -> dict[str, bytes]:
    return {p.name: p.read_bytes() for p in out.iterdir() if p.name.startswith(stem + ".")}


def hidden(out: Path) -> list[str]:
    return sorted(p.name for p in out.iterdir() if p.name.startswith("."))


@pytest.fixture(scope="module")
def big_sources(tmp_path_factory, postgis):
    """`big` (BIG points) and SMALL as tables of a schema and as Shapefiles."""
    base = tmp_path_factory.mktemp("big")
    schema = f"big_{uuid.uuid4().hex[:10]}"
    postgis.sql(f"""
        CREATE SCHEMA "{schema}";
        CREATE TABLE "{schema}".big AS
        SELECT i AS id, 'feature ' || i AS label,
               ST_SetSRID(ST_MakePoint((i % 1000) * 0.001, (i / 1000) * 0.001), 4326)::geometry(Point, 4326) AS geom
        FROM generate_series(1, {BIG}) AS i;
        ALTER TABLE "{schema}".big ADD PRIMARY KEY (id);
    """)
    shp = base / "shp"
    shp.mkdir()
    src = ogr.Open(postgis.gdal_dsn(schema))
    gdal.VectorTranslate(str(shp / "big.shp"), src, options=gdal.VectorTranslateOptions(format="ESRI Shapefile",
                                                                                       layers=["big"]))
    src = None
    gd.make_file_dataset(shp / "small.shp", SMALL)
    src = ogr.Open(str(shp / "small.shp"))
    gdal.VectorTranslate(postgis.gdal_dsn(), src, options=gdal.VectorTranslateOptions(
        format="PostgreSQL", layerCreationOptions=[f"SCHEMA={schema}"]))
    src = None
    yield {"schema": schema, "shp": shp, "connection": postgis.connection}
    postgis.sql(f'DROP SCHEMA "{schema}" CASCADE')


# The two writers, each over an existing dataset of its format: the call of
# the concurrent child for `tables` into `out`, and the output suffix.
WRITERS = {
    "pg2shp": ".shp",
    "shp2tab": ".tab",
}


def child_call(method: str, sources: dict, out: Path, tables: list[str]) -> dict:
    if method == "pg2shp":
        return {"module": "shp", "cls": "ShapefileDatabase", "path": str(out), "init": ["create"],
                "method": "pg2shp", "args": [sources["connection"]],
                "kwargs": {"schema": sources["schema"], "tables": tables}}
    return {"module": "shp", "cls": "ShapefileDatabase", "path": str(sources["shp"]), "method": "shp2tab",
            "args": [str(out)], "kwargs": {"tables": tables}}


def call_here(method: str, sources: dict, out: Path, tables: list[str]) -> None:
    call = child_call(method, sources, out, tables)
    store = vshp.ShapefileDatabase(call["path"], *call.get("init", []))
    getattr(store, call["method"])(*call["args"], **call["kwargs"])


def with_earlier(out: Path, suffix: str) -> dict[str, bytes]:
    """`out` holding a small dataset named as the output, with an index file
    of another tool beside it; its bytes."""
    out.mkdir(parents=True)
    gd.make_file_dataset(out / f"big{suffix}", EARLIER)
    (out / "big.qix").write_bytes(b"an index of the earlier dataset")
    return visible(out, "big")


class Child:
    """concurrent_child.py, started and ready for one call."""

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, str(CHILD)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        assert self.process.stdout.readline().strip() == "ready"

    def send(self, call: dict) -> None:
        self.process.stdin.write(json.dumps(call) + "\n")
        self.process.stdin.flush()

    def answer(self) -> dict:
        return json.loads(self.process.stdout.readline())

    def kill(self) -> None:
        self.process.kill()
        self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()


def new_whole(out: Path, suffix: str, reference: dict[str, int]) -> bool:
    """Whether `out` holds the new dataset whole: the files of the written
    one, of their sizes, that read back every feature."""
    if {n: len(c) for n, c in visible(out, "big").items()} != reference:
        return False
    ds = ogr.Open(str(out / f"big{suffix}"))
    return ds.GetLayerByIndex(0).GetFeatureCount() == BIG


@pytest.fixture(scope="module")
def written(big_sources, tmp_path_factory):
    """Per writer: the sizes of the files of the new dataset, and the seconds
    that the child takes from the call to its answer."""
    found = {}
    for method, suffix in WRITERS.items():
        out = tmp_path_factory.mktemp("reference") / "out"
        with_earlier(out, suffix)
        child = Child()
        started = time.monotonic()
        child.send(child_call(method, big_sources, out, ["big"]))
        assert child.answer() == {"ok": True}
        seconds = time.monotonic() - started
        child.kill()
        found[method] = ({n: len(c) for n, c in visible(out, "big").items()}, seconds)
        assert new_whole(out, suffix, found[method][0])
    return found


def translating(out: Path) -> bool:
    return any(p.stat().st_size > 256 * 1024 for p in out.glob(".vexmora-write-*/*") if p.is_file())


# When the child is killed: once its translation has written a part of the
# new dataset, or at a share of the time that the whole call takes (around
# the end, where the new dataset is read back and put in place).
MOMENTS = ["while translating", 0.7, 0.9, 1.0, 1.1]


@pytest.mark.parametrize("moment", MOMENTS)
@pytest.mark.parametrize("method", WRITERS)
def test_a_killed_write_leaves_the_earlier_dataset_or_the_new_one_whole(tmp_path, big_sources, written, method,
                                                                        moment):
    suffix = WRITERS[method]
    reference, seconds = written[method]
    out = tmp_path / "out"
    before = with_earlier(out, suffix)
    child = Child()
    child.send(child_call(method, big_sources, out, ["big"]))
    if moment == "while translating":
        gd.wait_until(lambda: translating(out), "the child's translation", timeout=120, interval=0.005)
    else:
        time.sleep(seconds * moment)
    child.kill()

    after_kill = visible(out, "big")
    if moment == "while translating":
        assert after_kill == before
    else:
        assert after_kill == before or new_whole(out, suffix, reference)

    # The next write into the directory, of another layer, finishes what the
    # killed one left.
    call_here(method, big_sources, out, ["small"])
    assert hidden(out) == []
    assert visible(out, "big") == after_kill or (after_kill != before and new_whole(out, suffix, reference))
    gd.assert_same_features(SMALL, gd.read_layer(out / f"small{suffix}"))


@pytest.mark.parametrize("method", WRITERS)
def test_a_write_leaves_a_running_write_into_its_directory_alone(tmp_path, big_sources, written, method):
    suffix = WRITERS[method]
    out = tmp_path / "out"
    with_earlier(out, suffix)
    child = Child()
    try:
        child.send(child_call(method, big_sources, out, ["big"]))
        gd.wait_until(lambda: translating(out), "the child's translation", timeout=120, interval=0.005)

        call_here(method, big_sources, out, ["small"])

        # Its directory was not taken for a leftover: its write ends well.
        assert child.answer() == {"ok": True}
    finally:
        child.kill()
    assert new_whole(out, suffix, written[method][0])
    assert hidden(out) == []
    gd.assert_same_features(SMALL, gd.read_layer(out / f"small{suffix}"))


# --- what a kill leaves while the new dataset is put in place --------------------------------
#
# The new dataset is written into .vexmora-write-XXXXXX/ inside the output
# directory; the earlier one's files are moved into its set-aside/, which is
# renamed replaced/ once they are all out; then the new files are moved in.

SHP_FILES = (".shp", ".shx", ".dbf", ".prj")  # as GDAL makes them here

# (the directory the earlier files were moved into, those moved, the new
# files already moved in, the dataset that the next write must leave)
KILLED_STATES = {
    "before anything was moved": (None, (), (), "earlier"),
    "while the earlier dataset was moved out": ("set-aside", (".shp", ".shx"), (), "earlier"),
    "when the earlier dataset was all out": ("set-aside", SHP_FILES, (), "earlier"),
    "when set-aside was renamed": ("replaced", SHP_FILES, (), "new"),
    "while the new dataset was moved in": ("replaced", SHP_FILES, (".shx", ".dbf"), "new"),
}


@pytest.mark.parametrize("state", KILLED_STATES)
def test_the_next_write_finishes_a_write_killed_while_it_put_its_dataset_in_place(tmp_path, state):
    aside_in, aside, moved_in, left = KILLED_STATES[state]
    sources = tmp_path / "in"
    gd.make_file_dataset(sources / "small.shp", SMALL)
    earlier_at = tmp_path / "earlier"
    new_at = tmp_path / "new"
    gd.make_file_dataset(earlier_at / "roads.shp", LayerSpec("roads", "point", 2))
    gd.make_file_dataset(new_at / "roads.shp", LayerSpec("roads", "line", 7))
    earlier, new = visible(earlier_at, "roads"), visible(new_at, "roads")
    assert set(earlier) == set(new) == {f"roads{s}" for s in SHP_FILES}

    out = tmp_path / "out"
    beside = out / ".vexmora-write-Ab3xZ9"
    beside.mkdir(parents=True)
    for name, content in new.items():
        (beside / name).write_bytes(content)
    for name, content in earlier.items():
        (out / name).write_bytes(content)
    if aside_in is not None:
        (beside / aside_in).mkdir()
        for suffix in aside:
            (out / f"roads{suffix}").rename(beside / aside_in / f"roads{suffix}")
    for suffix in moved_in:
        (beside / f"roads{suffix}").rename(out / f"roads{suffix}")

    vshp.ShapefileDatabase(sources).shp2tab(out)

    assert visible(out, "roads") == (earlier if left == "earlier" else new)
    assert hidden(out) == []
    gd.assert_same_features(SMALL, gd.read_layer(out / "small.tab"))


def test_a_leftover_that_would_replace_a_file_made_since_is_left_alone(tmp_path):
    # The earlier dataset was moved out, and a file of its name was made
    # again before the next write: nothing is put back over it, and the
    # earlier files stay where they are.
    sources = tmp_path / "in"
    gd.make_file_dataset(sources / "small.shp", SMALL)
    out = tmp_path / "out"
    aside = out / ".vexmora-write-Qw7Er5" / "set-aside"
    aside.mkdir(parents=True)
    (aside / "roads.shp").write_bytes(b"earlier")
    (out / "roads.shp").write_bytes(b"made since")

    vshp.ShapefileDatabase(sources).shp2tab(out)

    assert (out / "roads.shp").read_bytes() == b"made since"
    assert (aside / "roads.shp").read_bytes() == b"earlier"
