"""pg2gdb and pg2gdbf read their tables in parallel, into memory or, when
the call's staging budget has no room for a table, into a scratch
geodatabase on disk, and write them one at a time, in the order of the work
list. A table read into memory that holds enough rows is read in parts, FID
ranges of 40 of GDAL's cursor fetches each, by every task of the call.

What is written must be what a direct translation of each table writes, on
every route; a failed task must not hold up the tables after it, and leaves
no scratch copy behind; a part that fails leaves its table to be read whole;
a task waiting for its turn answers Ctrl-C. The gdb module's internal
`_staging_budget` (bytes) sends small tables down the disk route, and small
cursor fetches (OGR_PG_CURSOR_PAGE) small tables down the route of parts
(staging_knobs.py).
"""

from __future__ import annotations

import json
import sys
import threading
import warnings
from pathlib import Path

import pytest
from osgeo import gdal, ogr

from staging_knobs import read_in_parts, set_budget, stage_on_disk
from watchdog import call_with_watchdog, interrupt_when_waiting
import quillor.vexmora.gdb as vgdb
from quillor.vexmora.gdb import GeoFileDatabase

INTERRUPTED_CHILD = Path(__file__).with_name("staged_interrupted.py")


@pytest.fixture
def threads():
    saved = vgdb.VEXMORA_THREADS
    vgdb.set_vexmora_threads(4)
    yield
    vgdb.VEXMORA_THREADS = saved


class RecordingGdal:
    """The module's `gdal`, recording every translation as (destination
    kind, source driver, layers) and failing those that `fail` names: a
    (destination kind, layer) pair or a (destination kind, layer, source
    driver) triple. The kinds: "memory" (a new Memory dataset), "part" (the
    same, of a part of a table: a translation with `where`), "append" (into
    an open dataset) and "geodatabase". A failed part is translated first,
    so that GDAL leaves its filter on the source's layer; `part_warns` makes
    a part's translation report a warning instead of failing."""

    def __init__(self, fail=None, part_warns=False):
        self.translations = []
        self.fail = fail
        self.part_warns = part_warns
        self._layers = {}
        self._lock = threading.Lock()

    def __getattr__(self, name):
        return getattr(gdal, name)

    def VectorTranslateOptions(self, **kwargs):
        options = gdal.VectorTranslateOptions(**kwargs)
        with self._lock:
            self._layers[id(options)] = (options, tuple(kwargs.get("layers") or ()), kwargs.get("where"))
        return options

    def VectorTranslate(self, destination, source, options=None):
        _, layers, where = self._layers[id(options)]
        if not isinstance(destination, str):
            kind = "append"
        elif destination == "":
            kind = "memory" if where is None else "part"
        else:
            kind = "geodatabase"
        with self._lock:
            self.translations.append((kind, source.GetDriver().GetDescription(), layers))
        driver = source.GetDriver().GetDescription()
        if self.fail is not None and self.fail[:2] == (kind, layers[0]) and self.fail[2:] in ((), (driver,)):
            if kind == "part":
                translated = gdal.VectorTranslate(destination, source, options=options)
                if self.part_warns:
                    gdal.Error(gdal.CE_Warning, 1, f"a warning of a part of {layers[0]}")
                    return translated
            raise RuntimeError(f"failing the {kind} translation of {layers[0]}")
        return gdal.VectorTranslate(destination, source, options=options)

    def routes(self):
        """layer -> its route (route_of its translations)."""
        by_layer = {}
        for kind, driver, layers in self.translations:
            by_layer.setdefault(layers[0], []).append((kind, driver))
        return {layer: route_of(steps) for layer, steps in by_layer.items()}


STAGED = [("memory", "PostgreSQL"), ("geodatabase", "Memory")]
ON_DISK = [("geodatabase", "PostgreSQL"), ("geodatabase", "OpenFileGDB")]
DIRECT = [("geodatabase", "PostgreSQL")]
PARTS = "in parts"  # see route_of


def route_of(steps):
    """The route of a table's translations: STAGED, ON_DISK, DIRECT, or
    PARTS for two or more parts read into memory, each appended into the
    first once read (an append never outnumbers the parts read before it),
    and the whole written from there."""
    parts = appends = 0
    for step in steps[:-1]:
        if step == ("part", "PostgreSQL"):
            parts += 1
        elif step == ("append", "Memory") and appends + 1 < parts:
            appends += 1
        else:
            return steps
    if parts >= 2 and appends == parts - 1 and steps[-1:] == [("geodatabase", "Memory")]:
        return PARTS
    return steps


