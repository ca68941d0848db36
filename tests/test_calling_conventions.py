"""Signatures, introspection, argument binding and conversions of every
callable of the three modules, against one table of what each should be."""

from __future__ import annotations

import ast
import collections
import ctypes
import importlib
import inspect
import pydoc
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

from gdal_fakes import FakeDataset, FakeGdal, FakeOgr, Tripwire, trip_module

# --- what every callable should be ------------------------------------------

REQUIRED = inspect.Parameter.empty

MODULES = {"gdb": "quillor.vexmora.gdb", "tab": "quillor.vexmora.tab", "shp": "quillor.vexmora.shp"}
CLASSES = {"gdb": "GeoFileDatabase", "tab": "TabFileDatabase", "shp": "ShapefileDatabase"}

# Annotation text by argument name; the same name carries the same text
# wherever it is annotated.
ANNOTATIONS = {
    "connection": "Union[str, Dict[str, Any]]",
    "schema": "str",
    "tables": "Optional[Iterable[str]]",
    "overwrite": "bool",
    "gdb_path": "PathLike",
    "tab_path": "PathLike",
    "shp_path": "PathLike",
    "output_dir": "PathLike",
    "feature_mapping": "Dict[str, Iterable[str]]",
    "n": "int",
    "update": "bool",
    "items": "Iterable[Any]",
    "path": "Path",
}
CONSTRUCTOR_MODE = "str"
ACCESS_MODE = "Union[None, Literal['update', 'append', 'overwrite']]"
# (module, callable, argument) left unannotated although the name is
# annotated elsewhere.
UNANNOTATED = {("gdb", "_list_layers", "tables"), ("gdb", "_run_parallel", "items")}

# name, kind, positional-or-keyword arguments, keyword-only arguments,
# return annotation, docstring first line; in definition order.
GDB_ROWS = [
    ("set_vexmora_threads", "function", "n", "", "None",
     "Description : Configure global thread count for vexmora operations."),
    ("__init__", "instance", "self, gdb_path, mode='open'", "", "None",
     "Description : Initialize a GeoFileDatabase instance."),
    ("_open_gdb", "instance", "self, update=False", "", None,
     "Description : Open the configured geodatabase path."),
    ("_pg_connection_string", "class", "cls, connection, schema='public'", "", "str",
     "Description : Normalize PostgreSQL connection input to GDAL format."),
    ("_list_layers", "class", "cls, ds, tables=None", "", "List[str]",
     "Description : List layer names in a GDAL dataset."),
    ("gdb2pg", "instance", "self, connection", "schema='public', overwrite=False, tables=None", "None",
     "Description : Import layers from FileGDB into PostgreSQL/PostGIS."),
    ("pg2gdb", "instance", "self, connection", "schema='public', tables=None, mode=None", "None",
     "Description : Export PostgreSQL/PostGIS layers into a FileGDB."),
    ("pg2gdbf", "instance", "self, connection, feature_mapping", "schema='public', mode=None", "None",
     "Description : Export PostgreSQL tables into FileGDB feature datasets."),
    ("gdb2shape", "instance", "self, output_dir", "tables=None", "None",
     "Description : Export FileGDB layers to ESRI Shapefile format."),
    ("_run_parallel", "static", "items, func", "", None,
     "Description : Execute item-wise work in a shared thread pool."),
    ("get_layers_from_db", "instance", "self, connection, schema='public'", "", None,
     "Description : List layer names from a PostgreSQL/PostGIS source."),
]

