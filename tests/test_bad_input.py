"""Bad input through real conversions: layer names that the formats find
hard, hostile connection values and allow-lists, and arguments of the wrong
type, each against real files and the harness's PostGIS.

What must hold: every layer either arrives whole (checked by content) or the
call fails with a clear error; no two inputs end up in one output; no value
reaches the server as a connection parameter of its own; and a refused call
leaves every store as it was.
"""

from __future__ import annotations

import hashlib
import subprocess
import uuid
from pathlib import Path

import pytest
from osgeo import gdal, ogr

import geodata as gd
import quillor.vexmora.gdb as vgdb
import quillor.vexmora.shp as vshp
import quillor.vexmora.tab as vtab
from geodata import LayerSpec
from test_calling_conventions import CONVERSION_OF, REFUSALS, ROWS, FailingTruth, resolve, type_error
from test_file_stores import make_source

gdal.UseExceptions()

GeoFileDatabase = vgdb.GeoFileDatabase
TabFileDatabase = vtab.TabFileDatabase
ShapefileDatabase = vshp.ShapefileDatabase


def ident(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def literal(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


# ------------------------------------------------------------------ stores


def specs_of(names, first_count=2):
    """One LayerSpec per name, each with a feature count of its own, so that
    an output layer tells by its content which input it came from."""
    kinds = ("point", "line", "polygon")
    return [LayerSpec(name, kinds[i % 3], first_count + i) for i, name in enumerate(names)]


def make_files(directory: Path, suffix: str, specs) -> Path:
    directory.mkdir(parents=True, exist_ok=True)
    for spec in specs:
        make_source(directory / f"{spec.name}{suffix}", spec)
    return directory


def load_tables(postgis, schema: str, scratch: Path, specs) -> None:
    """Tables named exactly as the specs: loaded by GDAL under plain names,
    then renamed (GDAL would launder the names, and fails on some)."""
    renames = []
    for spec in specs:
        plain = "t" + hashlib.md5(spec.name.encode()).hexdigest()
        src = ogr.Open(str(gd.make_file_dataset(scratch / f"{plain}.shp", LayerSpec(plain, spec.kind, spec.count))))
        options = gdal.VectorTranslateOptions(format="PostgreSQL", layerCreationOptions=[f"SCHEMA={schema}"])
        gdal.VectorTranslate(postgis.gdal_dsn(), src, options=options).Close()
        renames.append(f"ALTER TABLE {ident(schema)}.{plain} RENAME TO {ident(spec.name)};")
    postgis.sql("".join(renames))
    assert sorted(pg_tables(postgis, schema)) == sorted(s.name for s in specs)


def pg_tables(postgis, schema: str) -> list[str]:
    # A name may hold a newline: names are joined with chr(1) here.
    out = postgis.sql(
        "SELECT string_agg(table_name, chr(1) ORDER BY table_name) FROM information_schema.tables"
        f" WHERE table_schema = {literal(schema)}"
    )
    out = out[:-1] if out.endswith("\n") else out
    return out.split("\x01") if out else []


def pg_outputs(postgis, schema: str) -> dict:
    dsn = postgis.gdal_dsn(schema)
    return {name: gd.read_layer(dsn, name) for name in pg_tables(postgis, schema)}


def gdb_outputs(path: Path) -> dict:
    return {name: gd.read_layer(path, name) for name in gd.layer_names(path)} if path.exists() else {}


def file_outputs(directory: Path, suffix: str) -> dict:
    if not directory.exists():
        return {}
    return {p.name[: -len(suffix)]: gd.read_layer(p) for p in directory.iterdir() if p.name.endswith(suffix)}


def match_outputs(specs, outputs: dict) -> dict:
    """{input name: output name}: every output is exactly one input's
    features, and no input arrives twice."""
    by_count = {spec.count: spec for spec in specs}
    landed = {}
    for out_name, rows in outputs.items():
        spec = by_count.get(len(rows))
        assert spec is not None, f"output {out_name!r} with {len(rows)} features is no input's"
        gd.assert_same_features(spec, rows)
        assert spec.name not in landed, f"{spec.name!r} arrived twice: {landed[spec.name]!r}, {out_name!r}"
        landed[spec.name] = out_name
    return landed


def pg_table_name(name: str) -> str:
    """The table GDAL's PostgreSQL driver makes of a short layer name."""
    return "".join("_" if c in "'-#" else c.lower() if c.isascii() else c for c in name)


# ------------------------------------------------ names the formats find hard

LONG_A = "l" * 60 + "_first_of_two"  # these two share their first 63 bytes
LONG_B = "l" * 60 + "_second_of_two"
LONG_NON_ASCII = "é" * 40  # 80 bytes
HARD_NAMES = [
    "with space", "o'quote", 'dq"uote', "semi;colon%", "per%cent", "new\nline", "Ünïcode näme", "日本語",
    "select", "table", "user", "MixedCase", LONG_A, LONG_B, LONG_NON_ASCII, "é" * 27,
]
# Names a PostgreSQL table can hold (63 bytes at most).
PG_HARD_NAMES = [n for n in HARD_NAMES if len(n.encode()) <= 63] + ["m" * 63, "é" * 31]

# GDAL's PostgreSQL driver names the spatial index of a table after the
# table name cut at byte 53, which can fall inside a character: the load of
# such a layer fails with 'invalid byte sequence for encoding "UTF8"'.
MAY_FAIL_INTO_PG = {LONG_NON_ASCII, "é" * 27}


def check_conversion(specs, outputs: dict, error: BaseException | None, may_fail=frozenset(), name_of=None):
    landed = match_outputs(specs, outputs)
    missing = {s.name for s in specs} - set(landed)
    assert missing <= may_fail, f"lost without an error: {missing - may_fail}"
    if missing:
        assert error is not None, f"{missing} missing, yet the call returned"
    if error is not None:
        assert isinstance(error, RuntimeError), error
        assert any(name in str(error) for name in may_fail), error
        assert missing, f"the call raised, yet every layer arrived: {error}"
    if name_of is not None:
        for spec_name, out_name in landed.items():
            expected = name_of(spec_name)
            if expected is not None:
                assert out_name == expected, (spec_name, out_name)
    return landed


def run(call):
    try:
        call()
    except Exception as error:  # noqa: BLE001 - judged by check_conversion
        return error
    return None


def short_pg_name(name):
    return pg_table_name(name) if len(name.encode()) <= 63 else None






def test_hard_names_from_a_geodatabase(tmp_path, postgis, pg_schema, threads):
    source = gd.make_gdb(tmp_path / "hard.gdb", specs_of(HARD_NAMES))
    # The geodatabase keeps some names as given and launders others
    # ("with space" -> "with_space", "select" -> "select_"); what it holds is
    # what the exports see.
    specs = [LayerSpec(n, s.kind, s.count) for n, s in zip(gd.layer_names(source), specs_of(HARD_NAMES))]
    assert {"Ünïcode_näme", "日本語", "user", "MixedCase", LONG_A, LONG_B, LONG_NON_ASCII} <= {s.name for s in specs}
    db = GeoFileDatabase(source)

    error = run(lambda: db.gdb2shape(tmp_path / "shp"))
    check_conversion(specs, file_outputs(tmp_path / "shp", ".shp"), error, name_of=lambda n: n)

    error = run(lambda: db.gdb2pg(postgis.connection, schema=pg_schema))
    landed = check_conversion(specs, pg_outputs(postgis, pg_schema), error, MAY_FAIL_INTO_PG, short_pg_name)
    assert landed[LONG_A] != landed[LONG_B]


@pytest.mark.parametrize("suffix", [".tab", ".shp"])
def test_hard_names_from_files(tmp_path, postgis, pg_schema, threads, suffix):
    specs = specs_of(HARD_NAMES)
    store_cls, other = (TabFileDatabase, ".shp") if suffix == ".tab" else (ShapefileDatabase, ".tab")
    store = store_cls(make_files(tmp_path / "in", suffix, specs))

    convert = store.tab2shp if suffix == ".tab" else store.shp2tab
    error = run(lambda: convert(tmp_path / "out"))
    check_conversion(specs, file_outputs(tmp_path / "out", other), error, name_of=lambda n: n)

    to_pg = store.tab2pg if suffix == ".tab" else store.shp2pg
    error = run(lambda: to_pg(postgis.connection, schema=pg_schema))
    landed = check_conversion(specs, pg_outputs(postgis, pg_schema), error, MAY_FAIL_INTO_PG, short_pg_name)
    assert landed[LONG_A] != landed[LONG_B]


def test_hard_names_from_postgres(tmp_path, postgis, pg_schema, threads):
    specs = specs_of(PG_HARD_NAMES)
    load_tables(postgis, pg_schema, tmp_path / "setup", specs)

    for store_cls, suffix in ((TabFileDatabase, ".tab"), (ShapefileDatabase, ".shp")):
        out = tmp_path / suffix[1:]
        out.mkdir()
        store = store_cls(out)
        export = store.pg2tab if suffix == ".tab" else store.pg2shp
        error = run(lambda: export(postgis.connection, schema=pg_schema))
        check_conversion(specs, file_outputs(out, suffix), error, name_of=lambda n: n)

    target = tmp_path / "out.gdb"
    error = run(lambda: GeoFileDatabase(target, "create").pg2gdb(postgis.connection, schema=pg_schema))
    landed = check_conversion(specs, gdb_outputs(target), error)
    assert landed["select"] == "select_" and landed["user"] == "user"


# ------------------------------------------------ names that meet in one output

# (names, whether the target keeps them apart). Into PostgreSQL GDAL folds
# ASCII case and turns ' - # into _, and shortens names longer than 63 bytes
# with a hash of the name as given.
INTO_PG_PAIRS = {
    "quote laundered": (("o'quote", "o_quote"), False),
    "dash laundered": (("a-b", "a_b"), False),
    "hash laundered": (("#x", "_x"), False),
    "case of 63 bytes": (("R" + "x" * 62, "r" + "x" * 62), False),
    "case of 64 bytes": (("R" + "x" * 63, "r" + "x" * 63), True),
    "first 63 bytes shared": ((LONG_A, LONG_B), True),
    "non-ASCII case": (("Ünï", "ünï"), True),
}


@pytest.mark.parametrize("suffix", [".tab", ".shp"])
@pytest.mark.parametrize("names, apart", INTO_PG_PAIRS.values(), ids=INTO_PG_PAIRS.keys())
def test_file_sources_that_would_load_one_table(tmp_path, postgis, pg_schema, suffix, names, apart):
    specs = specs_of(names)
    store_cls = TabFileDatabase if suffix == ".tab" else ShapefileDatabase
    store = store_cls(make_files(tmp_path, suffix, specs))
    to_pg = store.tab2pg if suffix == ".tab" else store.shp2pg
    if apart:
        to_pg(postgis.connection, schema=pg_schema, overwrite=True)
        assert len(match_outputs(specs, pg_outputs(postgis, pg_schema))) == 2
    else:
        with pytest.raises(ValueError, match="would overwrite each other") as info:
            to_pg(postgis.connection, schema=pg_schema, overwrite=True)
        assert all(str(tmp_path / f"{n}{suffix}") in str(info.value) for n in names)
        assert pg_tables(postgis, pg_schema) == []


# Tables whose names share their first 51 bytes get sequences (and keys)
# that PostgreSQL names alike, cut short; made at once by two connections,
# both can pick the same name, and one load fails on it ("duplicate key value
# violates unique constraint pg_class_relname_nsp_index"). On ten threads
# about every other call failed so, before imports took turns on such names.
SHARED_PREFIX = ["p" * 51 + f"_{i}" for i in range(5)] + ["q" * 60 + f"_{i}" for i in range(5)]


@pytest.mark.parametrize("source", ["gdb", ".tab", ".shp"])
def test_long_names_sharing_a_prefix_load_at_once(tmp_path, postgis, pg_schema, monkeypatch, source):
    specs = specs_of(SHARED_PREFIX)
    for module in (vgdb, vtab, vshp):
        monkeypatch.setattr(module, "VEXMORA_THREADS", len(specs))
    if source == "gdb":
        GeoFileDatabase(gd.make_gdb(tmp_path / "in.gdb", specs)).gdb2pg(postgis.connection, schema=pg_schema)
    else:
        store_cls = TabFileDatabase if source == ".tab" else ShapefileDatabase
        store = store_cls(make_files(tmp_path, source, specs))
        (store.tab2pg if source == ".tab" else store.shp2pg)(postgis.connection, schema=pg_schema)
    assert len(match_outputs(specs, pg_outputs(postgis, pg_schema))) == len(specs)


def test_geodatabase_layers_sharing_63_bytes_load_two_tables(tmp_path, postgis, pg_schema):
    specs = specs_of([LONG_A, LONG_B, "Ünï", "ünï"])
    GeoFileDatabase(gd.make_gdb(tmp_path / "long.gdb", specs)).gdb2pg(postgis.connection, schema=pg_schema)
    assert len(match_outputs(specs, pg_outputs(postgis, pg_schema))) == 4


# Into a geodatabase: a translation writes into the layer it finds under the
# table's name (ASCII case aside), else creates one under the name laundered
# (non-alphanumerics to _, reserved words and a leading digit escaped).
INTO_GDB_PAIRS = {
    "case": (("Roads", "roads"), False),
    "space laundered": (("with space", "with_space"), False),
    "reserved word escaped": (("select", "select_"), False),
    "leading digit escaped": (("9a", "_9a"), False),
    "reserved prefix escaped": (("sde_x", "_sde_x"), False),
    "dash laundered": (("a-b", "a_b"), False),
    "both laundered alike": (("with space", "with-space"), True),
    "reserved word in two cases": (("table", "TABLE"), True),
}


@pytest.fixture(scope="module")
def pair_schemas(postgis, tmp_path_factory):
    """A schema per pair of INTO_GDB_PAIRS, holding its two tables."""
    schemas = {}
    for case, (names, _) in INTO_GDB_PAIRS.items():
        schema = f"pair_{uuid.uuid4().hex[:10]}"
        postgis.sql(f"CREATE SCHEMA {schema}")
        load_tables(postgis, schema, tmp_path_factory.mktemp("pairs"), specs_of(names))
        schemas[case] = schema
    yield schemas
    postgis.sql("".join(f"DROP SCHEMA {s} CASCADE;" for s in schemas.values()))


@pytest.mark.parametrize("mode", [None, "update", "append", "overwrite"])
@pytest.mark.parametrize("case", INTO_GDB_PAIRS)
def test_tables_that_would_meet_in_one_geodatabase_layer(tmp_path, postgis, pair_schemas, threads, case, mode):
    names, apart = INTO_GDB_PAIRS[case]
    specs = specs_of(names)
    # An earlier layer of another name, which no mode may lose.
    target = gd.make_gdb(tmp_path / "out.gdb", [LayerSpec("earlier", "point", 50)]) if mode else tmp_path / "out.gdb"
    db = GeoFileDatabase(target, "create")
    if apart:
        db.pg2gdb(postgis.connection, schema=pair_schemas[case], mode=mode)
    else:
        with pytest.raises(ValueError, match="one geodatabase layer") as info:
            db.pg2gdb(postgis.connection, schema=pair_schemas[case], mode=mode)
        assert all(repr(n) in str(info.value) for n in names)
    outputs = gdb_outputs(target)
    if mode:
        gd.assert_same_features(LayerSpec("earlier", "point", 50), outputs.pop("earlier"))
    assert len(match_outputs(specs, outputs)) == (2 if apart else 0)


@pytest.mark.parametrize("mode", [None, "append", "overwrite"])
@pytest.mark.parametrize(
    "mapping",
    [{"a": ["roads"], "b": ["roads"]}, {"a": ["roads", "roads"]}, {"a": ["Roads"], "b": ["roads"]}],
    ids=["one table in two datasets", "one table twice", "names equal but for case"],
)
def test_feature_datasets_naming_tables_that_meet(tmp_path, postgis, pg_schema, mapping, mode):
    load_tables(postgis, pg_schema, tmp_path / "setup", specs_of(["Roads", "roads"]))
    target = gd.make_gdb(tmp_path / "out.gdb", [LayerSpec("earlier", "point", 50)])
    with pytest.raises(ValueError, match="one geodatabase layer"):
        GeoFileDatabase(target).pg2gdbf(postgis.connection, mapping, schema=pg_schema, mode=mode)
    # Refused before the destination is prepared: even without a mode the
    # existing geodatabase is not replaced.
    assert gd.layer_names(target) == ["earlier"]


# GDAL reads a backslash in a path as a separator. Its Shapefile writer put a
# layer sub\x into out/sub/x.shp (or into out/x.shp beside a layer x), and
# its MapInfo reader names the layer of in/sub\x.tab "x".


def test_backslash_in_a_source_file_name(tmp_path):
    make_files(tmp_path / "in", ".tab", specs_of(["roads", "sub\\roads"]))
    out = tmp_path / "out"
    with pytest.raises(ValueError, match="would overwrite each other") as info:
        TabFileDatabase(tmp_path / "in").tab2shp(out)
    assert str(tmp_path / "in" / "sub\\roads.tab") in str(info.value)
    assert list(out.iterdir()) == []


@pytest.mark.parametrize("store_cls, suffix", [(TabFileDatabase, ".tab"), (ShapefileDatabase, ".shp")])
def test_backslash_names_are_refused_as_file_names_from_postgres(tmp_path, postgis, pg_schema, store_cls, suffix):
    specs = specs_of(["roads", "sub\\roads", "roads\\"])
    load_tables(postgis, pg_schema, tmp_path / "setup", specs)
    out = tmp_path / "base" / "out"
    (out / "sub").mkdir(parents=True)
    store = store_cls(out)
    with pytest.raises(ValueError, match="cannot be used as a file name"):
        (store.pg2tab if suffix == ".tab" else store.pg2shp)(postgis.connection, schema=pg_schema)
    outputs = file_outputs(out, suffix)
    assert sorted(outputs) == ["roads"]
    gd.assert_same_features(specs[0], outputs["roads"])
    assert sorted(p.name for p in out.iterdir()) == sorted(f"roads{s}" for s in SUFFIXES[suffix]) + ["sub"]
    assert list((out / "sub").iterdir()) == []


SUFFIXES = {".tab": (".dat", ".id", ".map", ".tab"), ".shp": (".dbf", ".prj", ".shp", ".shx")}


# --------------------------------------------- hostile connection values


def conninfo_value(text) -> str:
    return "'" + str(text).replace("\\", "\\\\").replace("'", "\\'") + "'"


def sql_in(postgis, dbname: str, text: str) -> str:
    """SQL run by psql as the harness's superuser in database `dbname`."""
    conninfo = " ".join(
        f"{k}={conninfo_value(v)}" for k, v in {**postgis.connection, "dbname": dbname}.items()
    )
    done = subprocess.run(
        [str(postgis.bindir / "psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", conninfo, "-f", "-"],
        input=text.encode(), capture_output=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.decode()  # as bytes: a carriage return stays one


@pytest.fixture(scope="module")
def postgis_template(postgis):
    """A database with PostGIS that no one connects to: a fast template."""
    name = f"tmpl_{uuid.uuid4().hex[:8]}"
    postgis.sql(f"CREATE DATABASE {name}")
    sql_in(postgis, name, "CREATE EXTENSION postgis")
    yield name
    postgis.sql(f"DROP DATABASE {name}")


# Each value is at once a role name, its password, the name of a database that
# the role owns and of a schema in it: a value read as more than one
# parameter would change the database, the user or the schemas that GDAL
# shows. (Into a schema whose name holds a backslash GDAL cannot load at all,
# see below: there the schema has a slash instead.)
HOSTILE_VALUES = {
    "space then a parameter": "x dbname=postgres",
    "quote": "o'neil",
    "quote closes early": "' dbname=postgres user=postgres",
    "double quote": 'say "hi"',
    "backslash": "back\\slash",
    "trailing backslash": "ends\\",
    "newline then a parameter": "line\nuser=postgres",
    "carriage return": "cr\rdbname=postgres",
    "tab": "tab\there",
    "equals": "a=b",
    "GDAL option schemas": "schemas=public",
    "GDAL option tables": "tables=spatial_ref_sys",
    "GDAL option active_schema": "active_schema=pg_catalog",
    "libpq options": "x options=-csearch_path=pg_catalog",
    "leading space": " lead",
    "non-ASCII": "jürgen Ü",
}


def schema_for(value: str) -> str:
    return value.replace("\\", "/")


@pytest.fixture
def hostile_login(postgis, postgis_template, request):
    value = request.param
    postgis.sql(
        f"CREATE ROLE {ident(value)} LOGIN PASSWORD {literal(value)};"
        f"CREATE DATABASE {ident(value)} TEMPLATE {postgis_template} OWNER {ident(value)}"
    )
    sql_in(postgis, value, f"CREATE SCHEMA {ident(schema_for(value))} AUTHORIZATION {ident(value)}")
    yield value
    postgis.sql(f"DROP DATABASE {ident(value)} WITH (FORCE); DROP ROLE {ident(value)}")


@pytest.mark.parametrize("hostile_login", HOSTILE_VALUES.values(), ids=HOSTILE_VALUES.keys(), indirect=True)
def test_hostile_values_reach_the_server_as_one_parameter_each(tmp_path, postgis, hostile_login):
    value, schema = hostile_login, schema_for(hostile_login)
    mapping = {**postgis.connection, "dbname": value, "user": value, "password": value}
    spec = LayerSpec("roads", "line", 7)
    db = GeoFileDatabase(gd.make_gdb(tmp_path / "in.gdb", [spec]))

    db.gdb2pg(mapping, schema=schema)
    # The table is in the named database and schema, owned by the named role:
    # the load ran as that user there.
    owner = sql_in(postgis, value, f"SELECT tableowner FROM pg_tables WHERE schemaname = {literal(schema)}")
    assert owner == f"{value}\n"
    assert sql_in(postgis, value, "SELECT current_database()") == f"{value}\n"

    assert db.get_layers_from_db(mapping, schema) == ["roads"]
    ShapefileDatabase(tmp_path / "shp", "create").pg2shp(mapping, schema=schema)
    gd.assert_same_features(spec, gd.read_layer(tmp_path / "shp" / "roads.shp"))
    GeoFileDatabase(tmp_path / "out.gdb", "create").pg2gdb(mapping, schema=schema)
    gd.assert_same_features(spec, gd.read_layer(tmp_path / "out.gdb", "roads"))


def test_a_schema_holding_a_backslash_fails_the_load_clearly(tmp_path, postgis, pg_schema):
    # GDAL's PostgreSQL driver does not find a schema whose name holds a
    # backslash when it creates a table ('Schema "a\b" does not exist'); the
    # load fails and writes nothing.
    schema = f"{pg_schema}\\b"
    postgis.sql(f"CREATE SCHEMA {ident(schema)}")
    try:
        db = GeoFileDatabase(gd.make_gdb(tmp_path / "in.gdb", [LayerSpec("roads")]))
        with pytest.raises(RuntimeError, match="does not exist"):
            db.gdb2pg(postgis.connection, schema=schema)
        assert pg_tables(postgis, schema) == []
    finally:
        postgis.sql(f"DROP SCHEMA {ident(schema)} CASCADE")


# ------------------------------------------ a world that refused calls leave alone


class World:
    """Real stores for calls that must be refused: each store holds something
    that the call, had it run, would have replaced, removed or added to."""

    def __init__(self, root: Path, postgis, schema: str):
        self.root, self.postgis, self.schema = root, postgis, schema
        source = [LayerSpec("roads", "line", 9), LayerSpec("rivers", "polygon", 4)]
        self.gdb = GeoFileDatabase(gd.make_gdb(root / "src.gdb", source))
        self.target = GeoFileDatabase(gd.make_gdb(root / "target.gdb", [LayerSpec("keep", "point", 3)]))
        self.tab = TabFileDatabase(make_files(root / "tabs", ".tab", source))
        self.shp = ShapefileDatabase(make_files(root / "shps", ".shp", source))
        self.out = root / "out"
        self.out.mkdir()
        for name in ("roads.dbf", "roads.dat", "rivers.shp", "keep.txt"):
            (self.out / name).write_text("earlier")
        self.tab_out = TabFileDatabase(self.out)
        self.shp_out = ShapefileDatabase(self.out)
        load_tables(postgis, schema, root / "setup", [LayerSpec("roads", "line", 5), LayerSpec("rivers", "polygon", 2)])

    def state(self):
        files = {}
        for path in sorted(self.root.rglob("*")):
            # The lock file beside a geodatabase is the package's own: any
            # call that reads or writes the geodatabase makes it, and it
            # holds no data.
            if path.name.endswith(".vexmora-lock"):
                continue
            if "setup" not in path.relative_to(self.root).parts:
                files[str(path.relative_to(self.root))] = path.read_bytes() if path.is_file() else None
        tables = self.postgis.sql(
            "SELECT table_schema, table_name, (xpath('/row/c/text()', query_to_xml("
            "format('SELECT count(*) AS c FROM %I.%I', table_schema, table_name), false, true, '')))[1]::text"
            " FROM information_schema.tables WHERE table_schema NOT IN ('pg_catalog', 'information_schema')"
            " ORDER BY 1, 2"
        )
        threads = tuple(m.VEXMORA_THREADS for m in (vgdb, vtab, vshp))
        return files, tables, threads

    def pg_calls(self, connection, schema=None):
        """Every PostgreSQL method, called as destructively as it can be."""
        schema = self.schema if schema is None else schema
        return {
            "gdb2pg": lambda: self.gdb.gdb2pg(connection, schema=schema, overwrite=True),
            "pg2gdb": lambda: self.target.pg2gdb(connection, schema=schema),
            "pg2gdbf": lambda: self.target.pg2gdbf(connection, {"ds": ["roads"]}, schema=schema),
            "get_layers_from_db": lambda: self.gdb.get_layers_from_db(connection, schema),
            "tab2pg": lambda: self.tab.tab2pg(connection, schema=schema, overwrite=True),
            "pg2tab": lambda: self.tab_out.pg2tab(connection, schema=schema),
            "shp2pg": lambda: self.shp.shp2pg(connection, schema=schema, overwrite=True),
            "pg2shp": lambda: self.shp_out.pg2shp(connection, schema=schema),
        }


@pytest.fixture(scope="module")
def world(tmp_path_factory, postgis):
    schema = f"w_{uuid.uuid4().hex[:10]}"
    postgis.sql(f"CREATE SCHEMA {schema}")
    yield World(tmp_path_factory.mktemp("world"), postgis, schema)
    postgis.sql(f"DROP SCHEMA {schema} CASCADE")


def assert_refused_alone(world, call, error, match=None):
    before = world.state()
    with pytest.raises(error, match=match) as info:
        call()
    assert world.state() == before
    return info.value


CONNECTION_KEYS = ["host", "port", "dbname", "user", "password"]
METHODS = ["gdb2pg", "pg2gdb", "pg2gdbf", "get_layers_from_db", "tab2pg", "pg2tab", "shp2pg", "pg2shp"]


@pytest.mark.parametrize("key", CONNECTION_KEYS + ["schema"])
@pytest.mark.parametrize("method", METHODS)
def test_nul_in_a_connection_value_is_refused(world, postgis, method, key):
    good = str(postgis.connection[key]) if key != "schema" else world.schema
    mapping = dict(postgis.connection)
    if key != "schema":
        mapping[key] = good[:2] + "\0" + good[2:]
    schema = good[:2] + "\0" + good[2:] if key == "schema" else None
    error = assert_refused_alone(world, world.pg_calls(mapping, schema)[method], ValueError, "NUL character")
    assert repr(key if key != "schema" else "schemas") in str(error)


@pytest.mark.parametrize("method", ["gdb2pg", "tab2pg", "shp2pg"])
def test_nul_in_the_schema_of_a_load_with_a_ready_string_is_refused(world, postgis, method):
    # A ready string leaves the schema to GDAL's creation options, which would
    # take "public\0x" for "public".
    call = world.pg_calls(postgis.gdal_dsn(), schema=world.schema + "\0x")[method]
    assert_refused_alone(world, call, ValueError, "NUL character")


@pytest.mark.parametrize(
    "key, value",
    [("host", "{host} dbname={dbname}"), ("host", "{host}\nport={port}"), ("host", "{host} schemas=public"),
     ("port", "{port} dbname={dbname}"), ("port", "{port}\thost={host}"), ("port", "{port} tables=roads")],
    ids=["host-space", "host-newline", "host-gdal-option", "port-space", "port-tab", "port-gdal-option"],
)
@pytest.mark.parametrize("method", METHODS)
def test_host_and_port_that_carry_a_parameter_do_not_connect(world, postgis, method, key, value):
    # Read as two parameters, each value would still reach the harness's
    # server; read as one, it names no host or port at all.
    mapping = {**postgis.connection, key: value.format(**postgis.connection)}
    error = assert_refused_alone(world, world.pg_calls(mapping)[method], RuntimeError)
    assert any(text in str(error) for text in ("could not translate host name", "invalid integer value")), error


# ------------------------------------------------------ hostile allow-lists

# Entries that name no layer, whatever they hold; `tables` is only compared
# with layer names, so each selects nothing.
HOSTILE_TABLES = [
    "' OR '1'='1", "roads; DROP TABLE roads", "*", "%", "_oads", "ROADS", " roads", "roads\n", "roads\0",
    "\0", "", "schemas=public", "tables=roads", "active_schema=public", "..", "/", "\\", 'r"oads', "r'oads",
]


def test_hostile_allow_list_entries_select_nothing(tmp_path, postgis, pg_schema):
    specs = [LayerSpec("roads", "line", 5), LayerSpec("rivers", "polygon", 3)]
    wanted = ["rivers"]
    tables = HOSTILE_TABLES + wanted
    load_tables(postgis, pg_schema, tmp_path / "setup", specs)
    gdb = GeoFileDatabase(gd.make_gdb(tmp_path / "src.gdb", specs))
    tab = TabFileDatabase(make_files(tmp_path / "tabs", ".tab", specs))
    shp = ShapefileDatabase(make_files(tmp_path / "shps", ".shp", specs))
    loaded = {}
    for name, store in (("gdb", gdb), ("tab", tab), ("shp", shp)):
        schema = f"{pg_schema}_{name}"
        postgis.sql(f"CREATE SCHEMA {schema}")
        loaded[name] = schema
    try:
        gdb.gdb2pg(postgis.connection, schema=loaded["gdb"], tables=tables)
        tab.tab2pg(postgis.connection, schema=loaded["tab"], tables=tables)
        shp.shp2pg(postgis.connection, schema=loaded["shp"], tables=tables)
        for schema in loaded.values():
            assert match_outputs(specs, pg_outputs(postgis, schema)) == {"rivers": "rivers"}
    finally:
        postgis.sql("".join(f"DROP SCHEMA {s} CASCADE;" for s in loaded.values()))

    gdb.gdb2shape(tmp_path / "gdb2shape", tables=tables)
    tab.tab2shp(tmp_path / "tab2shp", tables=tables)
    shp.shp2tab(tmp_path / "shp2tab", tables=tables)
    GeoFileDatabase(tmp_path / "pg2gdb.gdb", "create").pg2gdb(postgis.connection, schema=pg_schema, tables=tables)
    # A store made in "create" mode on a missing path is a directory to be made.
    TabFileDatabase(tmp_path / "pg2tab", "create").pg2tab(postgis.connection, schema=pg_schema, tables=tables)
    ShapefileDatabase(tmp_path / "pg2shp", "create").pg2shp(postgis.connection, schema=pg_schema, tables=tables)
    outputs = {
        "gdb2shape": file_outputs(tmp_path / "gdb2shape", ".shp"),
        "tab2shp": file_outputs(tmp_path / "tab2shp", ".shp"),
        "shp2tab": file_outputs(tmp_path / "shp2tab", ".tab"),
        "pg2gdb": gdb_outputs(tmp_path / "pg2gdb.gdb"),
        "pg2tab": file_outputs(tmp_path / "pg2tab", ".tab"),
        "pg2shp": file_outputs(tmp_path / "pg2shp", ".shp"),
    }
    for method, found in outputs.items():
        assert match_outputs(specs, found) == {"rivers": "rivers"}, method
    assert pg_tables(postgis, pg_schema) == ["rivers", "roads"]


# ------------------------------------------------------- arguments of the wrong type

PUBLIC_ROWS = [row for row in ROWS if not row.name.startswith("_") or row.name == "__init__"]


def valid_arguments(world, postgis, row) -> dict:
    """Real arguments under which the call would do all it can: overwrite,
    replace the geodatabase, clean up earlier outputs."""
    kind = row.module
    instances = {
        ("gdb", "__init__"): GeoFileDatabase.__new__(GeoFileDatabase),
        ("gdb", "gdb2pg"): world.gdb, ("gdb", "gdb2shape"): world.gdb, ("gdb", "get_layers_from_db"): world.gdb,
        ("gdb", "pg2gdb"): world.target, ("gdb", "pg2gdbf"): world.target,
        ("tab", "__init__"): TabFileDatabase.__new__(TabFileDatabase),
        ("tab", "tab2pg"): world.tab, ("tab", "tab2shp"): world.tab, ("tab", "pg2tab"): world.tab_out,
        ("shp", "__init__"): ShapefileDatabase.__new__(ShapefileDatabase),
        ("shp", "shp2pg"): world.shp, ("shp", "shp2tab"): world.shp, ("shp", "pg2shp"): world.shp_out,
    }
    return {
        "self": instances.get((kind, row.name)),
        "connection": postgis.connection,
        "schema": world.schema,
        "overwrite": True,
        "tables": None,
        "mode": "open" if row.name == "__init__" else None,
        "feature_mapping": {"ds": ["roads"]},
        "output_dir": world.out,
        "gdb_path": world.gdb.gdb_path,
        "tab_path": world.tab.tab_path,
        "shp_path": world.shp.shp_path,
        "n": 3,
    }


def wrong_type_cases():
    for row in PUBLIC_ROWS:
        for name, _ in row.params:
            conversion = CONVERSION_OF.get(row.annotation(name) or "")
            for kind, value in REFUSALS:
                if kind == conversion:
                    yield pytest.param(row, name, conversion, value, id=f"{row.id}-{name}-{type(value).__name__}")


@pytest.mark.parametrize("row, arg, conversion, value", wrong_type_cases())
def test_wrong_type_is_refused_and_touches_nothing(world, postgis, row, arg, conversion, value):
    _, fn = resolve(row)
    if value == "truth":
        value = FailingTruth()
    given = {**valid_arguments(world, postgis, row), arg: value}
    args = [given[name] for name, _ in row.positional]
    kwargs = {name: given[name] for name, _ in row.keyword_only}
    before = world.state()
    with pytest.raises(Exception) as info:
        fn(*args, **kwargs)
    if conversion == "bool":
        assert info.value is value.error
    elif conversion == "int" and not isinstance(value, (type(None), str, bytes, list)):
        with pytest.raises(Exception) as expected:
            int(value)
        assert (type(info.value), str(info.value)) == (type(expected.value), str(expected.value))
    else:
        assert (type(info.value), str(info.value)) == (TypeError, type_error(arg, conversion, value))
    assert world.state() == before
