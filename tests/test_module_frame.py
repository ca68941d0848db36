"""What importing a module binds, the worker-thread setting and its setter,
lookups of module names at the moment of use, and the plain classes."""

from __future__ import annotations

import builtins
import concurrent.futures
import importlib
import pathlib
import shutil
import subprocess
import sys
import textwrap
import threading
import typing

import pytest
from osgeo import gdal, ogr

from gdal_fakes import FakeDataset, FakeOgr

MODULES = {"gdb": "quillor.vexmora.gdb", "tab": "quillor.vexmora.tab", "shp": "quillor.vexmora.shp"}
CLASSES = {"gdb": "GeoFileDatabase", "tab": "TabFileDatabase", "shp": "ShapefileDatabase"}

# Names bound by the import steps, in their order.
NAMESPACE = {
    "gdb": ["shutil", "Path", "Dict", "Iterable", "Literal", "Optional", "Union", "Any", "List",
            "ThreadPoolExecutor", "as_completed", "threading", "ogr", "gdal", "PathLike", "VEXMORA_THREADS",
            "set_vexmora_threads", "GeoFileDatabase"],
    "tab": ["ThreadPoolExecutor", "as_completed", "Path", "threading", "Any", "Dict", "Iterable", "List",
            "Optional", "Union", "gdal", "ogr", "PathLike", "VEXMORA_THREADS", "set_vexmora_threads",
            "TabFileDatabase"],
}
NAMESPACE["shp"] = NAMESPACE["tab"][:-1] + ["ShapefileDatabase"]

HOST_VALUES = {
    "shutil": shutil, "Path": pathlib.Path, "threading": threading, "gdal": gdal, "ogr": ogr,
    "ThreadPoolExecutor": concurrent.futures.ThreadPoolExecutor, "as_completed": concurrent.futures.as_completed,
    **{name: getattr(typing, name) for name in ("Any", "Dict", "Iterable", "List", "Optional", "Union", "Literal")},
}

DOCS = {
    "gdb": ("Description : GeoFileDatabase operations using GDAL Python bindings.",
            "Description : GeoFileDatabase interface using GDAL/OGR bindings."),
    "tab": ("Description : MapInfo TAB operations using GDAL/OGR Python bindings.",
            "Description : MapInfo TAB interface using GDAL/OGR bindings."),
    "shp": ("Description : Shapefile operations using GDAL/OGR Python bindings.",
            "Description : Shapefile interface using GDAL/OGR bindings."),
}


def load(module: str):
    return importlib.import_module(MODULES[module])