ROUTES = {"memory": STAGED, "disk": ON_DISK, "parts": PARTS}


@pytest.fixture(params=list(ROUTES))
def route(request, monkeypatch):
    """The staging route of every table of the test: "memory" with the
    default budget (the tests' tables are small), "disk" with a budget that
    no table fits and that holds what its reads hold at once (stage_on_disk),
    "parts" with the default budget and cursor fetches so small that every
    table has parts (read_in_parts)."""
    if request.param == "disk":
        stage_on_disk(monkeypatch)
    elif request.param == "parts":
        read_in_parts(monkeypatch)
    return request.param


def left_beside(path):
    """What a call left beside the geodatabase at `path`, its lock file apart."""
    return sorted(p.name for p in path.parent.iterdir() if p.name != f".{path.name}.vexmora-lock")


@pytest.fixture
def recording(monkeypatch):
    recorder = RecordingGdal()
    monkeypatch.setattr(vgdb, "gdal", recorder)
    return recorder


def listing_order(postgis, schema):
    ds = ogr.Open(postgis.gdal_dsn(schema))
    return [ds.GetLayerByIndex(i).GetName() for i in range(ds.GetLayerCount())]


def layer_order(path):
    ds = gdal.OpenEx(str(path))
    return [ds.GetLayerByIndex(i).GetName() for i in range(ds.GetLayerCount())]


def feature_counts(path):
    ds = gdal.OpenEx(str(path), gdal.OF_VECTOR)
    return {ds.GetLayerByIndex(i).GetName(): ds.GetLayerByIndex(i).GetFeatureCount() for i in range(ds.GetLayerCount())}


def feature_datasets(path):
    ds = gdal.OpenEx(str(path), gdal.OF_VECTOR)
    root = ds.GetRootGroup()
    return {name: sorted(root.OpenGroup(name).GetVectorLayerNames()) for name in root.GetGroupNames() or []}


# --- staged output equals a direct translation ---------------------------------------

# Every field type of the benchmark's tables and more: 64-bit integers beyond
# 2^53 and at the limits, dates, timestamps with and without time zone,
# times, text with non-ASCII characters, fixed widths, numerics, booleans,
# a column that is NOT NULL with a default, nulls everywhere else, gaps in
# the FIDs, a table comment, multi geometries in three coordinate systems,
# one of them 3D.
EVERY_TYPE_SQL = """
CREATE TABLE {s}.parcels (
    id serial PRIMARY KEY, code int NOT NULL DEFAULT 7, big bigint, ratio double precision, amount numeric(12, 3),
    short varchar(12), note text, day date, stamp timestamp, stamp_tz timestamptz, at time, flag boolean,
    small smallint, single real, geom geometry(MultiPolygon, 32633));
COMMENT ON TABLE {s}.parcels IS 'Flurstücke';
INSERT INTO {s}.parcels (code, big, ratio, amount, short, note, day, stamp, stamp_tz, at, flag, small, single, geom)
SELECT i, 9007199254740993 + i * 1000003, i / 7.0, i * 1.125, 'Straße ' || i, 'Höhe € ' || repeat('ä', i % 40),
       DATE '2020-02-29' + i, TIMESTAMP '2021-03-28 01:59:59.5' + i * INTERVAL '1 hour',
       TIMESTAMPTZ '2021-06-01 10:00:00+02' + i * INTERVAL '37 minutes', TIME '23:59:59' - i * INTERVAL '1 minute',
       i % 2 = 0, (i % 300) - 150, i / 3.0,
       ST_Multi(ST_Union(ST_MakeEnvelope(300000 + i * 10, 5700000, 300005 + i * 10, 5700005, 32633),
                         ST_MakeEnvelope(300000 + i * 10, 5700010, 300003 + i * 10, 5700013, 32633)))
FROM generate_series(1, 300) AS i;
INSERT INTO {s}.parcels (big, note) VALUES (-9223372036854775808, NULL), (9223372036854775807, '');
INSERT INTO {s}.parcels (code) VALUES (0);
DELETE FROM {s}.parcels WHERE id % 17 = 0;
CREATE TABLE {s}.power_lines (gid bigserial PRIMARY KEY, ext_id bigint, label varchar(80), updated timestamptz,
                              geom geometry(MultiLineString, 4326));
INSERT INTO {s}.power_lines (ext_id, label, updated, geom)
SELECT CASE WHEN i % 5 = 0 THEN NULL ELSE (1::bigint << 62) + i END, CASE WHEN i % 4 = 0 THEN NULL ELSE 'Leitung ' || i || ' ✓' END,
       TIMESTAMPTZ '1999-12-31 23:30:00-05:30' + i * INTERVAL '1 day',
       ST_Multi(ST_MakeLine(ARRAY[ST_MakePoint(10 + i * 0.001, 50), ST_MakePoint(10.01 + i * 0.001, 50.02),
                                  ST_MakePoint(10.03 + i * 0.001, 49.99)]))::geometry(MultiLineString, 4326)
FROM generate_series(1, 250) AS i;
CREATE TABLE {s}.poles (id serial PRIMARY KEY, height real, geom geometry(MultiPointZ, 3857));
INSERT INTO {s}.poles (height, geom)
SELECT CASE WHEN i % 3 = 0 THEN NULL ELSE i * 0.25 END,
       ST_SetSRID(ST_Collect(ST_MakePoint(1000 + i, 2000 - i, i), ST_MakePoint(1001 + i, 2001 - i, -i)), 3857)
FROM generate_series(1, 200) AS i;
"""
EVERY_TYPE_TABLES = ["parcels", "power_lines", "poles"]
# A feature dataset holds layers of one coordinate system.
FEATURE_MAPPING = {"cadastre": ["parcels"], "network": ["power_lines"], "equipment": ["poles"]}


