"""Connection input to GDAL's "PG:" string, in all three classes, and what a
real PostGIS server makes of the strings built."""

from __future__ import annotations

import collections
import uuid

import pytest
from osgeo import gdal, ogr

import geodata as gd
import quillor.vexmora.gdb as vgdb
import quillor.vexmora.shp as vshp
import quillor.vexmora.tab as vtab

gdal.UseExceptions()

CLASSES = [vgdb.GeoFileDatabase, vtab.TabFileDatabase, vshp.ShapefileDatabase]


@pytest.fixture(params=CLASSES, ids=lambda cls: cls.__name__)
def normalize(request):
    return request.param._pg_connection_string


def conn(**overrides):
    base = {"host": "db.example", "port": 5433, "dbname": "gis", "user": "loader", "password": "s3cret"}
    base.update(overrides)
    return {k: v for k, v in base.items() if v is not _DROP}


_DROP = object()


class Formatted:
    """A value whose text comes from its own formatting."""

    def __format__(self, spec):
        assert spec == ""
        return "formatted"


class Unformattable:
    def __format__(self, spec):
        raise ArithmeticError("no text for this value")


# (mapping, schema argument or None for the default, expected string)
STRING_CASES = {
    "all keys, int port": (conn(), None, "PG:host=db.example port=5433 dbname=gis user=loader password=s3cret schemas=public"),
    "no port gives 5432": (
        conn(port=_DROP),
        None,
        "PG:host=db.example port=5432 dbname=gis user=loader password=s3cret schemas=public",
    ),
    "None leaves port and password to libpq": (
        conn(port=None, password=None),
        None,
        "PG:host=db.example dbname=gis user=loader schemas=public",
    ),
    "all five None": (conn(host=None, port=None, dbname=None, user=None, password=None), None, "PG:schemas=public"),
    "port as text": (conn(port="6000"), None, "PG:host=db.example port=6000 dbname=gis user=loader password=s3cret schemas=public"),
    "float and formatted values": (
        conn(port=5432.0, host=Formatted()),
        None,
        "PG:host=formatted port=5432.0 dbname=gis user=loader password=s3cret schemas=public",
    ),
    "libpq keywords follow the five, in the mapping's order, quoted": (
        {"sslmode": "require", **conn(), "application_name": "nightly load", "connect_timeout": 5, "passfile": None},
        "gis_data",
        "PG:host=db.example port=5433 dbname=gis user=loader password=s3cret sslmode=require "
        "application_name='nightly load' connect_timeout=5 schemas=gis_data",
    ),
    "a comma schema is made current, not split": (
        conn(),
        "a,b",
        "PG:host=db.example port=5433 dbname=gis user=loader password=s3cret active_schema=a,b",
    ),
    "ordinary punctuation and non-ASCII stay bare": (
        conn(password='p@ss:w0rd;"x"', user="jürgen"),
        None,
        'PG:host=db.example port=5433 dbname=gis user=jürgen password=p@ss:w0rd;"x" schemas=public',
    ),
    "space is quoted": (
        conn(password="x dbname=postgres"),
        None,
        "PG:host=db.example port=5433 dbname=gis user=loader password='x dbname=postgres' schemas=public",
    ),
    "quote and backslash escaped": (
        conn(password="a'b\\c"),
        None,
        "PG:host=db.example port=5433 dbname=gis user=loader password='a\\'b\\\\c' schemas=public",
    ),
    "empty value quoted": (conn(password=""), None, "PG:host=db.example port=5433 dbname=gis user=loader password='' schemas=public"),
    "tab and newline quoted": (
        conn(user="a\tb", password="line1\nhost=evil"),
        None,
        "PG:host=db.example port=5433 dbname=gis user='a\tb' password='line1\nhost=evil' schemas=public",
    ),
    "schema with a space quoted": (
        conn(),
        "my data",
        "PG:host=db.example port=5433 dbname=gis user=loader password=s3cret schemas='my data'",
    ),
}


@pytest.mark.parametrize("mapping, schema, expected", STRING_CASES.values(), ids=STRING_CASES.keys())
def test_mapping_builds_the_exact_string(normalize, mapping, schema, expected):
    before = dict(mapping)
    result = normalize(mapping) if schema is None else normalize(mapping, schema=schema)
    assert result == expected
    assert type(result) is str
    assert mapping == before


