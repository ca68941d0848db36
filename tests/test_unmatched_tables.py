"""Names given in `tables` that select nothing are named, in one
RuntimeWarning per call, by every method that takes `tables`; the
allow-list still selects what it selected."""

from __future__ import annotations

import warnings

import pytest

import geodata as gd
from quillor.vexmora.gdb import GeoFileDatabase
from quillor.vexmora.shp import ShapefileDatabase
from quillor.vexmora.tab import TabFileDatabase

SPECS = [gd.LayerSpec("roads", "line", 3), gd.LayerSpec("parcels", "polygon", 2)]


@pytest.fixture
def stores(tmp_path, postgis, pg_schema):
    """Every kind of source, each holding roads and parcels; the schema too."""
    gdb = gd.make_gdb(tmp_path / "src.gdb", SPECS)
    for suffix in (".shp", ".tab"):
        for spec in SPECS:
            gd.make_file_dataset(tmp_path / suffix[1:] / f"{spec.name}{suffix}", spec)
    GeoFileDatabase(gdb).gdb2pg(postgis.connection, schema=pg_schema)
    return gdb, tmp_path / "shp", tmp_path / "tab"


def methods(tmp_path, postgis, stores, source_schema, target_schema):
    """Each method that takes `tables`, as (call(tables), the names it wrote)."""
    gdb, shp, tab = stores
    conn = postgis.connection
    out = tmp_path / "out"
    out.mkdir(exist_ok=True)

    def in_schema():
        return sorted(postgis.sql(
            f"SELECT table_name FROM information_schema.tables WHERE table_schema = '{target_schema}'").split())

    def files(suffix):
        return lambda: sorted(p.stem for p in out.glob(f"*{suffix}"))

    return {
        "gdb2pg": (lambda t: GeoFileDatabase(gdb).gdb2pg(conn, schema=target_schema, tables=t), in_schema),
        "tab2pg": (lambda t: TabFileDatabase(tab).tab2pg(conn, schema=target_schema, tables=t), in_schema),
        "shp2pg": (lambda t: ShapefileDatabase(shp).shp2pg(conn, schema=target_schema, tables=t), in_schema),
        "pg2gdb": (lambda t: GeoFileDatabase(out / "o.gdb", mode="create").pg2gdb(
            conn, schema=source_schema, tables=t), lambda: sorted(gd.layer_names(out / "o.gdb"))),
        "gdb2shape": (lambda t: GeoFileDatabase(gdb).gdb2shape(out, tables=t), files(".shp")),
        "pg2shp": (lambda t: ShapefileDatabase(out).pg2shp(conn, schema=source_schema, tables=t), files(".shp")),
        "pg2tab": (lambda t: TabFileDatabase(out).pg2tab(conn, schema=source_schema, tables=t), files(".tab")),
        "tab2shp": (lambda t: TabFileDatabase(tab).tab2shp(out, tables=t), files(".shp")),
        "shp2tab": (lambda t: ShapefileDatabase(shp).shp2tab(out, tables=t), files(".tab")),
    }


METHODS = ["gdb2pg", "tab2pg", "shp2pg", "pg2gdb", "gdb2shape", "pg2shp", "pg2tab", "tab2shp", "shp2tab"]

# (tables, the names the warning gives or None for no warning, what is written)
CASES = {
    "one mistyped": (["roads", "roadz"], "'roadz'", ["roads"]),
    "all match": (["parcels", "roads"], None, ["parcels", "roads"]),
    "each named once, in the order given": (["parcel", "roadz", "parcel"], "'parcel', 'roadz'", []),
    "case differs": (("Roads",), "'Roads'", []),
    "a set": ({"roads"}, None, ["roads"]),
    "a one-shot iterator": (lambda: iter(["roadz", "roads", "parcels"]), "'roadz'", ["parcels", "roads"]),
    "not a str": (["roads", 7], "7", ["roads"]),
    "none": (None, None, ["parcels", "roads"]),
    "empty": ([], None, ["parcels", "roads"]),
}


@pytest.mark.parametrize("tables, named, written", CASES.values(), ids=CASES.keys())
@pytest.mark.parametrize("method", METHODS)
def test_names_that_select_nothing_are_named_once(postgis, pg_schema, stores, tmp_path, request, method, tables,
                                                  named, written):
    target = f"{pg_schema}_in"
    postgis.sql(f'CREATE SCHEMA "{target}"')
    request.addfinalizer(lambda: postgis.sql(f'DROP SCHEMA "{target}" CASCADE'))
    call, wrote = methods(tmp_path, postgis, stores, pg_schema, target)[method]
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        call(tables() if callable(tables) else tables)
    ours = [w for w in warned if str(w.message).startswith("tables names")]
    if named is None:
        assert ours == []
    else:
        what = "layer of the source" if method in ("gdb2pg", "pg2gdb", "gdb2shape", "pg2shp", "pg2tab") \
            else "source file's stem"
        assert [str(w.message) for w in ours] == [
            f"tables names {named}, which match no {what}: nothing was copied for "
            f"{'it' if ', ' not in named else 'them'}"]
        assert ours[0].category is RuntimeWarning and ours[0].filename == __file__
    assert wrote() == written


@pytest.mark.parametrize("cls, source, method", [(GeoFileDatabase, "src.gdb", "gdb2shape"),
                                                 (TabFileDatabase, "tab", "tab2shp")])
def test_a_str_is_one_name(tmp_path, cls, source, method):
    gd.make_gdb(tmp_path / "src.gdb", SPECS)
    for spec in SPECS:
        gd.make_file_dataset(tmp_path / "tab" / f"{spec.name}.tab", spec)
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        getattr(cls(tmp_path / source), method)(tmp_path / "out", tables="parcel")
    ours = [str(w.message) for w in warned if str(w.message).startswith("tables names")]
    assert len(ours) == 1 and ours[0].startswith("tables names 'parcel',")
    assert ours[0].endswith("(tables is one str here, not a list of names)")


def test_pg2gdbf_names_its_tables_itself(postgis, pg_schema, stores, tmp_path):
    # No allow-list: a table that the mapping names and the schema lacks is
    # GDAL's to report, in its task.
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        GeoFileDatabase(tmp_path / "fd.gdb", mode="create").pg2gdbf(postgis.connection, {"fd": ["roads"]},
                                                                    schema=pg_schema)
    assert [w for w in warned if str(w.message).startswith("tables names")] == []