def layer_content(layer):
    """Everything of a layer that a copy could change."""
    defn = layer.GetLayerDefn()
    fields = []
    for i in range(defn.GetFieldCount()):
        fd = defn.GetFieldDefn(i)
        fields.append((fd.GetName(), fd.GetTypeName(), fd.GetSubType(), fd.GetWidth(), fd.GetPrecision(),
                       fd.IsNullable(), fd.IsUnique(), fd.GetDefault(), fd.GetAlternativeName(), fd.GetDomainName()))
    srs = layer.GetSpatialRef()
    features = []
    for feature in layer:
        geom = feature.GetGeometryRef()
        features.append((feature.GetFID(), [feature.GetFieldAsString(i) for i in range(defn.GetFieldCount())],
                         [feature.GetField(i) for i in range(defn.GetFieldCount())],
                         bytes(geom.ExportToIsoWkb()) if geom is not None else None))
    return {
        "fid column": layer.GetFIDColumn(),
        "geometry column": layer.GetGeometryColumn(),
        "geometry type": layer.GetGeomType(),
        "srs": srs.ExportToWkt() if srs is not None else None,
        "metadata": layer.GetMetadata(),
        "fields": fields,
        "features": features,
    }


def spatial_indexes(path):
    """Each layer's spatial index file, by layer name (the layer's table
    number names it)."""
    ds = gdal.OpenEx(str(path), gdal.OF_VECTOR)
    names = [ds.GetLayerByIndex(i).GetName() for i in range(ds.GetLayerCount())]
    files = sorted(Path(path).glob("*.spx"))
    assert len(files) == len(names)
    # Layers are numbered in the order they were created, as listed.
    return {name: file.read_bytes() for name, file in zip(names, files)}


def geodatabase_content(path):
    ds = gdal.OpenEx(str(path), gdal.OF_VECTOR)
    return {ds.GetLayerByIndex(i).GetName(): layer_content(ds.GetLayerByIndex(i)) for i in range(ds.GetLayerCount())}


def direct_translations(postgis, schema, path, placement):
    """Each table translated straight from PostgreSQL, one after the other,
    as ogr2ogr would; returns GDAL's messages."""
    messages = []
    created = ogr.GetDriverByName("OpenFileGDB").CreateDataSource(str(path))
    gdal.PushErrorHandler(lambda cls, no, msg: messages.append(msg))
    try:
        for dataset, table in placement:
            creation = [f"FEATURE_DATASET={dataset}"] if dataset is not None else None
            src = ogr.Open(postgis.gdal_dsn(schema))
            options = gdal.VectorTranslateOptions(format="OpenFileGDB", layers=[table], accessMode="update",
                                                  layerCreationOptions=creation)
            gdal.VectorTranslate(str(path), src, options=options).Close()
    finally:
        gdal.PopErrorHandler()
    created = None
    return messages


