"""The README's commands and Python snippets, run as written and in the
README's order on a fresh database with PostGIS: a role "loader" (password
"secret") owns a new database "gis", the PG* variables name them, and only
the server's port, which the Python lines give as 5432, is put in. The
inputs that the README names (city.gdb, survey/) are made first."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import geodata as gd
from conftest import pgcluster

README = Path(__file__).resolve().parent.parent / "README.md"

CITY = [gd.LayerSpec("roads", "line", 6), gd.LayerSpec("rails", "line", 3), gd.LayerSpec("rivers", "line", 4),
        gd.LayerSpec("parcels", "polygon", 5)]
SURVEY = [gd.LayerSpec("wells", "point", 7), gd.LayerSpec("boreholes", "point", 2)]

# A shell command of the README: an indented line outside any fence that
# runs one of these programs.
COMMAND = re.compile(r"^    ((?:vexmora|psql) .*)$")


def readme_steps():
    """("shell", line) and ("python", block), in the README's order."""
    steps, fence, block = [], None, []
    for line in README.read_text().splitlines():
        if line.startswith("```"):
            if fence is None:
                fence, block = line[3:].strip(), []
            else:
                if fence == "python":
                    steps.append(("python", "\n".join(block)))
                fence = None
        elif fence is not None:
            block.append(line)
        elif match := COMMAND.match(line):
            steps.append(("shell", match[1]))
    return steps


def test_the_readme_has_commands_and_snippets():
    kinds = [kind for kind, _ in readme_steps()]
    assert kinds.count("shell") >= 6 and kinds.count("python") >= 4, kinds


@pytest.fixture
def fresh_gis(postgis):
    postgis.sql("CREATE ROLE loader LOGIN PASSWORD 'secret'")
    postgis.sql("CREATE DATABASE gis OWNER loader")
    postgis.sql("CREATE EXTENSION postgis", dbname="gis")
    yield postgis
    postgis.sql("DROP DATABASE gis WITH (FORCE)")
    postgis.sql("DROP ROLE loader")


def test_readme_runs_as_written_in_order(fresh_gis, tmp_path):
    gd.make_gdb(tmp_path / "city.gdb", CITY)
    for spec in SURVEY:
        gd.make_file_dataset(tmp_path / "survey" / f"{spec.name}.tab", spec)
    # `vexmora` as pip installs it: the package's command.
    bindir = tmp_path / "bin"
    bindir.mkdir()
    (bindir / "vexmora").write_text(f'#!/bin/sh\nexec "{sys.executable}" -m quillor.vexmora "$@"\n')
    (bindir / "vexmora").chmod(0o755)
    psql_dir = pgcluster.find_server()[0]
    port = str(fresh_gis.port)
    env = {**os.environ, "PATH": f"{bindir}:{psql_dir}:{os.environ['PATH']}", "PGHOST": "localhost",
           "PGPORT": port, "PGDATABASE": "gis", "PGUSER": "loader", "PGPASSWORD": "secret"}
    work = tmp_path / "work"
    work.mkdir()
    for name in ("city.gdb", "survey"):
        (tmp_path / name).rename(work / name)

    python = []
    for kind, text in readme_steps():
        if kind == "shell":
            assert not python, "a command after a snippet: run them in order"
            done = subprocess.run(text, shell=True, cwd=work, env=env, capture_output=True, text=True, timeout=300)
            assert done.returncode == 0, f"{text}\n{done.stdout}\n{done.stderr}"
        else:
            python.append(text.replace("5432", port))
    script = work / "readme.py"
    script.write_text("\n\n".join(python))
    done = subprocess.run([sys.executable, str(script)], cwd=work, env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr

    def tables(schema):
        return sorted(fresh_gis.sql(f"SELECT table_name FROM information_schema.tables WHERE table_schema = "
                                    f"'{schema}'", dbname="gis").split())

    assert tables("city") == ["parcels", "rails", "rivers", "roads"]
    assert tables("survey") == ["boreholes", "wells"]
    printed = [line for line in done.stdout.splitlines() if line.startswith("[")]
    assert sorted(eval(printed[0])) == tables("city"), done.stdout  # noqa: S307 - the layer list it printed
    assert sorted(gd.layer_names(work / "export.gdb")) == ["parcels", "rails", "rivers", "roads"]
    assert sorted(gd.layer_names(work / "fd.gdb")) == ["rails", "rivers", "roads"]
    assert sorted(p.name for p in (work / "out" / "shapes").glob("*.shp")) == ["parcels.shp", "roads.shp"]
    assert sorted(p.name for p in (work / "survey_shp").glob("*.shp")) == ["wells.shp"]
    assert sorted(p.stem for p in (work / "out_tab").glob("*.tab")) == ["parcels", "rails", "rivers", "roads"]
    assert (work / "report.json").stat().st_size > 0
    for spec in CITY:
        gd.assert_same_features(spec, gd.read_layer(work / "out" / f"{spec.name}.shp"))
