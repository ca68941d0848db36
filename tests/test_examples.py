"""The scripts in examples/, run as a user runs them: as subprocesses, with the
connection in the PG* variables, checked by what they print and what they
wrote."""

from __future__ import annotations

import importlib
import os
import pty
import re
import subprocess
import sys
from pathlib import Path

import pytest

import geodata as gd
from quillor.vexmora.gdb import GeoFileDatabase

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
SCRIPTS = (
    "gdb_to_postgis.py",
    "postgis_to_feature_datasets.py",
    "tab_folder_to_shapefiles.py",
    "schema_to_shapefiles.py",
    "progress.py",
)

SPECS = [gd.LayerSpec("roads", "line", 12), gd.LayerSpec("rivers", "line", 5), gd.LayerSpec("parcels", "polygon", 8)]
BY_NAME = {spec.name: spec for spec in SPECS}

# One line of a script's report: "  <layer>  <n> features".
REPORT_LINE = re.compile(r"^  (\S+)\s+(\d+) features?$")


def run_example(script: str, *args: str, cwd: Path, env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, str(EXAMPLES / script), *args],
        cwd=cwd,
        env={**os.environ, **(env or {})},
        capture_output=True,
        text=True,
        timeout=300,
    )


def reported(result: subprocess.CompletedProcess[str]) -> dict[str, int]:
    assert result.returncode == 0, result.stderr
    counts = {}
    for line in result.stdout.splitlines()[1:]:
        match = REPORT_LINE.match(line)
        assert match, f"unexpected report line {line!r} in:\n{result.stdout}"
        counts[match[1]] = int(match[2])
    return counts


@pytest.fixture
def loaded(tmp_path, postgis, pg_schema):
    """SPECS in a fresh schema."""
    source = gd.make_gdb(tmp_path / "loaded.gdb", SPECS)
    GeoFileDatabase(source).gdb2pg(postgis.connection, schema=pg_schema)
    return pg_schema


@pytest.mark.parametrize("script", SCRIPTS)
def test_help_describes_the_script(script, tmp_path):
    result = run_example(script, "--help", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"usage: {script}")
    assert "--threads N" in result.stdout


def test_gdb_to_postgis(tmp_path, postgis, pg_schema):
    source = gd.make_gdb(tmp_path / "city.gdb", SPECS)
    result = run_example(
        "gdb_to_postgis.py", str(source), "--schema", pg_schema, "--threads", "2", cwd=tmp_path, env=postgis.env
    )
    assert result.stdout.splitlines()[0] == f"schema {pg_schema} now holds 3 layers:"
    assert reported(result) == {spec.name: spec.count for spec in SPECS}
    for spec in SPECS:
        gd.assert_same_features(spec, gd.read_layer(postgis.gdal_dsn(pg_schema), spec.name))

    # A second load without --overwrite fails on the existing tables, says
    # so, and leaves them as they were; with --overwrite it succeeds.
    again = run_example("gdb_to_postgis.py", str(source), "--schema", pg_schema, cwd=tmp_path, env=postgis.env)
    assert again.returncode == 1
    assert again.stderr.startswith("error: ") and "already exists" in again.stderr
    assert again.stdout == ""
    for spec in SPECS:
        assert len(gd.read_layer(postgis.gdal_dsn(pg_schema), spec.name)) == spec.count
    replaced = run_example(
        "gdb_to_postgis.py", str(source), "--schema", pg_schema, "--overwrite", "--tables", "roads",
        cwd=tmp_path, env=postgis.env,
    )
    assert reported(replaced) == {spec.name: spec.count for spec in SPECS}


def test_postgis_to_feature_datasets(tmp_path, postgis, loaded):
    out = tmp_path / "out.gdb"
    result = run_example(
        "postgis_to_feature_datasets.py", str(out), "--schema", loaded,
        "--dataset", "transport=roads", "--rest", "other", "--threads", "2",
        cwd=tmp_path, env=postgis.env,
    )
    assert reported(result) == {"transport/roads": 12, "other/rivers": 5, "other/parcels": 8}
    for spec in SPECS:
        gd.assert_same_features(spec, gd.read_layer(out, spec.name))


def test_postgis_to_feature_datasets_needs_a_dataset(tmp_path, postgis):
    result = run_example("postgis_to_feature_datasets.py", str(tmp_path / "out.gdb"), cwd=tmp_path, env=postgis.env)
    assert result.returncode == 2
    assert "give at least one --dataset or --rest" in result.stderr
    assert not (tmp_path / "out.gdb").exists()


def test_tab_folder_to_shapefiles(tmp_path):
    tabs = tmp_path / "tabs"
    for spec in SPECS:
        gd.make_file_dataset(tabs / f"{spec.name}.tab", spec)
    out = tmp_path / "deep" / "shp"
    result = run_example(
        "tab_folder_to_shapefiles.py", str(tabs), str(out), "--tables", "roads", "parcels", "--threads", "2", cwd=tmp_path
    )
    assert result.stdout.splitlines()[0] == f"{out} now holds 2 layers:"
    assert reported(result) == {"parcels": 8, "roads": 12}
    for name in ("roads", "parcels"):
        gd.assert_same_features(BY_NAME[name], gd.read_layer(out / f"{name}.shp"))


def test_schema_to_shapefiles(tmp_path, postgis, loaded):
    out = tmp_path / "exports" / "city"
    result = run_example("schema_to_shapefiles.py", str(out), "--schema", loaded, cwd=tmp_path, env=postgis.env)
    assert reported(result) == {spec.name: spec.count for spec in SPECS}
    for spec in SPECS:
        gd.assert_same_features(spec, gd.read_layer(out / f"{spec.name}.shp"))


