"""Text that GDAL's bindings, or the stand-ins that the module namespace
allows for them, hand back to the C++: layer names, file names, the names of
globbed paths. Something other than a str is refused with TypeError where it
comes in, before anything is written, in every method that reads it.

A case whose value the C++ would once have read as a string (None crashed
the interpreter) runs in a child process, so that a crash fails its case
alone."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

import quillor.vexmora.gdb as vgdb
import quillor.vexmora.shp as vshp
import quillor.vexmora.tab as vtab
from gdal_fakes import FakeDataset, FakeGdal, FakeOgr

TESTS = Path(__file__).resolve().parent
MODULES = {"gdb": vgdb, "tab": vtab, "shp": vshp}
CLASSES = {"gdb": vgdb.GeoFileDatabase, "tab": vtab.TabFileDatabase, "shp": vshp.ShapefileDatabase}
SUFFIX = {"tab": ".tab", "shp": ".shp"}


class Named:
    """A name that is not a str, though it prints like one."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text

    def __format__(self, spec):
        return self.text


def type_name(value) -> str:
    return type(value).__name__


# --- the cases ------------------------------------------------------------------
#
# Each takes (tmp_path, value), sets the scene with stand-ins and makes one
# call. The gdal stand-ins that it puts in place count the translations.

GDALS: list[FakeGdal] = []


def faked(module: str, layers, ogr: FakeOgr | None = None) -> None:
    m = MODULES[module]
    m.ogr = ogr if ogr is not None else FakeOgr(layers=layers)
    m.gdal = FakeGdal()
    GDALS.append(m.gdal)


def file_store(module: str, tmp_path: Path):
    source = tmp_path / "src"
    source.mkdir()
    (source / f"a{SUFFIX[module]}").write_text("")
    return CLASSES[module](source)


def case_list_layers(module):
    def run(tmp_path, value):
        CLASSES[module]._list_layers(FakeDataset(["a", value]))
    return run


def case_get_layers_from_db(tmp_path, value):
    faked("gdb", ["a", value])
    vgdb.GeoFileDatabase(tmp_path, "create").get_layers_from_db("PG:dbname=x")


def case_gdb_export(method):
    def run(tmp_path, value):
        faked("gdb", [value])
        db = vgdb.GeoFileDatabase(tmp_path / "x.gdb", "create")
        {
            "gdb2shape": lambda: db.gdb2shape(tmp_path / "out"),
            "gdb2pg": lambda: db.gdb2pg("PG:dbname=x"),
        }[method]()
    return run


def case_pg2gdb(tmp_path, value):
    faked("gdb", [value])
    existing = tmp_path / "x.gdb"
    existing.mkdir()
    (existing / "kept").write_text("")  # replaced only once the work list is settled
    try:
        vgdb.GeoFileDatabase(existing, "create").pg2gdb("PG:dbname=x")
    finally:
        assert (existing / "kept").exists()


def case_pg_export(module):
    def run(tmp_path, value):
        faked(module, [value])
        store = CLASSES[module](tmp_path / "out", "create")
        getattr(store, f"pg2{module}")("PG:dbname=x")
    return run


def case_from_sources(module, method):
    def run(tmp_path, value):
        faked(module, [value])
        store = file_store(module, tmp_path)
        if method.endswith("pg"):
            getattr(store, method)("PG:dbname=x")
        else:
            getattr(store, method)(tmp_path / "out")
    return run


def case_file_list(module):
    """A source whose GetFileList names a file with something not a str."""

    def run(tmp_path, value):
        class Listing(FakeDataset):
            def GetFileList(self):
                return [value]

        class ListingOgr(FakeOgr):
            def Open(self, path, update=0):
                return Listing(["a"])

        faked(module, None, ogr=ListingOgr())
        store = file_store(module, tmp_path)
        getattr(store, f"{module}2{'shp' if module == 'tab' else 'tab'}")(tmp_path / "out")
    return run


def case_globbed_name(module):
    """_cleanup_sidecar given a path stand-in whose directory lists an entry
    whose name is not a str."""

    def run(tmp_path, value):
        removed = []

        class Entry:
            name = value

            def is_file(self):
                return True

            def unlink(self):
                removed.append(self)

        class Directory:
            def glob(self, pattern):
                return iter([Entry()])

        class OutputPath:
            stem = "roads"
            parent = Directory()

        try:
            CLASSES[module]._cleanup_sidecar(OutputPath())
        finally:
            assert removed == []
    return run


def case_overridden_listing(module):
    """A subclass whose _list_layers hands an export something not a str:
    refused by the export's own task, as the argument of its task function."""

    def run(tmp_path, value):
        faked(module, ["a"])

        class Overriding(CLASSES[module]):
            @staticmethod
            def _list_layers(ds, tables=None):
                return [value]

        getattr(Overriding(tmp_path / "out", "create"), f"pg2{module}")("PG:dbname=x")
    return run


