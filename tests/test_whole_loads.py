"""A table that a load into PostgreSQL writes is whole or as it was: the load
of one table (the drop of the table it replaces, the creation, every row, the
index, GDAL's metadata) is one transaction, committed at its close.

GDAL's translation groups rows by 100,000 and, left to itself, commits each
group, and an overwriting load dropped the old table before the first: a load
that failed, was killed or lost its server left part of the rows, or neither
table. The faults here land after the first group of rows was sent.
"""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path

import pytest
from osgeo import gdal, ogr

import geodata as gd
import pgcluster  # loaded by conftest
from watchdog import WATCHDOG_S, call_with_watchdog
import quillor.vexmora.gdb as vgdb
from quillor.vexmora.gdb import GeoFileDatabase
from quillor.vexmora.shp import ShapefileDatabase

CHILD = Path(__file__).with_name("concurrent_child.py")

# More rows than GDAL's translation puts in one group (100,000).
BIG = 150_000
OLD_ROWS = 3


def point_shapefile(path: Path, count: int, refused_last: bool = False) -> Path:
    """A Shapefile of `count` points with one date field; with `refused_last`
    the last date reads as month 13, which PostgreSQL refuses in the COPY."""
    work = path.with_suffix(".csv")
    work.write_text("x,y,d\n" + "".join(f"{i % 1000},{i // 1000},2023-01-01\n" for i in range(count)))
    src = gdal.OpenEx(str(work), gdal.OF_VECTOR, open_options=[
        "X_POSSIBLE_NAMES=x", "Y_POSSIBLE_NAMES=y", "AUTODETECT_TYPE=YES", "KEEP_GEOM_COLUMNS=NO"])
    gdal.VectorTranslate(str(path), src, options=gdal.VectorTranslateOptions(
        format="ESRI Shapefile", layerName=path.stem, srcSRS="EPSG:4326", dstSRS="EPSG:4326"))
    src = None
    work.unlink()
    if refused_last:
        dbf = path.with_suffix(".dbf")
        data = bytearray(dbf.read_bytes())
        header, record = int.from_bytes(data[8:10], "little"), int.from_bytes(data[10:12], "little")
        last = header + (count - 1) * record
        assert data[last + 1:last + 9] == b"20230101"
        data[last + 1:last + 9] = b"20231345"
        dbf.write_bytes(bytes(data))
    return path


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    """"failing": big.shp, refused at its last row, beside small.shp;
    "big": big.shp whole; "old": big.shp of OLD_ROWS points."""
    root = tmp_path_factory.mktemp("whole")
    failing, big, old = root / "failing", root / "big", root / "old"
    for d in (failing, big, old):
        d.mkdir()
    point_shapefile(failing / "big.shp", BIG, refused_last=True)
    point_shapefile(failing / "small.shp", 5)
    point_shapefile(big / "big.shp", BIG)
    point_shapefile(old / "big.shp", OLD_ROWS)
    return {"failing": failing, "big": big, "old": old}


@pytest.fixture(scope="module")
def cluster():
    """A server of this module's own: one test restarts it."""
    with pgcluster.PostgisCluster() as c:
        yield c


@pytest.fixture
def schema(cluster):
    name = f"w_{uuid.uuid4().hex[:10]}"
    cluster.sql(f'CREATE SCHEMA "{name}"')
    yield name
    cluster.sql(f"SET lock_timeout = '10s'; DROP SCHEMA \"{name}\" CASCADE")


def count_of(cluster, schema: str, table: str):
    """The rows of the table, or None when there is no such table."""
    if not cluster.sql(f"SELECT to_regclass('\"{schema}\".\"{table}\"')").strip():
        return None
    return int(cluster.sql(f'SELECT count(*) FROM "{schema}"."{table}"'))