@pytest.mark.parametrize("method", ["pg2gdb", "pg2gdbf"])
def test_staged_output_equals_direct_translations(tmp_path, postgis, pg_schema, threads, recording, method, route):
    postgis.sql(EVERY_TYPE_SQL.format(s=pg_schema))
    listed = listing_order(postgis, pg_schema)
    assert sorted(listed) == sorted(EVERY_TYPE_TABLES)
    if method == "pg2gdb":
        placement = [(None, table) for table in listed]
    else:
        placement = [(dataset, table) for dataset, tables in FEATURE_MAPPING.items() for table in tables]
    expected_messages = direct_translations(postgis, pg_schema, tmp_path / "direct.gdb", placement)

    out = tmp_path / "staged.gdb"
    with warnings.catch_warnings(record=True) as issued:
        warnings.simplefilter("always")
        if method == "pg2gdb":
            GeoFileDatabase(out, mode="create").pg2gdb(postgis.connection, schema=pg_schema)
        else:
            GeoFileDatabase(out, mode="create").pg2gdbf(postgis.connection, FEATURE_MAPPING, schema=pg_schema)

    assert recording.routes() == {table: ROUTES[route] for table in EVERY_TYPE_TABLES}
    assert left_beside(out) == ["direct.gdb", "staged.gdb"]
    assert spatial_indexes(out) == spatial_indexes(tmp_path / "direct.gdb")
    direct = geodatabase_content(tmp_path / "direct.gdb")
    staged = geodatabase_content(out)
    assert list(staged) == list(direct) == [table for _, table in placement]
    for table in direct:
        for aspect in direct[table]:
            assert staged[table][aspect] == direct[table][aspect], (table, aspect)
    if method == "pg2gdbf":
        assert feature_datasets(out) == feature_datasets(tmp_path / "direct.gdb") == {
            dataset: sorted(tables) for dataset, tables in FEATURE_MAPPING.items()}
    # GDAL's warnings of the writes reach the caller as a direct translation
    # reports them, each naming its layer.
    assert sorted(m.split(": ", 1)[1] for m in map(str, (w.message for w in issued))) == sorted(expected_messages)


# --- order ---------------------------------------------------------------------------

ROWS_BY_POSITION = [6000, 3000, 1500, 600, 150, 20]


def tables_larger_first(postgis, schema):
    """Six point tables, the first listed the largest, so that the later
    ones are read first; returns them in listing order with their counts."""
    postgis.sql("".join(f"CREATE TABLE {schema}.t{i} (id serial PRIMARY KEY, geom geometry(MultiPoint, 4326));"
                        for i in range(len(ROWS_BY_POSITION))))
    listed = listing_order(postgis, schema)
    postgis.sql("".join(
        f"INSERT INTO {schema}.{table} (geom) SELECT ST_Multi(ST_SetSRID(ST_MakePoint(i * 0.001, 1), 4326)) "
        f"FROM generate_series(1, {rows}) AS i;" for table, rows in zip(listed, ROWS_BY_POSITION)))
    return dict(zip(listed, ROWS_BY_POSITION))


@pytest.mark.parametrize("method", ["pg2gdb", "pg2gdbf"])
def test_layers_appear_in_the_order_of_the_work_list(tmp_path, postgis, pg_schema, threads, method, route):
    counts = tables_larger_first(postgis, pg_schema)
    listed = list(counts)
    out = tmp_path / "out.gdb"
    if method == "pg2gdb":
        expected = listed
        GeoFileDatabase(out, mode="create").pg2gdb(postgis.connection, schema=pg_schema)
    else:
        # The mapping's order, not the listing's: the smallest tables first
        # in one dataset, then the largest in another.
        mapping = {"small": listed[:2:-1], "large": listed[:3]}
        expected = mapping["small"] + mapping["large"]
        GeoFileDatabase(out, mode="create").pg2gdbf(postgis.connection, mapping, schema=pg_schema)
    assert layer_order(out) == expected
    assert feature_counts(out) == counts
    assert left_beside(out) == ["out.gdb"]


