"""The connection lines of the README's "Connections" section, run as
written against the test server: a role "loader" (password "secret") and a
database "gis" are made for them, and only the server's port, which the
README gives as 5432, is put in."""

from __future__ import annotations

import ast
import re
from pathlib import Path

import pytest
from osgeo import ogr

from quillor.vexmora.gdb import GeoFileDatabase

README = Path(__file__).resolve().parent.parent / "README.md"


def connection_lines():
    section = README.read_text().split("## Connections", 1)[1]
    block = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    # One assignment per form; a mapping may continue on the next line.
    return [ast.unparse(node.value) for node in ast.parse(block).body]


LINES = connection_lines()


@pytest.fixture(scope="module")
def readme_server(postgis):
    postgis.sql("CREATE ROLE loader LOGIN PASSWORD 'secret'")
    postgis.sql("CREATE DATABASE gis OWNER loader")
    yield postgis
    postgis.sql("DROP DATABASE gis WITH (FORCE)")
    postgis.sql("DROP ROLE loader")


@pytest.fixture
def readme_environment(readme_server, monkeypatch, tmp_path):
    """What the lines that read the environment expect: the PG* variables,
    a password file and a service file for the same database."""
    port = str(readme_server.port)
    service_file = tmp_path / "pg_service.conf"
    service_file.write_text(f"[gis]\nhost=localhost\nport={port}\ndbname=gis\nuser=loader\npassword=secret\n")
    passfile = tmp_path / "pgpass"
    passfile.write_text(f"localhost:{port}:gis:loader:secret\n")
    passfile.chmod(0o600)
    for name, value in {"PGHOST": "localhost", "PGPORT": port, "PGDATABASE": "gis", "PGUSER": "loader",
                        "PGPASSWORD": "secret", "PGSERVICEFILE": str(service_file), "PGPASSFILE": str(passfile)}.items():
        monkeypatch.setenv(name, value)
    return port


def test_the_readme_shows_the_five_forms():
    kinds = [line.split(":", 1)[0] if line.startswith("'PG:") else "mapping" for line in LINES]
    assert len(LINES) == 6 and kinds.count("mapping") == 2, LINES


@pytest.mark.parametrize("line", LINES)
def test_each_connection_line_reaches_the_database(readme_environment, line, monkeypatch):
    if "None" in line:
        # The password comes from the password file (PGPASSFILE) alone.
        monkeypatch.delenv("PGPASSWORD")
    conn = eval(line.replace("5432", readme_environment))  # noqa: S307 - the README's own text
    built = GeoFileDatabase._pg_connection_string(conn)
    ds = ogr.Open(built)
    result = ds.ExecuteSQL("SELECT current_database() AS db, current_user AS usr, current_setting('application_name') AS app")
    try:
        row = result.GetNextFeature()
        assert (row["db"], row["usr"]) == ("gis", "loader")
        if isinstance(conn, dict) and "application_name" in conn:
            assert row["app"] == conn["application_name"]
    finally:
        ds.ReleaseResultSet(result)
    del ds
    assert GeoFileDatabase("unused.gdb", mode="create").get_layers_from_db(conn) == []