def catalog(cluster, schema: str, table: str = "%") -> dict:
    """What loads left in the catalog of `schema` and in GDAL's metadata, for
    the tables whose names are LIKE `table` (and their sequences and indexes)."""
    q = lambda sql: cluster.sql(sql).strip().splitlines()
    return {
        "tables": q(f"SELECT relname, relkind, obj_description(oid, 'pg_class') FROM pg_class "
                    f"WHERE relnamespace = '\"{schema}\"'::regnamespace AND relname LIKE '{table}%' ORDER BY relname"),
        "columns": q(f"SELECT table_name, column_name, data_type, character_maximum_length, numeric_precision, "
                     f"numeric_scale, column_default FROM information_schema.columns WHERE table_schema = '{schema}' "
                     f"AND table_name LIKE '{table}' ORDER BY table_name, ordinal_position"),
        "geometry": q(f"SELECT f_table_name, f_geometry_column, type, srid FROM geometry_columns "
                      f"WHERE f_table_schema = '{schema}' AND f_table_name LIKE '{table}' ORDER BY 1"),
        "indexes": q(f"SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = '{schema}' "
                     f"AND tablename LIKE '{table}' ORDER BY 1"),
        "metadata": q(f"SELECT table_name, metadata FROM ogr_system_tables.metadata "
                      f"WHERE schema_name = '{schema}' AND table_name LIKE '{table}' ORDER BY 1"),
    }


# --- what a load writes ----------------------------------------------------------------


def expected_catalog(schema: str) -> dict:
    roads_fields = ["roads|fid_src|numeric||9|0|", "roads|value|numeric||23|15|",
                    "roads|label|character varying|80|||", "roads|day|date||||"]
    roads_geometry = ["roads|wkb_geometry|USER-DEFINED||||"]
    return {
        "tables": ["parcels|r|", "parcels_objectid_seq|S|", "parcels_pkey|i|", "parcels_shape_geom_idx|i|",
                   "roads|r|", "roads_ogc_fid_seq|S|", "roads_pkey|i|", "roads_wkb_geometry_geom_idx|i|"],
        "columns": [
            f"parcels|objectid|integer||32|0|nextval('{schema}.parcels_objectid_seq'::regclass)",
            "parcels|fid_src|integer||32|0|", "parcels|value|double precision||53||",
            "parcels|label|character varying||||", "parcels|day|date||||", "parcels|shape|USER-DEFINED||||",
            f"roads|ogc_fid|integer||32|0|nextval('{schema}.roads_ogc_fid_seq'::regclass)",
            *roads_geometry, *roads_fields],
        "geometry": ["parcels|shape|MULTIPOLYGON|4326", "roads|wkb_geometry|MULTILINESTRING|4326"],
        "indexes": [
            f"parcels_pkey|CREATE UNIQUE INDEX parcels_pkey ON {schema}.parcels USING btree (objectid)",
            f"parcels_shape_geom_idx|CREATE INDEX parcels_shape_geom_idx ON {schema}.parcels USING gist (shape)",
            f"roads_pkey|CREATE UNIQUE INDEX roads_pkey ON {schema}.roads USING btree (ogc_fid)",
            f"roads_wkb_geometry_geom_idx|CREATE INDEX roads_wkb_geometry_geom_idx ON {schema}.roads "
            f"USING gist (wkb_geometry)"],
        "metadata": [
            "roads|<GDALMetadata>", "  <Metadata>", '    <MDI key="DBF_DATE_LAST_UPDATE">DAY</MDI>',
            "  </Metadata>", '  <Metadata domain="SHAPEFILE">', '    <MDI key="ENCODING_FROM_LDID">ISO-8859-1</MDI>',
            '    <MDI key="LDID_VALUE">87</MDI>', '    <MDI key="SOURCE_ENCODING">ISO-8859-1</MDI>',
            "  </Metadata>", "</GDALMetadata>"],
    }