# The twins: a pair is (tab, shp); a plain value is the same for both.
FILE_STORE_ROWS = [
    ("set_vexmora_threads", "function", "n", "", "None",
     ("Description : Configure global thread count for TAB operations.",
      "Description : Configure global thread count for shapefile operations.")),
    ("__init__", "instance", ("self, tab_path, mode='open'", "self, shp_path, mode='open'"), "", "None",
     ("Description : Initialize a TabFileDatabase instance.",
      "Description : Initialize a ShapefileDatabase instance.")),
    ("_pg_connection_string", "static", "connection, schema='public'", "", "str",
     "Description : Normalize PostgreSQL connection input to GDAL format."),
    ("_list_layers", "static", "ds, tables=None", "", "List[str]",
     "Description : List layer names in a GDAL dataset."),
    ("_run_parallel", "static", "items, func", "", "None",
     "Description : Execute item-wise work in a shared thread pool."),
    ("_cleanup_sidecar", "static", "path", "", "None",
     "Description : Remove existing dataset files with the same stem."),
    (("_iter_tabfiles", "_iter_shapefiles"), "instance", "self, tables=None", "", "List[Path]",
     ("Description : Resolve source TAB files for processing.",
      "Description : Resolve source shapefiles for processing.")),
    (("tab2pg", "shp2pg"), "instance", "self, connection", "schema='public', overwrite=False, tables=None", "None",
     ("Description : Import TAB datasets into PostgreSQL/PostGIS.",
      "Description : Import shapefiles into PostgreSQL/PostGIS.")),
    (("pg2tab", "pg2shp"), "instance", "self, connection", "schema='public', tables=None, overwrite=True", "None",
     ("Description : Export PostgreSQL/PostGIS layers to TAB datasets.",
      "Description : Export PostgreSQL/PostGIS layers to shapefiles.")),
    (("tab2shp", "shp2tab"), "instance", "self, output_dir", "tables=None, overwrite=True", "None",
     ("Description : Convert TAB datasets to ESRI Shapefile format.",
      "Description : Convert shapefiles to MapInfo TAB datasets.")),
]


def parse_arguments(text: str) -> tuple:
    """"a, b='x'" -> (("a", REQUIRED), ("b", "x"))."""
    out = []
    for part in filter(None, (p.strip() for p in text.split(","))):
        name, _, default = part.partition("=")
        out.append((name, ast.literal_eval(default) if default else REQUIRED))
    return tuple(out)


@dataclass(frozen=True)
class Expected:
    module: str
    name: str
    kind: str  # "function", "instance", "class", "static"
    positional: tuple
    keyword_only: tuple
    returns: str | None
    doc: str

    @property
    def owner(self) -> str | None:
        return None if self.kind == "function" else CLASSES[self.module]

    @property
    def qualname(self) -> str:
        return self.name if self.owner is None else f"{self.owner}.{self.name}"

    @property
    def id(self) -> str:
        return f"{self.module}.{self.qualname}"

    @property
    def params(self) -> tuple:
        return self.positional + self.keyword_only

    def annotation(self, arg: str) -> str | None:
        if (self.module, self.name, arg) in UNANNOTATED:
            return None
        if arg == "mode":
            return CONSTRUCTOR_MODE if self.name == "__init__" else ACCESS_MODE
        return ANNOTATIONS.get(arg)

    def annotations(self) -> dict:
        out = {name: self.annotation(name) for name, _ in self.params if self.annotation(name) is not None}
        if self.returns is not None:
            out["return"] = self.returns
        return out

    def signature_text(self, drop_first: bool = False) -> str:
        """The signature as inspect renders it, built from the table."""

        def render(name, default):
            ann = self.annotation(name)
            text = name if ann is None else f"{name}: {ann!r}"
            if default is not REQUIRED:
                text += f"={default!r}" if ann is None else f" = {default!r}"
            return text

        parts = [render(n, d) for n, d in (self.positional[1:] if drop_first else self.positional)]
        if self.keyword_only:
            parts += ["*"] + [render(n, d) for n, d in self.keyword_only]
        text = f"({', '.join(parts)})"
        return text if self.returns is None else f"{text} -> {self.returns!r}"


def _rows() -> list[Expected]:
    rows = [Expected("gdb", n, k, parse_arguments(p), parse_arguments(kw), r, d) for n, k, p, kw, r, d in GDB_ROWS]
    for i, module in enumerate(("tab", "shp")):
        pick = lambda v: v[i] if isinstance(v, tuple) else v  # noqa: E731
        for n, k, p, kw, r, d in FILE_STORE_ROWS:
            rows.append(Expected(module, pick(n), k, parse_arguments(pick(p)), parse_arguments(kw), r, pick(d)))
    return rows