LAYER = "expected str from GetName() of layer {index}, got {type}"
CASES = {
    **{f"{m}._list_layers": (case_list_layers(m), LAYER.format(index=1, type="{type}")) for m in CLASSES},
    "gdb.get_layers_from_db": (case_get_layers_from_db, LAYER.format(index=1, type="{type}")),
    **{f"gdb.{m}": (case_gdb_export(m), LAYER.format(index=0, type="{type}")) for m in ("gdb2shape", "gdb2pg")},
    "gdb.pg2gdb": (case_pg2gdb, LAYER.format(index=0, type="{type}")),
    **{f"{m}.pg2{m}": (case_pg_export(m), LAYER.format(index=0, type="{type}")) for m in ("tab", "shp")},
    **{
        f"{m}.{method}": (case_from_sources(m, method), LAYER.format(index=0, type="{type}"))
        for m, method in [("tab", "tab2shp"), ("shp", "shp2tab"), ("tab", "tab2pg"), ("shp", "shp2pg")]
    },
    **{f"{m}.GetFileList": (case_file_list(m), "expected str from GetFileList() of <") for m in ("tab", "shp")},
    **{f"{m}._cleanup_sidecar": (case_globbed_name(m), "expected str from the name of <") for m in ("tab", "shp")},
    **{
        f"{m}.pg2{m} overridden listing": (
            case_overridden_listing(m), "Argument 'layer_name' has incorrect type (expected str, got {type})")
        for m in ("tab", "shp")
    },
}


def outcome(name: str, tmp_path: Path, value) -> dict:
    """Runs one case and describes what came of it."""
    run, _ = CASES[name]
    GDALS.clear()
    try:
        run(tmp_path, value)
        error = None
    except Exception as exc:  # noqa: BLE001 - the test looks at whatever came
        error = {"type": type(exc).__name__, "message": str(exc)}
    translations = [c for gdal in GDALS for c in gdal.calls if c[0] == "VectorTranslate"]
    # The lock file that a geodatabase write takes beside its geodatabase
    # holds no data.
    written = sorted(
        str(p.relative_to(tmp_path))
        for p in tmp_path.rglob("*")
        if p.is_file() and not p.name.endswith(".vexmora-lock")
    )
    return {"error": error, "translations": len(translations), "written": written}


VALUES = {"NoneType": None, "int": 5, "bytes": b"roads", "Named": Named("roads")}


def in_child(name: str, value: str, tmp_path: Path) -> dict:
    """outcome() of a case, run in a child process."""
    code = (
        "import json, pathlib, sys, test_foreign_text as t\n"
        "print(json.dumps(t.outcome(sys.argv[1], pathlib.Path(sys.argv[3]), t.VALUES[sys.argv[2]])))\n"
    )
    child = subprocess.run(
        [sys.executable, "-c", code, name, value, str(tmp_path)], cwd=TESTS, capture_output=True, text=True,
        timeout=120,
    )
    assert child.returncode == 0, f"the child died with status {child.returncode}:\n{child.stderr[-3000:]}"
    return json.loads(child.stdout.splitlines()[-1])


def expected_files(name: str) -> list[str]:
    """What a refused call still leaves: the sources that a case made and
    the geodatabase it keeps, never an output."""
    if name.endswith(("tab2shp", "shp2tab", "tab2pg", "shp2pg", "GetFileList")):
        return [f"src/a{SUFFIX[name[:3]]}"]
    if name == "gdb.pg2gdb":
        return ["x.gdb/kept"]
    return []


# None in every method; the other kinds of object in the main ways in.
MATRIX = [(name, "NoneType") for name in CASES] + [
    (name, value)
    for name in ["gdb._list_layers", "tab.tab2shp", "shp.shp2pg", "shp._cleanup_sidecar"]
    for value in ("int", "bytes", "Named")
]


@pytest.mark.parametrize("name, value", MATRIX, ids=[f"{n}-{v}" for n, v in MATRIX])
def test_what_is_not_a_str_is_refused_where_it_comes_in(name, value, tmp_path):
    result = in_child(name, value, tmp_path)
    _, message = CASES[name]
    assert result["error"] is not None, "the call succeeded"
    assert result["error"]["type"] == "TypeError", result["error"]
    assert result["error"]["message"].startswith(message.format(type=value)), result["error"]
    assert result["translations"] == 0
    assert result["written"] == expected_files(name)


@pytest.mark.parametrize("module", ["gdb", "tab", "shp"])
def test_str_subclass_layer_names_are_listed_as_they_are(module):
    class Label(str):
        pass

    names = CLASSES[module]._list_layers(FakeDataset([Label("roads"), "rivers"]))
    assert names == ["roads", "rivers"] and type(names[0]) is Label