def staged_estimate(postgis, schema, table):
    """What the call reserves for a table of points, as the README gives
    it: 2 bytes per byte of the table and 256 per row."""
    size, rows = postgis.sql(f"SELECT pg_table_size('{schema}.{table}'), reltuples::bigint FROM pg_class "
                             f"WHERE oid = '{schema}.{table}'::regclass").split("|")
    return 2 * int(size) + 256 * int(rows)


@pytest.mark.parametrize("first, expected", [
    # The second table, at most half the budget, waits for the first's room.
    ("larger", {"t0": PARTS, "t1": PARTS}),
    # The second, over half the budget, does not wait: it goes to disk.
    ("smaller", {"t1": PARTS, "t0": ON_DISK}),
])
def test_a_table_that_finds_no_room_waits_for_it_or_goes_to_disk(tmp_path, postgis, pg_schema, threads, recording,
                                                                 monkeypatch, first, expected):
    counts = tables_larger_first(postgis, pg_schema)
    listed = list(counts)
    postgis.sql("".join(f"ANALYZE {pg_schema}.{table};" for table in listed))
    larger, smaller = (staged_estimate(postgis, pg_schema, table) for table in listed[:2])
    # Room for either of the two largest tables, not for both at once.
    set_budget(monkeypatch, larger + smaller - 1)
    monkeypatch.setenv("OGR_PG_CURSOR_PAGE", "4")
    order = listed[:2] if first == "larger" else listed[1::-1]
    mapping = {"all": order + listed[2:]}
    out = tmp_path / "out.gdb"
    call_with_watchdog(lambda: GeoFileDatabase(out, mode="create").pg2gdbf(postgis.connection, mapping,
                                                                           schema=pg_schema))
    routes = recording.routes()
    names = dict(zip(["t0", "t1"], listed[:2]))
    assert {key: routes[table] for key, table in names.items()} == expected, routes
    # The smaller tables wait for room too; the smallest has too few rows for parts.
    assert all(routes[table] in (PARTS, STAGED) for table in listed[2:]), routes
    assert layer_order(out) == mapping["all"]
    assert feature_counts(out) == counts
    assert left_beside(out) == ["out.gdb"]


@pytest.mark.parametrize("value", ["lots", -5, 1.5, "12 MB", True])
def test_a_staging_budget_that_is_not_a_number_of_bytes_is_refused(tmp_path, postgis, pg_schema, threads,
                                                                     monkeypatch, value):
    set_budget(monkeypatch, value)
    out = tmp_path / "out.gdb"
    with pytest.raises(ValueError, match="_staging_budget must be a number of bytes"):
        GeoFileDatabase(out, mode="create").pg2gdb(postgis.connection, schema=pg_schema)
    assert not out.exists()


# --- failures ------------------------------------------------------------------------


@pytest.mark.parametrize("route, fail_at", [
    ("memory", ("memory",)),
    ("memory", ("geodatabase",)),
    ("disk", ("geodatabase", "PostgreSQL")),  # the read into the scratch copy
    ("disk", ("geodatabase", "OpenFileGDB")),  # the write from it
    ("parts", ("geodatabase",)),  # the write from the parts put together
], indirect=["route"])
def test_a_failed_task_does_not_hold_up_the_tables_after_it(tmp_path, postgis, pg_schema, threads, monkeypatch,
                                                            route, fail_at):
    counts = tables_larger_first(postgis, pg_schema)
    listed = list(counts)
    recorder = RecordingGdal(fail=(fail_at[0], listed[1], *fail_at[1:]))
    monkeypatch.setattr(vgdb, "gdal", recorder)
    out = tmp_path / "out.gdb"
    with pytest.raises(RuntimeError, match=f"failing the {fail_at[0]} translation of {listed[1]}"):
        call_with_watchdog(lambda: GeoFileDatabase(out, mode="create").pg2gdb(postgis.connection, schema=pg_schema))
    rest = [listed[0]] + listed[2:]
    assert layer_order(out) == rest
    assert feature_counts(out) == {table: counts[table] for table in rest}
    assert left_beside(out) == ["out.gdb"]


