"""The PostGIS test harness: the session cluster, its authentication, and the
pgcluster command that `tools/devenv run --postgis` relies on."""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import sys
from pathlib import Path

import pytest
from osgeo import gdal

import geodata as gd
import pgcluster

gdal.UseExceptions()


def test_database_has_postgis(postgis):
    db, user, version = postgis.sql("SELECT current_database(), current_user, postgis_lib_version()").strip().split("|")
    assert (db, user) == (postgis.connection["dbname"], postgis.connection["user"])
    assert version.split(".")[0] == "3"


def test_geometry_table_is_seen_by_gdal(postgis, pg_schema):
    postgis.sql(
        f"""
        CREATE TABLE "{pg_schema}".pts (id integer PRIMARY KEY, name text, geom geometry(Point, 4326));
        INSERT INTO "{pg_schema}".pts VALUES
            (1, 'a', ST_SetSRID(ST_MakePoint(1, 2), 4326)),
            (2, 'b', ST_SetSRID(ST_MakePoint(-3.5, 40.25), 4326));
        """
    )
    assert postgis.sql(
        f"SELECT type, srid FROM geometry_columns WHERE f_table_schema = '{pg_schema}'"
    ).split() == ["POINT|4326"]

    # The integer primary key becomes the feature id.
    with gdal.OpenEx(postgis.gdal_dsn(pg_schema), gdal.OF_VECTOR) as ds:
        names = [ds.GetLayer(i).GetName() for i in range(ds.GetLayerCount())]
        layer = ds.GetLayerByName("pts")
        rows = sorted((f.GetFID(), f["name"], f.GetGeometryRef().ExportToIsoWkt()) for f in layer)
        srid = layer.GetSpatialRef().GetAuthorityCode(None)
    assert names == ["pts"]
    assert rows == [(1, "a", "POINT (1 2)"), (2, "b", "POINT (-3.5 40.25)")]
    assert srid == "4326"


@pytest.mark.parametrize(
    "client, via, password",
    [
        ("psql", "tcp", "wrong"),
        ("psql", "tcp", None),
        ("psql", "socket", "wrong"),
        ("psql", "socket", None),
        ("gdal", "tcp", "wrong"),
    ],
)
def test_login_needs_the_password(postgis, client, via, password):
    host = postgis.connection["host"] if via == "tcp" else postgis.socket_dir
    if client == "gdal":
        conn = {**postgis.connection, "host": host, "password": password}
        with pytest.raises(RuntimeError, match="password authentication failed"):
            gdal.OpenEx("PG:" + " ".join(f"{k}={v}" for k, v in conn.items()), gdal.OF_VECTOR)
        return
    env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
    env.update(postgis.env, PGHOST=host, PGPASSFILE=os.devnull)
    if password is None:
        del env["PGPASSWORD"]
    else:
        env["PGPASSWORD"] = password
    r = subprocess.run(
        [str(postgis.bindir / "psql"), "-X", "-w", "-c", "SELECT 1"],
        env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
    )
    assert r.returncode != 0
    expected = "password authentication failed" if password else "no password supplied"
    assert expected in r.stderr


def _port_open(port: int) -> bool:
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


@pytest.mark.parametrize(
    "end, expected_status",
    [
        ("exit 3", 3),
        (signal.SIGTERM, 128 + signal.SIGTERM),
        (signal.SIGHUP, 128 + signal.SIGHUP),
        # The command's owner dies without cleaning up: the watchdog must.
        (signal.SIGKILL, -signal.SIGKILL),
    ],
    ids=["exit", "sigterm", "sighup", "sigkill"],
)
def test_pgcluster_command_cleans_up(tmp_path, end, expected_status):
    info = tmp_path / "info"
    script = (
        'psql -X -Atc "SHOW data_directory" > info.tmp && echo "$PGPORT $$" >> info.tmp '
        "&& mv info.tmp info && "
    ) + (end if isinstance(end, str) else "exec sleep 60")
    env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
    proc = subprocess.Popen(
        [sys.executable, pgcluster.__file__, "--", "sh", "-c", script],
        cwd=tmp_path, env=env, stdin=subprocess.DEVNULL,
    )
    child = None
    try:
        gd.wait_until(lambda: info.exists() or proc.poll() is not None, "the cluster had not come up", timeout=60,
                      interval=0.1)
        data_dir, port_pid = info.read_text().split("\n")[:2]
        port, child = (int(x) for x in port_pid.split())
        base = Path(data_dir).parent
        if not isinstance(end, str):
            proc.send_signal(end)
        assert proc.wait(timeout=60) == expected_status
        gd.wait_until(lambda: not base.exists() and not _port_open(port), "the cluster was still there", interval=0.1)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if child is not None:
            try:
                os.kill(child, signal.SIGKILL)
            except ProcessLookupError:
                pass


def test_pgcluster_command_without_server_fails_clearly(tmp_path):
    env = {**os.environ, "VEXMORA_PG_BINDIR": str(tmp_path)}
    r = subprocess.run(
        [sys.executable, pgcluster.__file__, "--", "true"],
        env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
    )
    assert r.returncode == 125
    assert "no PostgreSQL server with PostGIS found" in r.stderr