# Keys that libpq does not know: refused, named, whatever their value.
UNKNOWN_KEYS = {
    "misspelt": ("sslmod", "require", "'sslmod' is not a libpq connection keyword$"),
    "case differs": ("SSLMODE", "require", "'SSLMODE' is not a libpq"),
    "None value": ("bogus", None, "'bogus' is not a libpq"),
    "GDAL's own option": ("tables", "t", "'tables' is not a libpq"),
    "schema": ("schema", "city", "'schema' is not a libpq connection keyword: give the schema as the schema argument"),
    "not a str": (7, "x", "7 is not a libpq"),
}


@pytest.mark.parametrize("key, value, message", UNKNOWN_KEYS.values(), ids=UNKNOWN_KEYS.keys())
def test_unknown_key_is_refused_naming_it(normalize, key, value, message):
    for mapping in ({**conn(), key: value}, Recording({**conn(), key: value})):
        with pytest.raises(ValueError, match=f"^connection key {message}"):
            normalize(mapping)


def test_positional_and_keyword_forms_agree(normalize):
    mapping = conn()
    assert normalize(mapping, "s") == normalize(connection=mapping, schema="s") == normalize(mapping, schema="s")


class Recording(collections.abc.Mapping):
    """A mapping that logs every access; `missing` keys raise KeyError."""

    def __init__(self, data):
        self.data = data
        self.log = []

    def __getitem__(self, key):
        self.log.append(("item", key))
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)

    def get(self, key, default=None):
        self.log.append(("get", key, default))
        return self.data.get(key, default)


def test_mapping_is_read_in_order_host_port_dbname_user_password(normalize):
    mapping = Recording(conn(port=_DROP))
    normalize(mapping, "s")
    assert mapping.log == [("item", "host"), ("get", "port", 5432), ("item", "dbname"), ("item", "user"), ("item", "password")]


@pytest.mark.parametrize(
    "missing, expected_key",
    [
        (("host", "dbname", "user", "password"), "host"),
        (("port", "host"), "host"),
        (("dbname", "password"), "dbname"),
        (("user", "password"), "user"),
        (("password",), "password"),
    ],
)
def test_missing_key_names_the_first_in_reading_order(normalize, missing, expected_key):
    with pytest.raises(KeyError) as info:
        normalize(conn(**{k: _DROP for k in missing}))
    assert info.value.args == (expected_key,)


def test_non_dict_mapping_passes_its_other_keys(normalize):
    mapping = Recording({**conn(), "application_name": "job"})
    assert normalize(mapping).endswith(" password=s3cret application_name=job schemas=public")
    assert mapping.log[-1] == ("item", "application_name")


def test_non_dict_mapping_uses_its_own_item_access(normalize):
    # A defaulting mapping (not exactly a dict) supplies its own values.
    mapping = collections.defaultdict(lambda: "dflt", {"dbname": "gis"})
    assert normalize(mapping) == "PG:host=dflt port=5432 dbname=gis user=dflt password=dflt schemas=public"


class ItemsOnly:
    def __init__(self):
        self.read = []

    def __getitem__(self, key):
        self.read.append(key)
        return "v"


def test_mapping_without_get_fails_after_host(normalize):
    mapping = ItemsOnly()
    with pytest.raises(AttributeError, match="get"):
        normalize(mapping)
    assert mapping.read == ["host"]


@pytest.mark.parametrize("connection", [None, 5432, b"PG:host=x", ["host"], 1.5])
def test_non_mapping_fails_at_host(normalize, connection):
    with pytest.raises(TypeError):
        normalize(connection)


def test_value_conversion_error_propagates(normalize):
    with pytest.raises(ArithmeticError, match="no text for this value"):
        normalize(conn(user=Unformattable()))


def test_nul_character_is_refused(normalize):
    with pytest.raises(ValueError, match="password"):
        normalize(conn(password="ab\0cd"))


class ConnText(str):
    pass


def test_str_subclass_is_refused(normalize):
    with pytest.raises(TypeError) as info:
        normalize(ConnText("PG:host=x"))
    assert str(info.value) == "Expected str, got ConnText"


@pytest.mark.parametrize("ready", ["PG:host=x dbname='a b' schemas=raw", "", "not a PG string"])
def test_ready_string_passes_through_as_the_same_object(normalize, ready):
    ready = "".join(list(ready))  # a fresh object, not an interned constant
    assert normalize(ready) is ready
    assert normalize(ready, "other") is ready


