"""The vexmora command, run as a user runs it (python -m quillor.vexmora in a
child process) against the test server: every subcommand with its exit
status, report and JSON, the progress on a pseudo-terminal, Ctrl-C in the
middle of a run, a failing layer, bad usage; the connection argument; the
README's copy of the help texts."""

from __future__ import annotations

import json
import os
import pty
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import geodata as gd
from quillor.vexmora.cli.connection import gdal_connection

ROOT = Path(__file__).resolve().parent.parent
SPECS = [gd.LayerSpec("roads", "line", 12), gd.LayerSpec("parks", "polygon", 5), gd.LayerSpec("wells", "point", 9)]
COUNTS = {spec.name: spec.count for spec in SPECS}


def vexmora(*args: str | Path, env: dict[str, str] | None = None, check: int | None = 0) -> subprocess.CompletedProcess[str]:
    result = subprocess.run(
        [sys.executable, "-m", "quillor.vexmora", *map(str, args)],
        env={**os.environ, **(env or {})}, capture_output=True, text=True, timeout=300,
    )
    if check is not None:
        assert result.returncode == check, result.stdout + result.stderr
    return result


def report(*args: str | Path, env: dict[str, str], check: int = 0) -> dict:
    result = vexmora(*args, "--json", env=env, check=check)
    data = json.loads(result.stdout)
    assert data["exit_status"] == check
    return data


def copied(data: dict) -> dict[str, int]:
    """{layer: features} of a report whose every layer was copied."""
    assert data["status"] == "copied", data
    assert all(layer["status"] == "copied" and layer["error"] is None for layer in data["layers"]), data
    return {layer["name"]: layer["features"] for layer in data["layers"]}


def test_every_subcommand_against_the_server(tmp_path, postgis, pg_schema):
    """The demo's road from the shell: a geodatabase through every
    conversion, each report naming every layer with its features."""
    env = postgis.env
    gdb = gd.make_gdb(tmp_path / "city.gdb", SPECS)
    s = ["--schema", pg_schema]

    data = report("gdb2pg", gdb, *s, "--threads", "2", env=env)
    assert copied(data) == COUNTS
    assert data["totals"] == {"layers": 3, "copied": 3, "failed": 0, "stopped": 0, "skipped": 0, "features": 26}
    assert data["threads"] == 2 and data["overwrite"] is False and "password" not in json.dumps(data)
    for spec in SPECS:
        gd.assert_same_features(spec, gd.read_layer(postgis.gdal_dsn(pg_schema), spec.name))

    listed = report("layers", *s, env=env)
    assert sorted(listed["layers"]) == sorted(COUNTS)
    assert sorted(vexmora("layers", *s, env=env).stdout.split()) == sorted(COUNTS)

    assert copied(report("pg2gdb", tmp_path / "out.gdb", *s, env=env)) == COUNTS
    assert sorted(gd.layer_names(tmp_path / "out.gdb")) == sorted(COUNTS)

    data = report("pg2gdbf", tmp_path / "fd.gdb", *s, "--dataset", "grey=roads,wells", "--dataset", "green=parks", env=env)
    assert [(layer["dataset"], layer["name"], layer["features"]) for layer in data["layers"]] == [
        ("grey", "roads", 12), ("grey", "wells", 9), ("green", "parks", 5)]

    assert copied(report("gdb2shape", gdb, tmp_path / "shp", env=env)) == COUNTS
    data = report("shp2tab", tmp_path / "shp", tmp_path / "tab", env=env)
    assert copied(data) == COUNTS
    assert {layer["source"] for layer in data["layers"]} == {str(tmp_path / "shp" / f"{n}.shp") for n in COUNTS}
    assert copied(report("tab2shp", tmp_path / "tab", tmp_path / "shp2", "--tables", "roads,parks", env=env)) == {
        "roads": 12, "parks": 5}
    # The URI and keyword forms of the connection, beside libpq's environment.
    uri = f"postgresql://{postgis.connection['user']}:{postgis.password}@127.0.0.1:{postgis.port}/{postgis.connection['dbname']}"
    assert copied(report("tab2pg", tmp_path / "tab", *s, "--overwrite", "--db", uri, env={})) == COUNTS
    assert copied(report("shp2pg", tmp_path / "shp", *s, "--overwrite", "--db", postgis.dsn, env={})) == COUNTS
    assert copied(report("pg2tab", tmp_path / "pgtab", *s, env=env)) == COUNTS
    assert sorted(p.name for p in (tmp_path / "pgtab").glob("*.tab")) == sorted(f"{n}.tab" for n in COUNTS)
    assert copied(report("pg2shp", tmp_path / "pgshp", *s, "--tables", "wells", env=env)) == {"wells": 9}

    # The table: one row per layer, then the totals; progress on stderr.
    result = vexmora("gdb2shape", gdb, tmp_path / "shp3", env=env)
    lines = result.stdout.splitlines()
    assert lines[0].split() == ["layer", "status", "features", "seconds", "warnings"]
    assert sorted(line.split()[:3] for line in lines[1:4]) == sorted([n, "copied", str(c)] for n, c in COUNTS.items())
    assert lines[-1].startswith("3 layers: 3 copied; 26 features in ")
    progress = result.stderr.splitlines()
    assert progress[0] == "3 layers, 26 features"
    assert sorted(line.split(": ")[0].split("] ")[1] for line in progress[1:]) == sorted(COUNTS)
    assert [line.split("] ")[0] for line in progress[1:]] == ["[1/3", "[2/3", "[3/3"]


