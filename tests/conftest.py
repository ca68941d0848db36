"""Fixtures shared by the whole suite.

`postgis` (session): one throwaway PostgreSQL + PostGIS cluster, started by
tools/pgcluster.py, the same code as `tools/devenv run --postgis`. If it
cannot start, every test that uses it errors: PostGIS tests never skip.
The object it yields has:

    .connection       {"host", "port" (int), "dbname", "user", "password"}
    .env              {"PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE"}
    .dsn              libpq "host=... port=... ..." string
    .gdal_dsn(schema) GDAL "PG:..." string, optionally limited to one schema
    .sql(text)        runs SQL through psql, returns unaligned tuples-only output
    .bindir, .socket_dir, .password, .port

`threads` (per test): VEXMORA_THREADS 4 in every module, restored after.

Tests that use `postgis` are marked `postgis` (pytest -m "not postgis" runs
the others without a server).

`bench` (per module): the benchmark suite's `run` and `chart` modules, for
tests of its report and chart code.

`pg_schema` (per test): the name of a new, empty schema in that database,
dropped with everything in it when the test ends; close GDAL datasets on it
before then, or the drop times out and the test errors at teardown.
"""

from __future__ import annotations

import importlib.util
import sys
import uuid
from pathlib import Path

import pytest

_PGCLUSTER = Path(__file__).resolve().parent.parent / "tools" / "pgcluster.py"


def _load_pgcluster():
    spec = importlib.util.spec_from_file_location("pgcluster", _PGCLUSTER)
    module = importlib.util.module_from_spec(spec)
    sys.modules["pgcluster"] = module
    spec.loader.exec_module(module)
    return module


pgcluster = _load_pgcluster()


def pytest_collection_modifyitems(items):
    # Marked by what they use, so that the marker cannot be forgotten.
    for item in items:
        if "postgis" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.postgis)


@pytest.fixture
def threads(monkeypatch):
    """Four worker threads in every module for the test, the setting restored after it."""
    for module in _modules():
        monkeypatch.setattr(module, "VEXMORA_THREADS", module.VEXMORA_THREADS)
        module.set_vexmora_threads(4)


def _modules():
    import quillor.vexmora.gdb as vgdb
    import quillor.vexmora.shp as vshp
    import quillor.vexmora.tab as vtab

    return vgdb, vtab, vshp


@pytest.fixture(scope="session")
def postgis():
    with pgcluster.PostgisCluster() as cluster:
        yield cluster


@pytest.fixture
def pg_schema(postgis):
    name = f"t_{uuid.uuid4().hex[:12]}"
    postgis.sql(f'CREATE SCHEMA "{name}"')
    yield name
    # A connection that the test left open in a transaction (an unclosed GDAL
    # dataset, say) blocks the drop: fail at teardown instead of hanging.
    postgis.sql(f"SET lock_timeout = '10s'; DROP SCHEMA \"{name}\" CASCADE")


@pytest.fixture(scope="module")
def bench():
    benchmarks = Path(__file__).resolve().parent.parent / "benchmarks"
    saved = list(sys.path)
    sys.path.insert(0, str(benchmarks))
    try:
        import chart
        import run
    finally:
        sys.path[:] = saved
    return run, chart