@pytest.mark.parametrize("schema", [None, ConnText("public"), b"public", 1])
def test_schema_is_checked_before_anything_else(normalize, schema):
    mapping = Recording(conn())
    for connection in ("PG:host=x", mapping, ConnText("PG:")):
        with pytest.raises(TypeError) as info:
            normalize(connection, schema)
        assert str(info.value) == (
            f"Argument 'schema' has incorrect type (expected str, got {type(schema).__name__})"
        )
    assert mapping.log == []


def test_binding_errors(normalize):
    name = "_pg_connection_string"
    with pytest.raises(TypeError, match=rf"^{name}\(\) got an unexpected keyword argument 'schemas'$"):
        normalize(conn(), schemas="x")
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes at most"):
        normalize(conn(), "a", "b")


def test_geodatabase_copy_is_a_class_method():
    # Through an instance the class is bound, not the instance.
    instance = vgdb.GeoFileDatabase("nowhere.gdb", mode="create")
    assert instance._pg_connection_string(conn()) == vgdb.GeoFileDatabase._pg_connection_string(conn())
    assert vtab.TabFileDatabase.__dict__["_pg_connection_string"].__class__ is staticmethod
    assert vgdb.GeoFileDatabase.__dict__["_pg_connection_string"].__class__ is classmethod


# --- what the server makes of it ---------------------------------------------


def session_identity(connection_string):
    """(current_database(), current_user) of a GDAL connection."""
    ds = ogr.Open(connection_string)
    result = ds.ExecuteSQL("SELECT current_database() AS db, current_user AS usr")
    try:
        feature = result.GetNextFeature()
        return feature["db"], feature["usr"]
    finally:
        ds.ReleaseResultSet(result)


def sql_literal(text):
    return "'" + text.replace("'", "''") + "'"


def sql_ident(text):
    return '"' + text.replace('"', '""') + '"'


@pytest.fixture
def make_role(postgis):
    """make_role(password, name=None) -> role name; the roles are dropped afterwards."""
    made = []

    def make(password, name=None):
        name = name or f"r_{uuid.uuid4().hex[:10]}"
        postgis.sql(f"CREATE ROLE {sql_ident(name)} LOGIN PASSWORD {sql_literal(password)}")
        made.append(name)
        return name

    yield make
    for name in made:
        postgis.sql(f"DROP ROLE {sql_ident(name)}")


HOSTILE_PASSWORDS = {
    "another dbname": "x dbname=postgres",
    "spaces quotes backslashes": "a b'c\\d \\' e''",
    "newline then host": "p\nhost=198.51.100.7",
    "quote closes early": "' dbname=postgres user=postgres",
    "trailing backslash": "ends with \\",
    "only a quote": "'",
    "tab": "tab\tinside",
}


@pytest.mark.parametrize("password", HOSTILE_PASSWORDS.values(), ids=HOSTILE_PASSWORDS.keys())
def test_hostile_password_logs_in_to_the_named_database(postgis, make_role, password):
    role = make_role(password)
    built = vgdb.GeoFileDatabase._pg_connection_string({**postgis.connection, "user": role, "password": password})
    assert session_identity(built) == (postgis.connection["dbname"], role)


def test_password_does_not_stand_in_for_another_one(postgis, make_role):
    # The role's password is "x"; the value "x dbname=postgres" is one wrong
    # password, not "x" followed by a second parameter.
    role = make_role("x")
    built = vgdb.GeoFileDatabase._pg_connection_string(
        {**postgis.connection, "user": role, "password": "x dbname=postgres"}
    )
    with pytest.raises(RuntimeError, match="password authentication failed"):
        ogr.Open(built)


def test_odd_role_and_database_names_connect(postgis, make_role):
    role = make_role("pw", name=f"odd 'role' \\{uuid.uuid4().hex[:6]}")
    dbname = f"my db's {uuid.uuid4().hex[:6]}"
    postgis.sql(f"CREATE DATABASE {sql_ident(dbname)} OWNER {sql_ident(role)}")
    try:
        built = vtab.TabFileDatabase._pg_connection_string(
            {**postgis.connection, "dbname": dbname, "user": role, "password": "pw"}
        )
        assert session_identity(built) == (dbname, role)
    finally:
        postgis.sql(f"DROP DATABASE {sql_ident(dbname)}")


