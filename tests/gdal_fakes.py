"""Stand-ins for GDAL's `ogr` and `gdal` bindings, and objects that notice
being touched.

The modules look `ogr`, `gdal`, `Path`, `shutil`, `ThreadPoolExecutor` and
`as_completed` up in their own namespace at each use, so a test can rebind
them (with pytest's monkeypatch) to these objects: a method body then runs
its whole C++ path without GDAL, quickly and with every call recorded, or,
with tripwires in place, any touch at all is seen.
"""

from __future__ import annotations

import threading


class FakeLayer:
    def __init__(self, name: str):
        self.name = name

    def GetName(self) -> str:
        return self.name

    def GetSpatialRef(self):
        return None  # no coordinate system, as GDAL reports for such a layer

    def GetMetadataDomainList(self):
        return None  # no metadata, as GDAL reports for such a layer

    def GetFeatureCount(self, force: int = 1) -> int:
        return 0  # no features, so nothing that a caller reads back


class FakeFeature:
    def __init__(self, *values):
        self.values = values

    def GetField(self, i: int):
        return self.values[i]

    def GetFieldAsInteger(self, i: int) -> int:
        return int(self.values[i])

    def GetFieldAsString(self, i: int) -> str:
        return str(self.values[i])


class FakeResultSet:
    """The result of ExecuteSQL: one row."""

    def __init__(self, *values):
        self.rows = [FakeFeature(*values)]

    def GetNextFeature(self):
        return self.rows.pop() if self.rows else None


class FakeDataset:
    """`current_schema` is what PostgreSQL answers to SELECT current_schema();
    a lookup of a schema finds it unless `missing_schemas` names it; every
    advisory lock that the modules' turns ask for is free."""

    def __init__(self, layers=("a", "b"), current_schema="public", missing_schemas=()):
        self.layers = [FakeLayer(name) for name in layers]
        self.current_schema = current_schema
        self.missing_schemas = missing_schemas

    def ExecuteSQL(self, statement):
        if statement == "SELECT current_schema()":
            return FakeResultSet(self.current_schema)
        if statement.startswith("DO ") and "DROP TABLE IF EXISTS " in statement:
            return None  # an overwriting load's drop of the table it replaces
        if statement == "SELECT current_setting('quillor_vexmora.dropped')":
            return FakeResultSet("yes")  # the drop went through
        if statement.startswith("BEGIN; DO "):
            return None  # an abandoned load's failing statement

        if statement.startswith("WITH target AS "):
            # A load's lookup of the geometry columns of the table it made,
            # to index them: the table is there, with none.
            return FakeResultSet("0" * 32, None)
        if statement.startswith("SELECT current_database(), (SELECT count(*) FROM pg_catalog.pg_namespace"):
            missing = any(statement.endswith(f"E'{name}')") for name in self.missing_schemas)
            return FakeResultSet("fake", 0 if missing else 1)
        assert "advisory" in statement, statement
        return FakeResultSet(1 if "pg_try_advisory_lock" in statement else 0)

    def ReleaseResultSet(self, result):
        return None

    def GetLayerCount(self) -> int:
        return len(self.layers)

    def GetLayerByIndex(self, i: int) -> FakeLayer:
        return self.layers[i]

    def GetLayerByName(self, name: str):
        return next((layer for layer in self.layers if layer.name == name), None)

    def GetFileList(self):
        return None

    def Close(self):
        return None


class FakeDriver:
    def __init__(self, ogr: FakeOgr, name: str):
        self.ogr = ogr
        self.name = name

    def GetName(self) -> str:
        return self.name

    def Open(self, path, update=0):
        self.ogr.record("Driver.Open", self.name, path, update)
        return FakeDataset(self.ogr.layers)

    def CreateDataSource(self, path, options=None):
        self.ogr.record("Driver.CreateDataSource", self.name, path)
        return FakeDataset(())


def schema_of(target) -> str:
    """The one schema that a connection string's "schemas=" names, as GDAL
    makes it current; public otherwise."""
    text = str(target)
    at = text.rfind(" schemas=")
    return text[at + len(" schemas="):].strip("'") if at != -1 else "public"


class FakeOgr:
    """`ogr` with the calls the modules make. `missing` names drivers that
    GetDriverByName reports absent (None); `opens_to_none` makes every open
    return None, as the bindings do outside exception mode."""

    def __init__(self, layers=("a", "b"), missing=(), opens_to_none=False, log=True):
        self.layers = tuple(layers)
        self.missing = set(missing)
        self.opens_to_none = opens_to_none
        self.calls: list[tuple] | None = [] if log else None

    def record(self, *call) -> None:
        if self.calls is not None:
            self.calls.append(call)

    def GetDriverByName(self, name):
        self.record("GetDriverByName", name)
        return None if name in self.missing else FakeDriver(self, name)

    def Open(self, path, update=0):
        self.record("Open", path, update)
        return None if self.opens_to_none else FakeDataset(self.layers, schema_of(path))

    def OpenShared(self, path, update=0):
        self.record("OpenShared", path, update)
        return None if self.opens_to_none else FakeDataset(self.layers)