ROWS = _rows()
ROW_IDS = [row.id for row in ROWS]


def module_of(row: Expected):
    return importlib.import_module(MODULES[row.module])


def class_of(row: Expected):
    return getattr(module_of(row), CLASSES[row.module])


def resolve(row: Expected):
    """(the stored member, the function object) of a row."""
    module = module_of(row)
    if row.owner is None:
        fn = getattr(module, row.name)
        return fn, fn
    cls = getattr(module, row.owner)
    assert row.name in vars(cls), f"{row.qualname} is missing"
    stored = inspect.getattr_static(cls, row.name)
    return stored, getattr(stored, "__func__", stored)


@pytest.fixture
def tripped(monkeypatch):
    """The log of tripwire touches; the module globals that bodies use are
    tripwires writing to it, in all three modules."""
    log: list[str] = []
    for name in MODULES.values():
        trip_module(monkeypatch, importlib.import_module(name), log)
    return log


# --- introspection -----------------------------------------------------------


@pytest.mark.parametrize("row", ROWS, ids=ROW_IDS)
def test_introspection_matches_the_table(row):
    stored, fn = resolve(row)
    assert fn.__name__ == row.name
    assert fn.__qualname__ == row.qualname
    assert fn.__module__ == MODULES[row.module]
    doc = fn.__doc__
    assert doc.splitlines()[0] == row.doc
    assert "\nArgs:\n" in doc and "\nReturns:\n" in doc

    positional_defaults = tuple(d for _, d in row.positional if d is not REQUIRED)
    assert fn.__defaults__ == (positional_defaults or None)
    keyword_defaults = {n: d for n, d in row.keyword_only}
    assert fn.__kwdefaults__ == (keyword_defaults or None)
    if fn.__kwdefaults__:
        assert list(fn.__kwdefaults__) == [n for n, _ in row.keyword_only]
    for value in (fn.__defaults__ or ()) + tuple((fn.__kwdefaults__ or {}).values()):
        assert type(value) in (str, bool, type(None))

    annotations = fn.__annotations__
    assert annotations == row.annotations()
    assert all(type(text) is str for text in annotations.values())

    assert str(inspect.signature(fn)) == row.signature_text()
    rendered = pydoc.plain(pydoc.render_doc(fn))
    squeeze = lambda text: "".join(text.split()).replace(",)", ")")  # noqa: E731  (long ones are wrapped)
    assert squeeze(f"{row.name}{row.signature_text()}") in squeeze(rendered)
    assert row.doc in rendered


@pytest.mark.parametrize("row", ROWS, ids=ROW_IDS)
def test_method_kind_and_binding_through_class_and_instance(row):
    stored, fn = resolve(row)
    if row.kind == "function":
        assert getattr(module_of(row), row.name) is fn
        return
    cls = class_of(row)
    instance = cls.__new__(cls)
    kind = {classmethod: "class", staticmethod: "static"}.get(type(stored), "instance")
    assert kind == row.kind
    if row.kind == "instance":
        assert stored is fn and callable(fn)
        bound = getattr(instance, row.name)
        assert bound.__func__ is fn and bound.__self__ is instance
        assert getattr(cls, row.name) is fn
        assert str(inspect.signature(bound)) == row.signature_text(drop_first=True)
    elif row.kind == "class":
        for via in (cls, instance):
            bound = getattr(via, row.name)
            assert bound.__func__ is fn and bound.__self__ is cls
            assert str(inspect.signature(bound)) == row.signature_text(drop_first=True)
    else:
        assert getattr(cls, row.name) is fn and getattr(instance, row.name) is fn
        assert str(inspect.signature(getattr(cls, row.name))) == row.signature_text()


@pytest.mark.parametrize("module", list(MODULES))
def test_class_members_in_table_order(module):
    # Seen in a fresh interpreter: a test that deletes and restores a member
    # here would move it to the end.
    code = (f"import {MODULES[module]} as m; "
            f"print(*[n for n in vars(m.{CLASSES[module]}) if not n.startswith('__') or n == '__init__'])")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    members = done.stdout.split()
    expected = [row.name for row in ROWS if row.module == module and row.owner is not None]
    assert members == expected