def test_a_load_writes_the_tables_that_gdal_writes(cluster, schema, tmp_path):
    """Names of tables, sequences and indexes, column types, defaults,
    comments and GDAL's metadata rows, as GDAL's translation wrote them when
    it committed group by group, by a first load and by an overwriting one.
    GDAL, once its metadata table exists, gives the Shapefile's geometry
    column before the fields; the package makes that table before the first
    load whose layer has metadata (see test_stored_tables), so the first load
    has that order too."""
    shp = tmp_path / "shp"
    gd.make_file_dataset(shp / "roads.shp", gd.LayerSpec("roads", "line", 4))
    gdb = gd.make_gdb(tmp_path / "a.gdb", [gd.LayerSpec("parcels", "polygon", 3)])

    def written():
        found = catalog(cluster, schema)
        found["metadata"] = [re.sub(r">\d{4}-\d\d-\d\d<", ">DAY<", line) for line in found["metadata"]]
        return found

    ShapefileDatabase(shp).shp2pg(cluster.connection, schema=schema)
    GeoFileDatabase(gdb).gdb2pg(cluster.connection, schema=schema)
    assert written() == expected_catalog(schema)
    ShapefileDatabase(shp).shp2pg(cluster.connection, schema=schema, overwrite=True)
    GeoFileDatabase(gdb).gdb2pg(cluster.connection, schema=schema, overwrite=True)
    assert written() == expected_catalog(schema)
    for layer, spec in (("roads", gd.LayerSpec("roads", "line", 4)), ("parcels", gd.LayerSpec("parcels", "polygon", 3))):
        gd.assert_same_features(spec, gd.read_layer(cluster.gdal_dsn(schema), layer))


# --- a load that fails -------------------------------------------------------------------


@pytest.mark.parametrize("overwrite", [False, True], ids=["new table", "replaced table"])
def test_a_load_that_fails_after_its_first_group_leaves_the_table_as_it_was(cluster, schema, stores, overwrite):
    if overwrite:
        ShapefileDatabase(stores["old"]).shp2pg(cluster.connection, schema=schema)
        before = catalog(cluster, schema, "big")
    with pytest.raises(RuntimeError, match="date/time field value out of range") as info:
        call_with_watchdog(lambda: ShapefileDatabase(stores["failing"]).shp2pg(
            cluster.connection, schema=schema, overwrite=overwrite))
    assert "while copying layer 'big'" in info.value.__notes__
    # The other layer of the call is loaded.
    assert count_of(cluster, schema, "small") == 5
    assert count_of(cluster, schema, "big") == (OLD_ROWS if overwrite else None)
    if overwrite:
        assert catalog(cluster, schema, "big") == before


# --- a load that loses its process, its connection or its server -------------------------