@pytest.mark.parametrize("part_warns", [False, True], ids=["part fails", "part warns"])
def test_a_part_that_fails_leaves_its_table_to_be_read_whole(tmp_path, postgis, pg_schema, threads, monkeypatch,
                                                             part_warns):
    # Every part of the first table fails, or makes GDAL warn, after GDAL
    # has set its filter on the source's layer: the table is read whole
    # (from a source whose layer must then have no filter left), and what the
    # parts reported is not reported.
    read_in_parts(monkeypatch)
    counts = tables_larger_first(postgis, pg_schema)
    listed = list(counts)
    recorder = RecordingGdal(fail=("part", listed[0]), part_warns=part_warns)
    monkeypatch.setattr(vgdb, "gdal", recorder)
    out = tmp_path / "out.gdb"
    with warnings.catch_warnings(record=True) as issued:
        warnings.simplefilter("always")
        call_with_watchdog(lambda: GeoFileDatabase(out, mode="create").pg2gdb(postgis.connection, schema=pg_schema))
    routes = recorder.routes()
    assert ("part", "PostgreSQL") in routes[listed[0]] and routes[listed[0]][-2:] == STAGED, routes
    assert routes[listed[1]] == PARTS, routes
    assert layer_order(out) == listed
    assert feature_counts(out) == counts
    assert not [w for w in issued if "a part of" in str(w.message)]
    assert left_beside(out) == ["out.gdb"]


def test_a_missing_table_in_the_middle_does_not_hold_up_the_others(tmp_path, postgis, pg_schema, threads):
    counts = tables_larger_first(postgis, pg_schema)
    listed = list(counts)
    mapping = {"first": [listed[0], "no_such_table", listed[1]], "second": listed[2:]}
    out = tmp_path / "out.gdb"
    with pytest.raises(RuntimeError, match="no_such_table"):
        call_with_watchdog(lambda: GeoFileDatabase(out, mode="create").pg2gdbf(postgis.connection, mapping,
                                                                               schema=pg_schema))
    assert layer_order(out) == listed
    assert feature_counts(out) == counts


# --- the staging budget --------------------------------------------------------------

# One row per 8 KiB page (fillfactor 10, rows of about 700 bytes): the
# server states the table at about 250 MB, which puts its staged size well
# over the default budget, while it holds only 30,000 small features.
OVER_BUDGET_SQL = """
CREATE UNLOGGED TABLE {s}.bulky (id serial PRIMARY KEY, note text, geom geometry(MultiPoint, 4326))
    WITH (fillfactor = 10);
INSERT INTO {s}.bulky (note, geom)
SELECT repeat(md5(i::text), 22), ST_Multi(ST_SetSRID(ST_MakePoint(i * 0.0001, 2), 4326))
FROM generate_series(1, 30000) AS i;
ANALYZE {s}.bulky;
CREATE TABLE {s}.slim (id serial PRIMARY KEY, geom geometry(MultiPoint, 4326));
INSERT INTO {s}.slim (geom) SELECT ST_Multi(ST_SetSRID(ST_MakePoint(i, 3), 4326)) FROM generate_series(1, 50) AS i;
"""


def test_a_table_over_the_budget_is_staged_on_disk_and_written_whole(tmp_path, postgis, pg_schema, threads,
                                                                     recording):
    postgis.sql(OVER_BUDGET_SQL.format(s=pg_schema))
    out = tmp_path / "out.gdb"
    GeoFileDatabase(out, mode="create").pg2gdb(postgis.connection, schema=pg_schema)
    assert recording.routes() == {"bulky": ON_DISK, "slim": STAGED}
    assert left_beside(out) == ["out.gdb"]
    assert layer_order(out) == listing_order(postgis, pg_schema)
    ds = gdal.OpenEx(str(out), gdal.OF_VECTOR)
    bulky = ds.GetLayerByName("bulky")
    assert bulky.GetFeatureCount() == 30000
    notes = {feature.GetFID(): feature.GetField("note") for feature in bulky}
    assert sorted(notes) == list(range(1, 30001))
    assert all(len(note) == 704 for note in notes.values())