# --- binding -----------------------------------------------------------------


def _takes(name: str, bound: str, count: int, given: int) -> str:
    return f"{name}() takes {bound} {count} positional argument{'' if count == 1 else 's'} ({given} given)"


def binding_cases(row: Expected):
    """(case id, number of positional arguments, keyword names, message)."""
    names = [n for n, _ in row.positional]
    required = sum(1 for _, d in row.positional if d is REQUIRED)
    exact = required == len(names)
    yield ("too-many", len(names) + 1, (), _takes(row.name, "exactly" if exact else "at most", len(names), len(names) + 1))
    if row.keyword_only:
        first_kw = row.keyword_only[0][0]
        yield ("too-many-with-keywords", len(names) + 1, (first_kw,),
               _takes(row.name, "exactly" if exact else "at most", len(names), len(names) + 1))
    for i in range(required):
        yield (f"missing-{names[i]}", i, tuple(names[i + 1:required]),
               _takes(row.name, "exactly" if exact else "at least", required, i))
    yield ("unexpected-keyword", required, ("bogus",), f"{row.name}() got an unexpected keyword argument 'bogus'")
    if row.keyword_only:
        yield ("unexpected-keyword-after-valid", required, (row.keyword_only[-1][0], "bogus"),
               f"{row.name}() got an unexpected keyword argument 'bogus'")
    for i in sorted({0, len(names) - 1}):
        yield (f"multiple-values-{names[i]}", max(required, i + 1), (names[i],),
               f"{row.name}() got multiple values for keyword argument '{names[i]}'")
    yield ("non-str-keyword", required, (1,), "keywords must be strings")


BINDING = [(row, *case) for row in ROWS for case in binding_cases(row)]

_vectorcall = ctypes.pythonapi.PyObject_Vectorcall
_vectorcall.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.c_void_p]
_vectorcall.restype = ctypes.py_object


def vectorcall(fn, args: list, kwnames: tuple):
    """fn called the way the interpreter calls it, with keyword names as
    given (the interpreter itself never passes a non-str one)."""
    array = (ctypes.py_object * max(len(args), 1))(*args)
    # No keywords is a NULL tuple; kwnames stays referenced for the call.
    return _vectorcall(fn, array, len(args) - len(kwnames), id(kwnames) if kwnames else None)


@pytest.mark.parametrize("row, case, npos, keywords, message", BINDING,
                         ids=[f"{row.id}-{case}" for row, case, *_ in BINDING])
def test_binding_errors(row, case, npos, keywords, message, tripped):
    _, fn = resolve(row)
    args = [Tripwire(tripped, f"arg{i}") for i in range(npos)]
    values = [Tripwire(tripped, f"kw{k}") for k in keywords]
    with pytest.raises(TypeError) as excinfo:
        vectorcall(fn, args + values, tuple(keywords))
    assert str(excinfo.value) == message
    if all(isinstance(k, str) for k in keywords):
        with pytest.raises(TypeError) as excinfo:
            fn(*args, **dict(zip(keywords, values)))
        assert str(excinfo.value) == message
    else:
        # Through **mapping the interpreter refuses such a key itself, with
        # the same text.
        with pytest.raises(TypeError, match="^keywords must be strings$"):
            fn(*args, **{1: values[0]})
    assert tripped == []