def run_python(code: str) -> str:
    """Runs code in a fresh interpreter (same environment) and returns its
    output; fails the test with its error output if it fails."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture
def keep_threads():
    """Restores VEXMORA_THREADS of every module after the test."""
    saved = {name: load(name).VEXMORA_THREADS for name in MODULES}
    yield
    for name, value in saved.items():
        load(name).VEXMORA_THREADS = value


# --- namespace ----------------------------------------------------------------


@pytest.mark.parametrize("module", list(MODULES))
def test_namespace_names_and_values(module):
    # The binding order is seen in a fresh interpreter: tests that delete and
    # restore a name here move it to the end.
    out = run_python(f"""
        import {MODULES[module]} as m
        print(*[name for name in vars(m) if not name.startswith("__")])
    """)
    assert out.split() == NAMESPACE[module]
    m = load(module)
    for name in NAMESPACE[module]:
        if name in HOST_VALUES:
            assert getattr(m, name) is HOST_VALUES[name], name
    assert m.PathLike == typing.Union[str, pathlib.Path]
    assert isinstance(getattr(m, CLASSES[module]), type)
    assert m.__doc__.splitlines()[0] == DOCS[module][0]
    assert getattr(m, CLASSES[module]).__doc__.splitlines()[0] == DOCS[module][1]
    assert type(m.VEXMORA_THREADS) is int and m.VEXMORA_THREADS >= 1


@pytest.mark.parametrize("module", list(MODULES))
def test_a_later_import_returns_the_same_module_and_runs_nothing(module, keep_threads):
    m = load(module)
    cls = getattr(m, CLASSES[module])
    m.VEXMORA_THREADS = 9
    again = importlib.import_module(MODULES[module])
    assert again is m and getattr(again, CLASSES[module]) is cls and again.VEXMORA_THREADS == 9


@pytest.mark.parametrize("module", list(MODULES))
def test_a_module_removed_from_sys_modules_is_made_anew_on_its_next_import(module):
    # The old module keeps working with its own namespace; the new one runs
    # every import step again and has a class and a setting of its own.
    out = run_python(f"""
        import sys, pathlib
        import {MODULES[module]} as old
        old.set_vexmora_threads(5)
        del sys.modules["{MODULES[module]}"]
        import {MODULES[module]} as new
        cls_old, cls_new = old.{CLASSES[module]}, new.{CLASSES[module]}
        print(new is not old, cls_new is not cls_old, old.VEXMORA_THREADS, new.VEXMORA_THREADS >= 1)
        print(cls_new.__init__.__globals__ is vars(new), cls_old.__init__.__globals__ is vars(old))
        new.set_vexmora_threads(2)
        print(old.VEXMORA_THREADS, new.VEXMORA_THREADS, new.Path is pathlib.Path)
    """)
    assert out.split() == ["True", "True", "5", "True", "True", "True", "5", "2", "True"]


@pytest.mark.parametrize("module", list(MODULES))
def test_import_switches_gdal_to_exception_mode_for_the_process(module):
    out = run_python(f"""
        from osgeo import gdal, ogr
        before = gdal.GetUseExceptions()
        import {MODULES[module]}
        print(before, gdal.GetUseExceptions(), ogr.GetUseExceptions())
        try:
            result = ogr.Open("/nonexistent/missing.shp")
        except RuntimeError as e:
            print("raised", "missing.shp" in str(e))
        else:
            print("returned", result)
    """)
    assert out.split() == ["0", "1", "1", "raised", "True"]


def test_initial_thread_setting_is_the_live_thread_count():
    out = run_python("""
        import threading
        import quillor.vexmora.gdb as gdb, quillor.vexmora.tab as tab, quillor.vexmora.shp as shp
        print(threading.active_count(), gdb.VEXMORA_THREADS, tab.VEXMORA_THREADS, shp.VEXMORA_THREADS)
    """)
    assert out.split() == ["1", "1", "1", "1"]
    for module in MODULES.values():
        out = run_python(f"""
            import threading
            stop = threading.Event()
            threads = [threading.Thread(target=stop.wait) for _ in range(3)]
            for t in threads:
                t.start()
            import {module} as m
            print(m.VEXMORA_THREADS, type(m.VEXMORA_THREADS).__name__)
            stop.set()
            for t in threads:
                t.join()
        """)
        assert out.split() == ["4", "int"], module


def test_import_fails_with_the_host_error_without_gdal_bindings():
    out = run_python("""
        import sys
        sys.modules["osgeo"] = None
        try:
            import quillor.vexmora.tab
        except ImportError as e:
            print("ImportError")
    """)
    assert out.split() == ["ImportError"]


# --- set_vexmora_threads ------------------------------------------------------


@pytest.mark.parametrize("module", list(MODULES))
def test_set_vexmora_threads_clamps_and_touches_only_its_module(module, keep_threads):
    m = load(module)
    others = [load(name) for name in MODULES if name != module]
    for other in others:
        other.VEXMORA_THREADS = 5
    for value, stored in [(8, 8), (0, 1), (-5, 1), (1, 1), (2.9, 2), (-2.9, 1), (True, 1), (False, 1)]:
        assert m.set_vexmora_threads(value) is None
        assert m.VEXMORA_THREADS == stored and type(m.VEXMORA_THREADS) is int, value
    m.set_vexmora_threads(n=3)
    assert m.VEXMORA_THREADS == 3
    assert [other.VEXMORA_THREADS for other in others] == [5, 5]


@pytest.mark.parametrize("module", list(MODULES))
@pytest.mark.parametrize(
    "args, kwargs, error",
    [(("4",), {}, TypeError), ((None,), {}, TypeError), ((float("nan"),), {}, ValueError),
     ((float("inf"),), {}, OverflowError), ((2j,), {}, TypeError), ((), {}, TypeError), ((2, 3), {}, TypeError),
     ((), {"count": 2}, TypeError), ((2,), {"n": 2}, TypeError)],
    ids=["str", "None", "nan", "inf", "complex", "no-argument", "two-arguments", "unexpected-keyword",
         "multiple-values"],
)
def test_set_vexmora_threads_failure_leaves_the_setting(module, args, kwargs, error, keep_threads):
    m = load(module)
    m.set_vexmora_threads(6)
    with pytest.raises(error):
        m.set_vexmora_threads(*args, **kwargs)
    assert m.VEXMORA_THREADS == 6


def test_set_vexmora_threads_type_error_text():
    import quillor.vexmora.shp as shp

    with pytest.raises(TypeError) as excinfo:
        shp.set_vexmora_threads("4")
    assert str(excinfo.value) == "Argument 'n' has incorrect type (expected int, got str)"


# --- names looked up at the moment of use ---------------------------------------


def store_for(module: str, path):
    return getattr(load(module), CLASSES[module])(path, "create")


@pytest.mark.parametrize("module", list(MODULES))
def test_rebinding_ogr_takes_effect_at_next_use(module, monkeypatch, tmp_path):
    m = load(module)
    store_for(module, tmp_path)  # the real bindings: drivers present
    fake = FakeOgr(missing={"OpenFileGDB", "MapInfo File", "ESRI Shapefile"})
    monkeypatch.setattr(m, "ogr", fake)
    with pytest.raises(RuntimeError, match="driver not available"):
        store_for(module, tmp_path)
    assert fake.calls and fake.calls[0][0] == "GetDriverByName"
    monkeypatch.setattr(m, "ogr", ogr)
    store_for(module, tmp_path)


@pytest.mark.parametrize("module", list(MODULES))
def test_rebinding_path_takes_effect_at_next_use(module, monkeypatch, tmp_path):
    m = load(module)

    class RecordingPath(type(pathlib.Path())):
        made = []

        def __init__(self, *args):
            super().__init__(*args)
            RecordingPath.made.append(args)

    monkeypatch.setattr(m, "Path", RecordingPath)
    store = store_for(module, tmp_path)
    attribute = {"gdb": "gdb_path", "tab": "tab_path", "shp": "shp_path"}[module]
    assert type(getattr(store, attribute)) is RecordingPath
    assert RecordingPath.made == [(tmp_path,)]


@pytest.mark.parametrize("module", list(MODULES))
def test_rebinding_pool_and_setting_take_effect_at_next_use(module, monkeypatch, keep_threads):
    m = load(module)
    cls = getattr(m, CLASSES[module])
    sizes = []

    class RecordingPool(concurrent.futures.ThreadPoolExecutor):
        def __init__(self, max_workers=None):
            sizes.append(max_workers)
            super().__init__(max_workers=max_workers)

    done = []
    monkeypatch.setattr(m, "ThreadPoolExecutor", RecordingPool)
    m.VEXMORA_THREADS = 3
    cls._run_parallel([1, 2], done.append)
    m.set_vexmora_threads(2)
    cls._run_parallel([1], done.append)
    assert sizes == [3, 2]
    assert sorted(done) == [1, 1, 2]

    seen = []
    monkeypatch.setattr(m, "as_completed", lambda futures: (seen.append(len(futures)), futures)[1])
    cls._run_parallel([1, 2, 3], done.append)
    assert seen == [3]
    # A directly assigned value is not tested by the module: the pool refuses it.
    m.VEXMORA_THREADS = 0
    with pytest.raises(ValueError):
        cls._run_parallel([1], done.append)


@pytest.mark.parametrize("module", list(MODULES))
@pytest.mark.parametrize("name", ["ogr", "Path", "ThreadPoolExecutor", "as_completed", "VEXMORA_THREADS"])
def test_deleted_module_name_raises_name_error_at_use(module, name, monkeypatch, tmp_path):
    m = load(module)
    cls = getattr(m, CLASSES[module])
    monkeypatch.delattr(m, name)
    with pytest.raises(NameError) as excinfo:
        if name in ("ogr", "Path"):
            cls(tmp_path)
        else:
            cls._run_parallel([1], lambda item: None)
    assert str(excinfo.value) == f"name '{name}' is not defined"


def test_missing_module_name_falls_back_to_builtins(monkeypatch, tmp_path):
    import quillor.vexmora.tab as tab

    fake = FakeOgr()
    monkeypatch.delattr(tab, "ogr")
    monkeypatch.setattr(builtins, "ogr", fake, raising=False)
    tab.TabFileDatabase(tmp_path)
    assert [call[1] for call in fake.calls] == ["MapInfo File", "ESRI Shapefile"]


def test_rebinding_in_one_module_leaves_the_others(monkeypatch, tmp_path):
    import quillor.vexmora.gdb as gdb
    import quillor.vexmora.shp as shp
    import quillor.vexmora.tab as tab

    monkeypatch.setattr(tab, "ogr", FakeOgr(missing={"MapInfo File"}))
    with pytest.raises(RuntimeError):
        tab.TabFileDatabase(tmp_path)
    shp.ShapefileDatabase(tmp_path)
    gdb.GeoFileDatabase(tmp_path)
    assert shp.ogr is ogr and gdb.ogr is ogr


# --- classes ----------------------------------------------------------------------


@pytest.mark.parametrize("module", list(MODULES))
def test_classes_are_plain(module, tmp_path):
    m = load(module)
    cls = getattr(m, CLASSES[module])
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert cls.__mro__ == (cls, object)
    assert cls.__module__ == MODULES[module]
    assert cls.__qualname__ == cls.__name__ == CLASSES[module]
    assert "__slots__" not in vars(cls)
    store = cls(tmp_path)
    assert isinstance(store.__dict__, dict)
    store.extra = 1
    assert store.__dict__["extra"] == 1

    class Sub(cls):
        pass

    assert isinstance(Sub(tmp_path), cls)


def test_subclass_overrides_reach_the_methods_that_call_them(monkeypatch, tmp_path):
    """Methods reach each other by attribute lookup on the instance."""
    import quillor.vexmora.gdb as gdb

    calls = []

    class Sub(gdb.GeoFileDatabase):
        def _open_gdb(self, update=False):
            calls.append("open")
            return FakeDataset(["x", "y"])

        @classmethod
        def _list_layers(cls, ds, tables=None):
            calls.append(("list", tables))
            return ["y"]

        @staticmethod
        def _run_parallel(items, func):
            calls.append(("run", items, func.__qualname__))

    Sub(tmp_path, "create").gdb2shape(tmp_path / "out", tables=["y"])
    assert calls == ["open", ("list", ["y"]), ("run", ["y"], "GeoFileDatabase.gdb2shape.<locals>.worker")]