# Rows of repetitive text, which the server stores compressed: the table's
# size is about 2 MB, its values read back take 200 MiB, staged twice that,
# over the default budget; and as its 25 rows are read in one fetch, a copy
# to disk would hold them all at once too.
COMPRESSED_SQL = """
CREATE TABLE {s}.repetitive (id serial PRIMARY KEY, note text, geom geometry(MultiPoint, 4326));
INSERT INTO {s}.repetitive (note, geom)
SELECT repeat('abcdefgh', 1048576), ST_Multi(ST_SetSRID(ST_MakePoint(i, 2), 4326)) FROM generate_series(1, 25) AS i;
ANALYZE {s}.repetitive;
CREATE TABLE {s}.slim (id serial PRIMARY KEY, geom geometry(MultiPoint, 4326));
INSERT INTO {s}.slim (geom) SELECT ST_Multi(ST_SetSRID(ST_MakePoint(i, 3), 4326)) FROM generate_series(1, 50) AS i;
"""


def test_a_table_of_few_rows_of_compressed_values_over_the_budget_is_translated_directly(
    tmp_path, postgis, pg_schema, threads, recording
):
    postgis.sql(COMPRESSED_SQL.format(s=pg_schema))
    assert int(postgis.sql(f"SELECT pg_table_size('{pg_schema}.repetitive')")) < 8 << 20
    out = tmp_path / "out.gdb"
    GeoFileDatabase(out, mode="create").pg2gdb(postgis.connection, schema=pg_schema)
    assert recording.routes() == {"repetitive": DIRECT, "slim": STAGED}
    ds = gdal.OpenEx(str(out), gdal.OF_VECTOR)
    lengths = [len(feature.GetField("note")) for feature in ds.GetLayerByName("repetitive")]
    assert lengths == [8 << 20] * 25


@pytest.mark.parametrize("workers, route", [
    # Nothing is read while another table is written: staging would only
    # add a copy.
    (1, DIRECT),
    # Too few threads to gain from parts, whose copying costs more than a
    # whole read (cursor fetches that small would read every table but the
    # smallest in parts).
    (2, STAGED),
])
def test_few_worker_threads_stage_less(tmp_path, postgis, pg_schema, recording, monkeypatch, workers, route):
    read_in_parts(monkeypatch)
    counts = tables_larger_first(postgis, pg_schema)
    saved = vgdb.VEXMORA_THREADS
    vgdb.set_vexmora_threads(workers)
    try:
        GeoFileDatabase(tmp_path / "out.gdb", mode="create").pg2gdb(postgis.connection, schema=pg_schema)
    finally:
        vgdb.VEXMORA_THREADS = saved
    assert recording.routes() == {table: route for table in counts}
    assert layer_order(tmp_path / "out.gdb") == list(counts)
    assert feature_counts(tmp_path / "out.gdb") == counts


# --- Ctrl-C --------------------------------------------------------------------------


def test_ctrl_c_reaches_a_task_waiting_for_its_turn(tmp_path, postgis, pg_schema):
    postgis.sql("".join(
        f"CREATE TABLE {pg_schema}.{name} (id serial PRIMARY KEY, geom geometry(MultiPoint, 4326));"
        f"INSERT INTO {pg_schema}.{name} (geom) SELECT ST_Multi(ST_SetSRID(ST_MakePoint(i, 0), 4326)) "
        f"FROM generate_series(1, 100) AS i;" for name in ("first", "second")))
    # Written in place: a geodatabase that a stopped call made would be
    # removed with what its tasks wrote.
    out = tmp_path / "out.gdb"
    ogr.GetDriverByName("OpenFileGDB").CreateDataSource(str(out))
    config = {"connection": postgis.connection, "schema": pg_schema, "out": str(out), "mode": "update"}
    # The task returns from its read into its wait at once; the delay only
    # makes sure that the signal finds it there.
    out_text = interrupt_when_waiting([sys.executable, str(INTERRUPTED_CHILD), json.dumps(config)], settle=0.5)
    report = json.loads(out_text.splitlines()[-1])
    assert report["outcome"] == "KeyboardInterrupt"
    assert report["threads"] == ["MainThread"]
    # The held task, released after the interruption, wrote its table; the
    # interrupted one wrote nothing.
    assert report["first"] == "written"
    assert layer_order(out) == [report["held"]]
    assert feature_counts(out) == {report["held"]: 100}