@pytest.mark.parametrize("schema", ["with space", "o'neil", "back\\slash", "public dbname=postgres"])
def test_quoted_schema_selects_that_schema(postgis, schema):
    # A table of its own in the odd schema and one in a plain schema: the
    # built string lists the odd one alone, by bare table name, in the
    # database that the mapping names.
    tag = uuid.uuid4().hex[:8]
    schema = f"{schema} {tag}"
    plain = f"plain_{tag}"
    postgis.sql(
        f"CREATE SCHEMA {sql_ident(schema)}; CREATE SCHEMA {plain};"
        f"CREATE TABLE {sql_ident(schema)}.odd_t (id int, geom geometry(Point, 4326));"
        f"CREATE TABLE {plain}.plain_t (id int, geom geometry(Point, 4326));"
    )
    try:
        built = vgdb.GeoFileDatabase._pg_connection_string(postgis.connection, schema)
        ds = ogr.Open(built)
        assert [ds.GetLayerByIndex(i).GetName() for i in range(ds.GetLayerCount())] == ["odd_t"]
        assert session_identity(built)[0] == postgis.connection["dbname"]
    finally:
        postgis.sql(f"DROP SCHEMA {sql_ident(schema)} CASCADE; DROP SCHEMA {plain} CASCADE")


# (libpq keywords beyond the five, a query, what the session answers)
PASSED_ON = {
    "application_name": ({"application_name": "nightly load"}, "current_setting('application_name')", "nightly load"),
    "options": ({"options": "-c statement_timeout=4321"}, "current_setting('statement_timeout')", "4321ms"),
    "connect_timeout and gssencmode": ({"connect_timeout": 7, "gssencmode": "disable"}, "1", 1),
}


def session_value(connection_string, expression):
    ds = ogr.Open(connection_string)
    result = ds.ExecuteSQL(f"SELECT {expression} AS v")
    try:
        return result.GetNextFeature()["v"]
    finally:
        ds.ReleaseResultSet(result)


@pytest.mark.parametrize("extra, expression, expected", PASSED_ON.values(), ids=PASSED_ON.keys())
def test_libpq_keywords_reach_the_session(postgis, normalize, extra, expression, expected):
    assert session_value(normalize({**postgis.connection, **extra}), expression) == expected


def test_sslmode_require_is_not_dropped(postgis, normalize):
    # The test server has no SSL: a kept sslmode=require fails the login.
    with pytest.raises(RuntimeError, match="SSL"):
        ogr.Open(normalize({**postgis.connection, "sslmode": "require"}))


@pytest.fixture
def no_pg_environment(monkeypatch):
    for name in ("PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE", "PGPASSFILE", "PGSERVICE", "PGSERVICEFILE"):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


def test_none_password_and_port_are_libpqs_to_find(postgis, no_pg_environment, tmp_path):
    # Before, None went to the server as the text "None".
    mapping = {**postgis.connection, "password": None, "port": None}
    c = postgis.connection
    passfile = tmp_path / "pgpass"
    passfile.write_text(f"{c['host']}:{c['port']}:*:{c['user']}:{c['password']}\n")
    passfile.chmod(0o600)
    no_pg_environment.setenv("PGPORT", str(c["port"]))
    sources = {
        "PGPASSWORD": ({}, {"PGPASSWORD": c["password"]}),
        "passfile keyword": ({"passfile": str(passfile)}, {}),
        "PGPASSFILE": ({}, {"PGPASSFILE": str(passfile)}),
    }
    for label, (extra, env) in sources.items():
        with no_pg_environment.context() as patch:
            for name, value in env.items():
                patch.setenv(name, value)
            built = vgdb.GeoFileDatabase._pg_connection_string({**mapping, **extra})
            assert " password=" not in built and " port=" not in built, label
            assert session_identity(built) == (c["dbname"], c["user"]), label


def test_unknown_key_fails_before_anything_is_opened(postgis, tmp_path):
    # pg2gdb would otherwise remove and re-create the geodatabase first.
    out = gd.make_gdb(tmp_path / "keep.gdb", [gd.LayerSpec("keep", "point", 2)])
    before = sorted(p.name for p in out.iterdir())
    with pytest.raises(ValueError, match="'sslmod'"):
        vgdb.GeoFileDatabase(out).pg2gdb({**postgis.connection, "sslmod": "require"})
    assert sorted(p.name for p in out.iterdir()) == before


@pytest.mark.parametrize("password", ["abcschemas=zzz", "tables=t1", "xactive_schema=a"])
def test_password_holding_a_gdal_option_name(postgis, make_role, password):
    role = make_role(password)
    built = vgdb.GeoFileDatabase._pg_connection_string({**postgis.connection, "user": role, "password": password})
    assert session_identity(built) == (postgis.connection["dbname"], role)
