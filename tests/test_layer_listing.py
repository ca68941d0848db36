"""Layer names of an open dataset under an allow-list: the geodatabase form
(membership in the allow-list object) and the file-store form (a set built
from it), on a fake dataset and on a real geodatabase."""

from __future__ import annotations

import pytest
from osgeo import ogr

import geodata as gd
import quillor.vexmora.gdb as vgdb
import quillor.vexmora.shp as vshp
import quillor.vexmora.tab as vtab

GDB = vgdb.GeoFileDatabase
FILE_STORES = [vtab.TabFileDatabase, vshp.ShapefileDatabase]
ALL = [GDB, *FILE_STORES]


class FakeLayer:
    def __init__(self, name):
        self.name = name

    def GetName(self):
        return self.name


class FakeDataset:
    """Just the three calls that listing makes, with a log of them."""

    def __init__(self, names, fail_at=None):
        self.names = list(names)
        self.fail_at = fail_at
        self.log = []

    def GetLayerCount(self, *args):
        self.log.append(("count", args))
        return len(self.names)

    def GetLayerByIndex(self, *args):
        self.log.append(("index", args))
        if args[0] == self.fail_at:
            raise RuntimeError(f"layer {args[0]} unreadable")
        return FakeLayer(self.names[args[0]])


LAYERS = ["roads", "rivers", "r", "Rails", "a"]


def generator(*names):
    yield from names


# tables -> (geodatabase result, file-store result); an exception type means
# that exception is raised.
CASES = {
    "None": (lambda: None, LAYERS, LAYERS),
    "empty list": (lambda: [], LAYERS, LAYERS),
    "empty string": (lambda: "", LAYERS, LAYERS),
    "zero": (lambda: 0, LAYERS, LAYERS),
    "list keeps dataset order": (lambda: ["a", "roads"], ["roads", "a"], ["roads", "a"]),
    "tuple with duplicates and absent names": (lambda: ("r", "r", "lakes"), ["r"], ["r"]),
    "set": (lambda: {"rivers", "Rails"}, ["rivers", "Rails"], ["rivers", "Rails"]),
    "dict keys": (lambda: {"Rails": 1, "roads": 2}, ["roads", "Rails"], ["roads", "Rails"]),
    "case matters": (lambda: ["Roads", "rails", "A"], [], []),
    "only absent names": (lambda: ["lakes"], [], []),
    # A string: substring test against the whole string, or its characters.
    "single string": (lambda: "roads and rivers", ["roads", "rivers", "r", "a"], ["r", "a"]),
    # A generator: each membership test consumes it up to the match.
    # "roads" consumes "a" on its way; nothing is left for the later names.
    "generator out of order": (lambda: generator("a", "roads"), ["roads"], ["roads", "a"]),
    "generator in dataset order": (lambda: generator("roads", "rivers"), ["roads", "rivers"], ["roads", "rivers"]),
    "number": (lambda: 7, TypeError, TypeError),
    "unhashable members": (lambda: [["roads"], "a"], ["a"], TypeError),
}


@pytest.mark.parametrize("make_tables, gdb_result, file_result", CASES.values(), ids=CASES.keys())
@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_allow_list_kinds(cls, make_tables, gdb_result, file_result):
    expected = gdb_result if cls is GDB else file_result
    ds = FakeDataset(LAYERS)
    if isinstance(expected, type):
        with pytest.raises(expected):
            cls._list_layers(ds, make_tables())
    else:
        result = cls._list_layers(ds, make_tables())
        assert result == expected
        assert type(result) is list
    # Every name is read, once, in order, before any filtering.
    assert ds.log == [("count", ())] + [("index", (i,)) for i in range(len(LAYERS))]


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_empty_dataset(cls):
    assert cls._list_layers(FakeDataset([]), ["x"]) == []
    assert cls._list_layers(FakeDataset([]), "abc") == []
    if cls is GDB:
        assert cls._list_layers(FakeDataset([]), 7) == []  # no name, no membership test
    else:
        with pytest.raises(TypeError):
            cls._list_layers(FakeDataset([]), 7)  # the set is built anyway


class Falsy:
    """False, and unusable as a collection."""

    def __bool__(self):
        return False

    def __iter__(self):
        raise AssertionError("iterated")

    def __contains__(self, item):
        raise AssertionError("tested")


class CountingContainer:
    def __init__(self, names):
        self.names = names
        self.tested = []

    def __contains__(self, name):
        self.tested.append(name)
        return name in self.names

    def __iter__(self):
        return iter(self.names)


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_false_allow_list_is_never_used(cls):
    assert cls._list_layers(FakeDataset(LAYERS), Falsy()) == LAYERS


def test_geodatabase_form_tests_the_object_once_per_name_in_dataset_order():
    tables = CountingContainer(["a", "roads"])
    assert GDB._list_layers(FakeDataset(LAYERS), tables=tables) == ["roads", "a"]
    assert tables.tested == LAYERS


@pytest.mark.parametrize("cls", FILE_STORES, ids=lambda c: c.__name__)
def test_file_store_form_reads_the_allow_list_once(cls):
    tables = CountingContainer(["a", "roads"])
    assert cls._list_layers(ds=FakeDataset(LAYERS), tables=tables) == ["roads", "a"]
    assert tables.tested == []


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_dataset_error_propagates_unchanged(cls):
    with pytest.raises(RuntimeError, match="^layer 2 unreadable$"):
        cls._list_layers(FakeDataset(LAYERS, fail_at=2), None)


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_result_is_a_fresh_list(cls):
    ds = FakeDataset(LAYERS)
    first = cls._list_layers(ds)
    first.append("junk")
    assert cls._list_layers(ds) == LAYERS


SPECS = [
    gd.LayerSpec("Zeta", "point", 3),
    gd.LayerSpec("alpha", "line", 2),
    gd.LayerSpec("mid_layer", "polygon", 2),
    gd.LayerSpec("beta", "point", 1),
]


@pytest.fixture(scope="module")
def real_gdb(tmp_path_factory):
    return gd.make_gdb(tmp_path_factory.mktemp("listing") / "listing.gdb", SPECS)


@pytest.mark.parametrize(
    "tables, expected",
    [
        (None, ["Zeta", "alpha", "mid_layer", "beta"]),
        ([], ["Zeta", "alpha", "mid_layer", "beta"]),
        (["beta", "Zeta", "nope"], ["Zeta", "beta"]),
        (["zeta"], []),
    ],
)
@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_real_geodatabase(real_gdb, cls, tables, expected):
    ds = ogr.Open(str(real_gdb))
    assert cls._list_layers(ds, tables) == expected


def test_real_geodatabase_through_an_instance(real_gdb):
    store = GDB(real_gdb)
    ds = store._open_gdb()
    assert store._list_layers(ds, "alpha, beta") == ["alpha", "beta"]
    assert store._list_layers(ds) == [spec.name for spec in SPECS]