class LoadingChild:
    """A child process (concurrent_child.py) loading stores["big"] at one
    thread into `schema`."""

    def __init__(self, cluster, store: Path, schema: str, overwrite: bool):
        self.proc = subprocess.Popen([sys.executable, str(CHILD)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        assert self.proc.stdout.readline().strip() == "ready"
        call = {"module": "shp", "cls": "ShapefileDatabase", "path": str(store), "method": "shp2pg",
                "args": [cluster.connection], "kwargs": {"schema": schema, "overwrite": overwrite}, "threads": 1}
        self.proc.stdin.write(json.dumps(call) + "\n")
        self.proc.stdin.flush()

    def answer(self) -> dict:
        line = self.proc.stdout.readline()
        return json.loads(line) if line else {}

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def wait_for_second_group(cluster, schema: str) -> int:
    """Waits until the load (the one of the module's server) sends its
    second group of rows (the rows that its COPY has taken fall back), and
    returns the pid of its session. (Its table, not committed yet, has no
    name for other sessions.)"""
    deadline = time.monotonic() + WATCHDOG_S
    highest = 0
    while time.monotonic() < deadline:
        out = cluster.sql("SELECT pid, tuples_processed FROM pg_stat_progress_copy WHERE command = 'COPY FROM'").strip()
        if out:
            pid, rows = map(int, out.split("|"))
            if rows < highest:
                return pid
            highest = max(highest, rows)
        time.sleep(0.005)
    raise AssertionError("the load did not reach its second group of rows")


class OwnServer:
    def __init__(self, cluster):
        self.cluster = cluster

    def restart(self) -> None:
        c = self.cluster
        c._run_as_owner([str(c.bindir / "pg_ctl"), "-D", str(c.base / "data"), "-l", str(c.base / "server.log"),
                         "-m", "fast", "-w", "-t", "60", "-o", f"-p {c.port}", "restart"], "pg_ctl restart")


FAULTS = {
    "SIGKILL of the process": lambda cluster, child, pid: os.kill(child.proc.pid, signal.SIGKILL),
    "pg_terminate_backend": lambda cluster, child, pid: cluster.sql(f"SELECT pg_terminate_backend({pid})"),
    "server restart": lambda cluster, child, pid: OwnServer(cluster).restart(),
}


@pytest.mark.parametrize("overwrite", [False, True], ids=["new table", "replaced table"])
@pytest.mark.parametrize("fault", FAULTS)
def test_a_load_cut_off_mid_copy_leaves_the_table_as_it_was(cluster, schema, stores, fault, overwrite):
    if overwrite:
        ShapefileDatabase(stores["old"]).shp2pg(cluster.connection, schema=schema)
    child = LoadingChild(cluster, stores["big"], schema, overwrite)
    try:
        pid = wait_for_second_group(cluster, schema)
        FAULTS[fault](cluster, child, pid)
        answer = child.answer()
    finally:
        child.close()
    if fault != "SIGKILL of the process":
        # The call raised GDAL's error; it did not report the copy as done.
        assert "error" in answer and "while copying layer 'big'" in answer["error"], answer
    gd.wait_until(lambda: not cluster.sql(f"SELECT 1 FROM pg_stat_activity WHERE pid = {pid}").strip(),
                  "the load's session to end")
    assert count_of(cluster, schema, "big") == (OLD_ROWS if overwrite else None)


# --- readers ---------------------------------------------------------------------------


def test_a_reader_of_a_replaced_table_sees_the_old_rows_or_the_new_ones(cluster, schema, stores):
    ShapefileDatabase(stores["old"]).shp2pg(cluster.connection, schema=schema)
    reader = ogr.Open(cluster.gdal_dsn(schema))
    seen, done = [], threading.Event()

    def poll():
        while not done.is_set():
            try:
                result = reader.ExecuteSQL(f'SELECT count(*) FROM "{schema}"."big"')
            except RuntimeError:  # no such table
                seen.append(None)
                continue
            seen.append(result.GetNextFeature().GetField(0))
            reader.ReleaseResultSet(result)

    poller = threading.Thread(target=poll)
    poller.start()
    try:
        gd.wait_until(lambda: len(seen) > 5, "the reader to read")
        call_with_watchdog(lambda: ShapefileDatabase(stores["big"]).shp2pg(
            cluster.connection, schema=schema, overwrite=True))
        gd.wait_until(lambda: seen[-1] in (BIG, None), "the reader to see the new rows")
    finally:
        done.set()
        poller.join(WATCHDOG_S)
    reader = None
    assert set(seen) == {OLD_ROWS, BIG}
    first_new = seen.index(BIG)
    assert set(seen[:first_new]) == {OLD_ROWS} and set(seen[first_new:]) == {BIG}


# --- turns ------------------------------------------------------------------------------


def test_overwriting_loads_of_the_tables_of_one_view_end(cluster, schema, tmp_path):
    """A view over every table: the first drop takes the view with it
    (CASCADE) and holds it until its load commits, which waits for the turn
    that the other drops hold while they wait for the view."""
    specs = [gd.LayerSpec(f"t{i}", "point", 3000 + i) for i in range(8)]
    gdb = gd.make_gdb(tmp_path / "a.gdb", specs)
    store = GeoFileDatabase(gdb)
    store.gdb2pg(cluster.connection, schema=schema)
    vgdb.set_vexmora_threads(8)
    try:
        for _ in range(3):
            cluster.sql(f'CREATE VIEW "{schema}".v AS ' +
                        " UNION ALL ".join(f'SELECT fid_src FROM "{schema}".{s.name}' for s in specs))
            call_with_watchdog(lambda: store.gdb2pg(cluster.connection, schema=schema, overwrite=True), 60)
            assert count_of(cluster, schema, "v") is None
    finally:
        vgdb.set_vexmora_threads(1)
    for spec in specs:
        gd.assert_same_features(spec, gd.read_layer(cluster.gdal_dsn(schema), spec.name))