def test_a_failing_layer_exits_1_and_the_others_are_copied(tmp_path, postgis, pg_schema):
    gdb = gd.make_gdb(tmp_path / "city.gdb", SPECS)
    postgis.sql(f'CREATE TABLE "{pg_schema}".parks (id int)')
    data = report("gdb2pg", gdb, "--schema", pg_schema, env=postgis.env, check=1)
    by_name = {layer["name"]: layer for layer in data["layers"]}
    assert data["status"] == "failed"
    assert by_name["parks"]["status"] == "failed" and by_name["parks"]["error"]["type"] == "RuntimeError"
    assert {n: by_name[n]["status"] for n in ("roads", "wells")} == {"roads": "copied", "wells": "copied"}
    assert data["totals"]["failed"] == 1 and data["totals"]["features"] == 21
    text = vexmora("gdb2pg", gdb, "--schema", pg_schema, "--tables", "parks", env=postgis.env, check=1).stdout
    assert "    error: RuntimeError: " in text and "1 layer: 0 copied, 1 failed" in text


def test_a_call_that_fails_before_any_layer_exits_1(tmp_path):
    gdb = gd.make_gdb(tmp_path / "city.gdb", SPECS)
    data = report("gdb2pg", gdb, "--db", "host=127.0.0.1 port=1 dbname=none connect_timeout=5", env={}, check=1)
    assert data["layers"] == [] and data["error"]["type"] == "RuntimeError"
    assert vexmora("layers", "--db", "host=127.0.0.1 port=1 dbname=x", check=1).stderr.startswith("vexmora layers: error:")


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["gdb2pg"],
        ["gdb2pg", "missing.gdb"],
        ["pg2gdbf", "x.gdb"],
        ["pg2gdbf", "x.gdb", "--dataset", "roads"],
        ["pg2gdb", "x.gdb", "--mode", "merge"],
        ["pg2tab", "out", "--overwrite", "--keep"],
        ["gdb2shape", ".", "out", "--threads", "0"],
        ["tab2shp", ".", "out", "--schema", "s"],
    ],
)
def test_bad_usage_exits_2(args, tmp_path):
    result = subprocess.run([sys.executable, "-m", "quillor.vexmora", *args], cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 2, result.stderr
    assert "error:" in result.stderr and not result.stdout


def busy_gdb(tmp_path: Path) -> Path:
    return gd.make_gdb(tmp_path / "busy.gdb", [gd.LayerSpec(f"layer{i}", "polygon", 4000) for i in range(8)])


def test_ctrl_c_stops_the_running_layer_skips_the_rest_and_exits_130(tmp_path):
    child = subprocess.Popen(
        [sys.executable, "-m", "quillor.vexmora", "gdb2shape", busy_gdb(tmp_path), tmp_path / "out", "--threads", "1", "--json"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        assert child.stderr.readline().startswith("8 layers")
        assert child.stderr.readline().startswith("[1/8] layer0: ")
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == 130, err
    data = json.loads(out)
    assert data["status"] == "interrupted" and data["exit_status"] == 130
    statuses = [layer["status"] for layer in data["layers"]]
    # Copied up to the layer that ran when Ctrl-C came, which was stopped (or
    # had just ended), then skipped: never started, whether the runner
    # cancelled them or they found the command interrupted.
    copied = statuses.count("copied")
    assert copied >= 1 and statuses[-1] == "skipped"
    assert statuses[copied:] in (["stopped"] + ["skipped"] * (7 - copied), ["skipped"] * (8 - copied)), statuses
    totals = data["totals"]
    assert (totals["copied"], totals["stopped"], totals["skipped"]) == (
        copied, statuses.count("stopped"), statuses.count("skipped"))
    assert all(layer["error"] is None for layer in data["layers"])
    assert "interrupted: the running layers are being stopped" in err
    names = {status: {layer["name"] for layer in data["layers"] if layer["status"] == status}
             for status in ("copied", "stopped", "skipped")}
    written = {p.stem for p in (tmp_path / "out").glob("*.shp")}
    assert names["copied"] <= written <= names["copied"] | names["stopped"]


def test_progress_on_a_terminal(tmp_path):
    """On a pseudo-terminal the live display draws the totals and each layer
    that ends; the report goes to stdout as always."""
    master, slave = pty.openpty()
    child = subprocess.Popen(
        [sys.executable, "-m", "quillor.vexmora", "gdb2shape", busy_gdb(tmp_path), tmp_path / "out", "--threads", "2"],
        stdout=subprocess.PIPE, stderr=slave, stdin=slave, text=True,
        env={**os.environ, "TERM": "xterm-256color", "COLUMNS": "120"},
    )
    os.close(slave)
    seen = b""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the child closed its end
                break
            if not chunk:
                break
            seen += chunk
        elif child.poll() is not None:
            break
    out = child.communicate(timeout=60)[0]
    os.close(master)
    assert child.returncode == 0
    text = seen.decode(errors="replace")
    assert "\x1b[" in text  # drawn, not plain lines
    assert "[1/8]" not in text
    for i in range(8):
        assert f"layer{i}: 4,000 features in" in text
    assert " layers, " in text and " features" in text and "elapsed" in text
    assert out.splitlines()[-1].startswith("8 layers: 8 copied; 32,000 features")


@pytest.mark.parametrize(
    "given, expected",
    [
        ("", "PG:schemas=s"),
        ("host=db dbname=gis", "PG:host=db dbname=gis schemas=s"),
        ("PG:service=gis", "PG:service=gis schemas=s"),
        ("dbname=gis schemas=other", "PG:dbname=gis schemas=other"),
        ("password='a b\\'c'", "PG:password='a b\\'c' schemas=s"),
        ("postgresql://u:p%20w@db:5433/gis?sslmode=disable", "PG:user=u password='p w' host=db port=5433 dbname=gis sslmode=disable schemas=s"),
        ("postgres://[::1],h2:7/x", "PG:host=::1,h2 port=,7 dbname=x schemas=s"),
    ],
)
def test_connection_argument(given, expected):
    assert gdal_connection(given, "s") == expected


def test_the_readme_holds_the_help_texts():
    result = subprocess.run([sys.executable, str(ROOT / "tools" / "cli_help.py"), "--check"], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