@pytest.mark.parametrize("row", [r for r in ROWS if r.kind != "function"], ids=[r.id for r in ROWS if r.kind != "function"])
def test_argument_counts_include_self_or_cls(row, tripped):
    stored, fn = resolve(row)
    cls = class_of(row)
    names = [n for n, _ in row.positional]
    required = sum(1 for _, d in row.positional if d is REQUIRED)
    exact = required == len(names)
    implicit = 0 if row.kind == "static" else 1
    vias = [cls.__new__(cls)] + ([cls] if row.kind != "instance" else [])
    for via in vias:
        method = getattr(via, row.name)
        extra = [Tripwire(tripped, "x")] * (len(names) + 1 - implicit)
        with pytest.raises(TypeError) as excinfo:
            method(*extra)
        assert str(excinfo.value) == _takes(row.name, "exactly" if exact else "at most", len(names), len(names) + 1)
        if required > implicit:
            with pytest.raises(TypeError) as excinfo:
                method()
            assert str(excinfo.value) == _takes(row.name, "exactly" if exact else "at least", required, implicit)
    if row.name == "__init__":
        with pytest.raises(TypeError) as excinfo:
            cls()
        assert str(excinfo.value) == "__init__() takes at least 2 positional arguments (1 given)"
        with pytest.raises(TypeError) as excinfo:
            cls(*[Tripwire(tripped, "x")] * 3)
        assert str(excinfo.value) == "__init__() takes at most 3 positional arguments (4 given)"
    assert tripped == []