class FakeGdal:
    """`gdal` whose translate records its options instead of writing; with
    `fail` (an exception class), the translate raises a new one instead.

    It keeps GDAL's error-handler stack, one per thread as GDAL does: the
    translate reports each of `reports` ((err_class, err_no, message)) to the
    handler on top, as GDAL's writers do; what reaches no handler of the
    package's (GDAL's default handler) is kept in `unhandled`."""

    def __init__(self, log=True, fail: type[Exception] | None = None, reports=()):
        self.calls: list[tuple] | None = [] if log else None
        self.fail = fail
        self.reports = tuple(reports)
        self.unhandled: list[tuple] = []
        self._stacks = threading.local()

    def _stack(self) -> list:
        if not hasattr(self._stacks, "handlers"):
            self._stacks.handlers = []
        return self._stacks.handlers

    def UseExceptions(self):
        return None

    def PushErrorHandler(self, handler):
        self._stack().append(handler)

    def PopErrorHandler(self):
        self._stack().pop()

    def SetCurrentErrorHandlerCatchDebug(self, catch):
        return None

    def Error(self, err_class, err_no, message):
        stack = self._stack()
        if not stack or stack[-1] == "CPLQuietErrorHandler":
            if not stack:
                self.unhandled.append((err_class, err_no, message))
            return
        stack[-1](err_class, err_no, message)

    def handler_depth(self) -> int:
        """How many handlers this thread has pushed and not popped."""
        return len(self._stack())

    def VectorTranslateOptions(self, **kwargs):
        if self.calls is not None:
            self.calls.append(("VectorTranslateOptions", kwargs))
        return ("options", kwargs)

    def OpenEx(self, path, flags=0, allowed_drivers=None, open_options=None):
        if self.calls is not None:
            self.calls.append(("OpenEx", path, flags, allowed_drivers, open_options))
        return FakeDataset(())

    def VectorTranslate(self, destination, source, options=None):
        if self.calls is not None:
            self.calls.append(("VectorTranslate", destination, options))
        for report in self.reports:
            self.Error(*report)
        if self.fail is not None:
            raise self.fail("translate failed")
        return FakeDataset(())


class BodyRan(Exception):
    """Raised by a tripwire: something reached an object it must not touch."""


class Tripwire:
    """An object on which every use (attribute, call, truth, iteration,
    conversion, item access...) is written to `log` and fails with BodyRan.
    Only its repr and its class are free, so that failure reports and type
    tests can look at it."""

    __slots__ = ("_log", "_label")

    def __init__(self, log: list, label: str):
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_label", label)

    def _touch(self, what: str):
        log = object.__getattribute__(self, "_log")
        label = object.__getattribute__(self, "_label")
        log.append(f"{label}: {what}")
        raise BodyRan(f"{label}: {what}")

    def __getattribute__(self, name):
        if name in ("_touch", "__class__"):  # __class__: isinstance() asks for it
            return object.__getattribute__(self, name)
        object.__getattribute__(self, "_touch")(f"attribute {name}")

    def __setattr__(self, name, value):
        self._touch(f"set attribute {name}")

    def __repr__(self):
        return f"<tripwire {object.__getattribute__(self, '_label')}>"

    def __call__(self, *args, **kwargs):
        self._touch("call")

    def __bool__(self):
        self._touch("truth")

    def __len__(self):
        self._touch("len")

    def __iter__(self):
        self._touch("iter")

    def __contains__(self, item):
        self._touch("contains")

    def __getitem__(self, key):
        self._touch("getitem")

    def __fspath__(self):
        self._touch("fspath")

    def __str__(self):
        self._touch("str")

    def __format__(self, spec):
        self._touch("format")

    def __eq__(self, other):
        self._touch("eq")

    def __gt__(self, other):
        self._touch("gt")

    def __truediv__(self, other):
        self._touch("truediv")

    __hash__ = object.__hash__


MODULE_GLOBALS = ("ogr", "gdal", "Path", "shutil", "ThreadPoolExecutor", "as_completed")


def trip_module(monkeypatch, module, log: list) -> None:
    """Rebinds the names that method bodies use in `module` to tripwires."""
    for name in MODULE_GLOBALS:
        if hasattr(module, name):
            monkeypatch.setattr(module, name, Tripwire(log, f"{module.__name__}.{name}"))