@pytest.mark.parametrize(
    "script, args",
    [
        ("gdb_to_postgis.py", ["{tmp}/missing.gdb"]),
        ("schema_to_shapefiles.py", ["{tmp}/out"]),
        ("postgis_to_feature_datasets.py", ["{tmp}/out.gdb", "--dataset", "a=roads"]),
    ],
)
def test_failures_exit_non_zero_with_the_error(script, args, tmp_path, postgis):
    """A missing source or a refused login: status 1, the error on stderr,
    nothing on stdout."""
    env = {**postgis.env, "PGPASSWORD": "not the password"}
    result = run_example(script, *(arg.format(tmp=tmp_path) for arg in args), cwd=tmp_path, env=env)
    assert result.returncode == 1, result.stdout
    assert result.stdout == ""
    assert re.match(r"error: (FileNotFoundError: .*missing\.gdb|RuntimeError: .*password authentication failed)", result.stderr, re.S), result.stderr


# One progress report: "[n/N] <layer>: <k> features in <s> s", "... done in
# <s> s" when the features are not counted, or "... failed after <s> s".
PROGRESS_LINE = re.compile(r"^\[(\d+)/(\d+)\] (\S+): (?:(\d+) features? in|done in|(failed) after) \d+\.\d\d s$")


def progress_reports(lines) -> list[tuple[int, int, str, int | None, bool]]:
    """The progress reports among `lines` (which may hold GDAL's own messages too)."""
    reports = []
    for line in (line for line in lines if line.startswith("[")):
        match = PROGRESS_LINE.match(line)
        assert match, f"unexpected progress line {line!r}"
        n, total, layer, features, failed = match.groups()
        reports.append((int(n), int(total), layer, None if features is None else int(features), failed is not None))
    return reports


def test_progress_reports_each_layer_as_it_ends(tmp_path, postgis, pg_schema):
    source = gd.make_gdb(tmp_path / "city.gdb", SPECS)
    result = run_example("progress.py", str(source), "--schema", pg_schema, "--threads", "2", cwd=tmp_path, env=postgis.env)
    assert reported(result) == {spec.name: spec.count for spec in SPECS}
    reports = progress_reports(result.stderr.splitlines())
    # Counted up in the order the layers ended, each layer once with its source's features.
    assert [(n, total) for n, total, *_ in reports] == [(1, 3), (2, 3), (3, 3)]
    assert sorted((layer, features, failed) for *_, layer, features, failed in reports) == sorted(
        (spec.name, spec.count, False) for spec in SPECS
    )

    # Layers that fail are reported too, and counted; the error follows.
    again = run_example("progress.py", str(source), "--schema", pg_schema, "--tables", "roads", "rivers",
                        cwd=tmp_path, env=postgis.env)
    assert again.returncode == 1 and again.stdout == ""
    progress, error = again.stderr.split("error: ", 1)
    assert "already exists" in error
    failures = progress_reports(progress.splitlines())
    assert [(n, total) for n, total, *_ in failures] == [(1, 2), (2, 2)]
    assert sorted((layer, failed) for *_, layer, _, failed in failures) == [("rivers", True), ("roads", True)]


def test_progress_on_a_terminal_rewrites_one_line(tmp_path, postgis, pg_schema):
    source = gd.make_gdb(tmp_path / "city.gdb", SPECS)
    controller, terminal = pty.openpty()
    try:
        process = subprocess.Popen(
            [sys.executable, str(EXAMPLES / "progress.py"), str(source), "--schema", pg_schema],
            cwd=tmp_path, env={**os.environ, **postgis.env}, stdout=subprocess.PIPE, stderr=terminal, text=True,
        )
        os.close(terminal)
        stdout, _ = process.communicate(timeout=300)
        written = b""
        while True:
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # EIO: the terminal's other end is closed
                break
            if not chunk:
                break
            written += chunk
    finally:
        os.close(controller)
    assert process.returncode == 0, written
    assert stdout.startswith(f"schema {pg_schema} now holds 3 layers:")
    # Every report returns to the line's start and clears what is left of the
    # one before; one line end closes the line when the call has ended (the
    # terminal writes it as "\r\n").
    text = written.decode()
    assert text.startswith("\r") and text.endswith("\x1b[K\r\n") and text.count("\n") == 1, repr(text)
    reports = progress_reports(part.removesuffix("\x1b[K") for part in text.removesuffix("\r\n").split("\r")[1:])
    assert [n for n, *_ in reports] == [1, 2, 3]


@pytest.fixture
def progress_example(monkeypatch):
    monkeypatch.syspath_prepend(str(EXAMPLES))
    return importlib.import_module("progress")


def test_progress_counts_features_only_of_the_layers_it_reads(tmp_path, postgis, loaded, progress_example, capsys):
    """Exporting reads the geodatabase's layers and counts them; writing into
    it must not report the features of the layer it is about to replace."""
    out = gd.make_gdb(tmp_path / "out.gdb", [gd.LayerSpec("roads", "line", 3)])
    store = progress_example.ProgressGeoFileDatabase(out)

    store.pg2gdb(postgis.connection, schema=loaded, tables=["roads"], mode="overwrite")
    assert progress_reports(capsys.readouterr().err.splitlines()) == [(1, 1, "roads", None, False)]
    assert len(gd.read_layer(out, "roads")) == 12

    store.gdb2shape(tmp_path / "shp")
    assert progress_reports(capsys.readouterr().err.splitlines()) == [(1, 1, "roads", 12, False)]

    store.pg2gdbf(postgis.connection, {"transport": ["rivers", "parcels"]}, schema=loaded, mode="update")
    reports = progress_reports(capsys.readouterr().err.splitlines())
    assert sorted(layer for *_, layer, _, _ in reports) == ["transport/parcels", "transport/rivers"]
    assert all(features is None and not failed for *_, features, failed in reports)
