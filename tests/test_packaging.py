"""The package as pip builds and installs it: a wheel built from the checkout,
installed into a fresh virtual environment that sees the system's GDAL
bindings, used from outside the checkout with nothing of the build tree on
the path."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

import geodata as gd

ROOT = Path(__file__).resolve().parent.parent
PACKAGE_SRC = ROOT / "src" / "quillor" / "vexmora"
MODULES = ("gdb", "tab", "shp")


def clean_env(**extra: str) -> dict[str, str]:
    """The environment without anything that points into the checkout."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "MYPY", "PIP_"))}
    env.update(PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1", **extra)
    return env


def run(*cmd: str | Path, cwd: Path, env: dict[str, str], timeout: float = 600) -> subprocess.CompletedProcess[str]:
    result = subprocess.run([str(c) for c in cmd], cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)
    assert result.returncode == 0, f"{cmd} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}"
    return result


@pytest.fixture(scope="module")
def wheel(tmp_path_factory) -> Path:
    """The wheel, built like `pip wheel .` with its own build directory so
    that it neither uses nor disturbs the development build."""
    work = tmp_path_factory.mktemp("wheel")
    run(
        sys.executable, "-m", "pip", "wheel", ROOT, "--no-deps", "--no-build-isolation", "--no-index", "--no-cache-dir",
        "-w", work / "dist", f"--config-settings=build-dir={work / 'build'}",
        cwd=work, env=clean_env(),
    )
    (built,) = (work / "dist").glob("*.whl")
    return built


@pytest.fixture(scope="module")
def venv(wheel, tmp_path_factory) -> Path:
    """A fresh virtual environment with the wheel installed; its python."""
    where = tmp_path_factory.mktemp("venv") / "env"
    # The system's pip (visible through the system site packages) installs
    # into the environment; GDAL's bindings come from the system too.
    run(sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", where, cwd=where.parent, env=clean_env())
    python = where / "bin" / "python"
    run(python, "-m", "pip", "install", "--no-deps", "--no-index", "--no-cache-dir", wheel, cwd=where.parent, env=clean_env())
    return python


def test_wheel_holds_the_modules_stubs_and_marker(wheel):
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    with zipfile.ZipFile(wheel) as zf:
        names = zf.namelist()
        package = sorted(n for n in names if not n.split("/")[0].endswith(".dist-info"))
        cli = sorted(f"quillor/vexmora/cli/{p.name}" for p in (PACKAGE_SRC / "cli").glob("*.py"))
        assert package == sorted(
            ["quillor/vexmora/__init__.py", "quillor/vexmora/__main__.py", "quillor/vexmora/py.typed"] + cli
            + [f"quillor/vexmora/{m}{suffix}" for m in MODULES]
            + [f"quillor/vexmora/{m}.pyi" for m in MODULES]
        )
        for name in ["__init__.py", "py.typed"] + [f"{m}.pyi" for m in MODULES]:
            assert zf.read(f"quillor/vexmora/{name}") == (PACKAGE_SRC / name).read_bytes(), name
        metadata = next(n for n in names if n.endswith(".dist-info/METADATA"))
        text = zf.read(metadata).decode()
        entry_points = zf.read(next(n for n in names if n.endswith(".dist-info/entry_points.txt"))).decode()
    assert "Name: quillor-vexmora" in text
    assert "Requires-Python: >=3.13" in text
    assert "Provides-Extra: display" in text
    assert "vexmora = quillor.vexmora.cli:main" in entry_points


def test_installed_command_runs_from_the_environment(venv, tmp_path):
    """The console script of the installed wheel, with its version from the
    installed metadata."""
    script = venv.parent / "vexmora"
    result = run(script, "--version", cwd=tmp_path, env=clean_env())
    assert result.stdout.strip() == "vexmora 0.1.0"
    source = tmp_path / "in" / "a.shp"
    gd.make_file_dataset(source, gd.LayerSpec("a", "point", 3))
    out = json.loads(run(script, "shp2tab", source, tmp_path / "out", "--json", cwd=tmp_path, env=clean_env()).stdout)
    assert [(layer["name"], layer["status"], layer["features"]) for layer in out["layers"]] == [("a", "copied", 3)]


def test_installed_package_imports_from_the_environment(venv, tmp_path):
    script = (
        "import json, osgeo\n"
        "from quillor.vexmora import gdb, tab, shp\n"
        "print(json.dumps({m.__name__: [m.__file__, m.VEXMORA_THREADS] for m in (gdb, tab, shp)}))\n"
    )
    result = run(venv, "-c", script, cwd=tmp_path, env=clean_env())
    site = Path(run(venv, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))", cwd=tmp_path, env=clean_env()).stdout.strip())
    loaded = json.loads(result.stdout)
    assert sorted(loaded) == [f"quillor.vexmora.{m}" for m in sorted(MODULES)]
    for file_name, threads in loaded.values():
        assert Path(file_name).parent == site / "quillor" / "vexmora"
        assert threads == 1


@pytest.fixture
def examples_outside(tmp_path) -> Path:
    """The example scripts, copied away from the checkout."""
    return Path(shutil.copytree(ROOT / "examples", tmp_path / "examples", ignore=shutil.ignore_patterns("__pycache__")))


def test_examples_run_with_the_installed_package(venv, examples_outside, tmp_path, postgis, pg_schema):
    specs = [gd.LayerSpec("roads", "line", 6), gd.LayerSpec("parks", "polygon", 3)]
    source = gd.make_gdb(tmp_path / "city.gdb", specs)
    result = run(
        venv, examples_outside / "gdb_to_postgis.py", source, "--schema", pg_schema, "--threads", "2",
        cwd=tmp_path, env=clean_env(**postgis.env),
    )
    lines = result.stdout.splitlines()
    assert lines[0] == f"schema {pg_schema} now holds 2 layers:"
    assert sorted(lines[1:]) == ["  parks  3 features", "  roads  6 features"]
    for spec in specs:
        gd.assert_same_features(spec, gd.read_layer(postgis.gdal_dsn(pg_schema), spec.name))

    tabs = tmp_path / "tabs"
    for spec in specs:
        gd.make_file_dataset(tabs / f"{spec.name}.tab", spec)
    result = run(venv, examples_outside / "tab_folder_to_shapefiles.py", tabs, tmp_path / "shp", cwd=tmp_path, env=clean_env())
    assert result.stdout.splitlines()[1:] == ["  parks  3 features", "  roads  6 features"]


def test_installed_stubs_serve_mypy_strict(venv, examples_outside, tmp_path):
    """mypy run by the environment's python finds the installed package's
    stubs through py.typed."""
    if subprocess.run([venv, "-c", "import mypy"], capture_output=True).returncode != 0:
        pytest.skip("mypy is not installed")
    result = subprocess.run(
        [venv, "-m", "mypy", "--strict", "--cache-dir", tmp_path / "mypy-cache", *sorted(examples_outside.glob("*.py"))],
        cwd=tmp_path, env=clean_env(), capture_output=True, text=True, timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    # Without the package the same run fails: the stubs are what it checked against.
    bare = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", tmp_path / "mypy-bare", examples_outside / "gdb_to_postgis.py"],
        cwd=tmp_path, env=clean_env(), capture_output=True, text=True, timeout=600,
    )
    assert bare.returncode == 1 and 'Cannot find implementation or library stub for module named "quillor' in bare.stdout, bare.stdout