def test_examples_of_the_binding_messages():
    import quillor.vexmora.gdb as gdb

    db = gdb.GeoFileDatabase.__new__(gdb.GeoFileDatabase)
    cases = [
        (lambda: gdb.set_vexmora_threads(), "set_vexmora_threads() takes exactly 1 positional argument (0 given)"),
        (lambda: gdb.set_vexmora_threads(3, n=3), "set_vexmora_threads() got multiple values for keyword argument 'n'"),
        (lambda: db.get_layers_from_db(1, 2, 3), "get_layers_from_db() takes at most 3 positional arguments (4 given)"),
        (lambda: db.gdb2pg("PG:", "public"), "gdb2pg() takes exactly 2 positional arguments (3 given)"),
        (lambda: db.gdb2pg(), "gdb2pg() takes exactly 2 positional arguments (1 given)"),
        (lambda: db._open_gdb(True, update=True), "_open_gdb() got multiple values for keyword argument 'update'"),
        (lambda: db.gdb2shape(output_dir="x", table=["a"]), "gdb2shape() got an unexpected keyword argument 'table'"),
        (lambda: db.pg2gdb(), "pg2gdb() takes exactly 2 positional arguments (1 given)"),
        (lambda: db.pg2gdb("PG:", "public"), "pg2gdb() takes exactly 2 positional arguments (3 given)"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as excinfo:
            call()
        assert str(excinfo.value) == message


def test_arguments_bind_by_position_or_keyword_in_any_order():
    import quillor.vexmora.gdb as gdb
    import quillor.vexmora.shp as shp

    conn = {"host": "h", "dbname": "d", "user": "u", "password": "p"}
    base = "PG:host=h port=5432 dbname=d user=u password=p schemas="
    cls = gdb.GeoFileDatabase
    assert cls._pg_connection_string(conn) == base + "public"
    assert cls._pg_connection_string(conn, "s1") == base + "s1"
    assert cls._pg_connection_string(schema="s2", connection=conn) == base + "s2"
    assert cls.__dict__["_pg_connection_string"].__func__(cls, conn, schema="s3") == base + "s3"
    assert shp.ShapefileDatabase._pg_connection_string(schema="s4", connection=conn) == base + "s4"
    ds = FakeDataset(["a", "b", "c"])
    assert shp.ShapefileDatabase._list_layers(tables=["c", "a"], ds=ds) == ["a", "c"]
    assert cls._list_layers(ds) == ["a", "b", "c"]


# --- conversions at entry ----------------------------------------------------


class StrSub(str):
    pass


class DictSub(dict):
    pass


class Boom(Exception):
    pass


class FailingTruth:
    def __init__(self):
        self.error = Boom("truth test failed")

    def __bool__(self):
        raise self.error


class WithInt:
    """A number whose int() is 7; comparing it directly would fail."""

    def __int__(self):
        return 7

    def __gt__(self, other):
        raise AssertionError("compared before conversion")


class FloatOnly:
    """Supports the number protocol only through __float__: int() refuses it."""

    def __float__(self):
        return 3.0


VALID = {"str": "x", "dict": {}, "bool": True, "int": 1}
CONVERSION_OF = {"str": "str", "Dict[str, Iterable[str]]": "dict", "bool": "bool", "int": "int"}


def type_error(arg: str, expected: str, value) -> str:
    return f"Argument '{arg}' has incorrect type (expected {expected}, got {type(value).__name__})"


# (annotation conversion, bad value, expected exception: message, or None for
# "the same exception as int(value)", or "truth" for the truth test's own).
REFUSALS = [
    ("str", None), ("str", StrSub("public")), ("str", b"public"), ("str", 3), ("str", Path("p")),
    ("dict", None), ("dict", DictSub()), ("dict", [("a", ["b"])]), ("dict", "a"),
    ("int", None), ("int", "4"), ("int", b"4"), ("int", [4]), ("int", float("nan")), ("int", float("inf")),
    ("int", 1j), ("int", FloatOnly()),
    ("bool", "truth"),
]


def conversion_cases():
    for row in ROWS:
        for index, (arg, _) in enumerate(row.params):
            conversion = CONVERSION_OF.get(row.annotation(arg) or "")
            if conversion is None:
                continue
            for kind, value in REFUSALS:
                if kind == conversion:
                    yield row, index, arg, conversion, value


CONVERSIONS = list(conversion_cases())


@pytest.mark.parametrize("row, index, arg, conversion, value", CONVERSIONS,
                         ids=[f"{r.id}-{a}-{type(v).__name__}" for r, _, a, _, v in CONVERSIONS])
def test_conversion_failures_stop_the_call_before_the_body(row, index, arg, conversion, value, tripped):
    """Arguments before the refused one are valid, those after it are
    tripwires: the first failure ends the call, and nothing else (body,
    module names, other conversions) is reached."""
    _, fn = resolve(row)
    if value == "truth":
        value = FailingTruth()
    args, kwargs = [], {}
    for i, (name, _) in enumerate(row.params):
        conv = CONVERSION_OF.get(row.annotation(name) or "")
        if i < index:
            v = VALID[conv] if conv else Tripwire(tripped, name)
        elif i == index:
            v = value
        else:
            v = Tripwire(tripped, name)
        if i < len(row.positional):
            args.append(v)
        else:
            kwargs[name] = v
    if conversion == "bool":
        with pytest.raises(Boom) as excinfo:
            fn(*args, **kwargs)
        assert excinfo.value is value.error
    elif conversion == "int" and isinstance(value, (float, complex, FloatOnly)):
        with pytest.raises(Exception) as expected:
            int(value)
        with pytest.raises(type(expected.value)) as excinfo:
            fn(*args, **kwargs)
        assert str(excinfo.value) == str(expected.value)
    else:
        with pytest.raises(TypeError) as excinfo:
            fn(*args, **kwargs)
        assert str(excinfo.value) == type_error(arg, conversion, value)
    assert tripped == []


def test_argument_type_error_names_library_types():
    import quillor.vexmora.tab as tab

    for value, type_name in [(None, "NoneType"), (StrSub("x"), "StrSub"), (b"x", "bytes"), (1.5, "float")]:
        with pytest.raises(TypeError) as excinfo:
            tab.TabFileDatabase._pg_connection_string("PG:", value)
        assert str(excinfo.value) == f"Argument 'schema' has incorrect type (expected str, got {type_name})"
    # Mapping types that are dict subclasses are refused too, with their type named.
    import quillor.vexmora.gdb as gdb

    db = gdb.GeoFileDatabase.__new__(gdb.GeoFileDatabase)
    for mapping in (collections.OrderedDict(), collections.defaultdict(list)):
        with pytest.raises(TypeError) as excinfo:
            db.pg2gdbf("PG:", mapping)
        assert str(excinfo.value).startswith("Argument 'feature_mapping' has incorrect type (expected dict, got ")
        assert type(mapping).__name__ in str(excinfo.value)


@pytest.mark.parametrize(
    "value, seen",
    [(True, True), (False, False), (1, True), (0, False), (2.5, True), (0.0, False), ("no", True), ("", False),
     ([0], True), ([], False), (None, False), (collections.Counter(), False), (object(), True)],
    ids=lambda v: type(v).__name__ if not isinstance(v, (bool, int, float, str, list)) else repr(v),
)
def test_bool_arguments_reach_the_body_as_true_or_false(value, seen, monkeypatch, tmp_path):
    import quillor.vexmora.gdb as gdb

    fake = FakeOgr()
    monkeypatch.setattr(gdb, "ogr", fake)
    db = gdb.GeoFileDatabase(tmp_path)
    fake.calls.clear()
    db._open_gdb(value)
    db._open_gdb(update=value)
    assert fake.calls == [("OpenShared", str(tmp_path), seen)] * 2
    assert all(type(call[2]) is bool for call in fake.calls)


@pytest.mark.parametrize("module", list(MODULES))
def test_int_argument_is_converted_before_the_body_uses_it(module, monkeypatch):
    m = importlib.import_module(MODULES[module])
    monkeypatch.setattr(m, "VEXMORA_THREADS", m.VEXMORA_THREADS)

    class IntSub(int):
        pass

    for value, stored in [(WithInt(), 7), (IntSub(5), 5), (2.9, 2), (-2.9, 1), (True, 1), (3, 3)]:
        m.set_vexmora_threads(value)
        assert type(m.VEXMORA_THREADS) is int and m.VEXMORA_THREADS == stored, value
    big = 2**70
    m.set_vexmora_threads(big)
    assert m.VEXMORA_THREADS is big  # an exact int is taken unchanged


# --- nested task functions ----------------------------------------------------

# module, method, argument, argument annotation, return annotation
WORKERS = [
    ("gdb", "gdb2shape", "layer_name", "str", None),
    ("gdb", "gdb2pg", "layer_name", "str", None),
    ("gdb", "pg2gdb", "layer_name", "str", None),
    ("gdb", "pg2gdbf", "task", None, None),
    ("tab", "tab2pg", "tab_file", "Path", "None"),
    ("tab", "pg2tab", "layer_name", "str", "None"),
    ("tab", "tab2shp", "tab_file", "Path", "None"),
    ("shp", "shp2pg", "shp_file", "Path", "None"),
    ("shp", "pg2shp", "layer_name", "str", "None"),
    ("shp", "shp2tab", "shp_file", "Path", "None"),
]


def capture_worker(module: str, method: str, tmp_path: Path, monkeypatch):
    """Runs `method` with GDAL faked and the runner replaced, and returns the
    task function it handed to the runner (and the fake ogr)."""
    m = importlib.import_module(MODULES[module])
    cls = getattr(m, CLASSES[module])
    fake = FakeOgr(layers=["a"])
    monkeypatch.setattr(m, "ogr", fake)
    monkeypatch.setattr(m, "gdal", FakeGdal())
    handed = []
    source = tmp_path / "src"
    source.mkdir()

    class Capturing(cls):
        @staticmethod
        def _run_parallel(items, func):
            handed.append((list(items), func))

        def _open_gdb(self, update=False):
            return FakeDataset(["a"])

        def _iter_tabfiles(self, tables=None):
            return [source / "a.tab"]

        def _iter_shapefiles(self, tables=None):
            return [source / "a.shp"]

    store = Capturing(source, "create")
    out = tmp_path / "out"
    calls = {
        "gdb2shape": lambda: store.gdb2shape(out),
        "gdb2pg": lambda: store.gdb2pg("PG:dbname=x"),
        "pg2gdb": lambda: store.pg2gdb("PG:dbname=x", mode="update"),
        "pg2gdbf": lambda: store.pg2gdbf("PG:dbname=x", {"ds": ["a"]}, mode="update"),
        "tab2pg": lambda: store.tab2pg("PG:dbname=x"),
        "shp2pg": lambda: store.shp2pg("PG:dbname=x"),
        "pg2tab": lambda: store.pg2tab("PG:dbname=x"),
        "pg2shp": lambda: store.pg2shp("PG:dbname=x"),
        "tab2shp": lambda: store.tab2shp(out),
        "shp2tab": lambda: store.shp2tab(out),
    }
    calls[method]()
    calls[method]()
    assert len(handed) == 2
    first, second = handed[0][1], handed[1][1]
    assert first is not second  # made afresh by each call
    return first, fake


@pytest.mark.parametrize("module, method, arg, annotation, returns", WORKERS, ids=[f"{m}.{n}" for m, n, *_ in WORKERS])
def test_task_functions(module, method, arg, annotation, returns, tmp_path, monkeypatch):
    worker, fake = capture_worker(module, method, tmp_path, monkeypatch)
    assert worker.__name__ == "worker"
    assert worker.__qualname__ == f"{CLASSES[module]}.{method}.<locals>.worker"
    assert worker.__module__ == MODULES[module]
    assert worker.__doc__ is None
    assert worker.__defaults__ is None and worker.__kwdefaults__ is None
    expected = ({arg: annotation} if annotation else {}) | ({"return": returns} if returns else {})
    assert worker.__annotations__ == expected
    sig = f"({arg}: {annotation!r})" if annotation else f"({arg})"
    assert str(inspect.signature(worker)) == (sig if returns is None else f"{sig} -> {returns!r}")

    fake.calls.clear()
    for args, kwargs, message in [
        ((), {}, "worker() takes exactly 1 positional argument (0 given)"),
        ((1, 2), {}, "worker() takes exactly 1 positional argument (2 given)"),
        ((), {"bogus": 1}, "worker() got an unexpected keyword argument 'bogus'"),
        ((1,), {arg: 1}, f"worker() got multiple values for keyword argument '{arg}'"),
    ] + ([((None,), {}, type_error(arg, "str", None)), ((), {arg: StrSub("a")}, type_error(arg, "str", StrSub()))]
         if annotation == "str" else []):
        with pytest.raises(TypeError) as excinfo:
            worker(*args, **kwargs)
        assert str(excinfo.value) == message
    assert fake.calls == []


def test_failure_inside_a_body_shows_the_callable_in_the_traceback(monkeypatch, tmp_path):
    import traceback

    import quillor.vexmora.gdb as gdb

    monkeypatch.setattr(gdb, "ogr", FakeOgr(opens_to_none=True))
    db = gdb.GeoFileDatabase(tmp_path)
    with pytest.raises(RuntimeError, match="^Failed to open GDB$") as excinfo:
        db._open_gdb()
    names = [frame.name for frame in traceback.extract_tb(excinfo.value.__traceback__)]
    assert names[-1] == "GeoFileDatabase._open_gdb"


@pytest.mark.parametrize("call", [
    lambda gdb, db: db._open_gdb(1, 2, 3),  # arity
    lambda gdb, db: gdb.GeoFileDatabase._pg_connection_string({}, schema=None),  # conversion
    lambda gdb, db: gdb.set_vexmora_threads(n=None),  # conversion by keyword
], ids=["arity", "conversion", "keyword-conversion"])
def test_a_wrong_call_points_at_the_caller(call, tmp_path):
    import traceback

    import quillor.vexmora.gdb as gdb

    db = gdb.GeoFileDatabase(tmp_path)
    with pytest.raises(TypeError) as excinfo:
        call(gdb, db)
    frames = traceback.extract_tb(excinfo.value.__traceback__)
    assert frames[-1].filename == __file__


def test_traceback_entry_after_module_renamed_to_a_non_string(monkeypatch, tmp_path):
    import traceback

    import quillor.vexmora.gdb as gdb

    monkeypatch.setattr(gdb, "ogr", FakeOgr(opens_to_none=True))
    db = gdb.GeoFileDatabase(tmp_path)
    method = gdb.GeoFileDatabase.__dict__["_open_gdb"]
    for module in ("renamed", None):  # the entry's file follows the current __module__
        monkeypatch.setattr(method, "__module__", module)
        with pytest.raises(RuntimeError, match="^Failed to open GDB$") as excinfo:
            db._open_gdb()
        last = traceback.extract_tb(excinfo.value.__traceback__)[-1]
        assert (last.filename, last.name) == (f"<{module}>", "GeoFileDatabase._open_gdb")
