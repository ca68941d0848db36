"""W6: per-call cost of the package's shared methods and argument binding,
against plain Python functions with the same behaviour.

    python3 benchmarks/micro.py '<json config>'

One process measures one call form of one implementation: `calls` calls per
repeat with timeit's loop, `repeats` repeats. The loop's own cost (an empty
statement) is measured too and reported beside the times.
"""

from __future__ import annotations

import json
import os
import re
import resource
import sys
import timeit

from osgeo import gdal, ogr

gdal.UseExceptions()

RESULT_MARK = "BENCH-RESULT "


# --- plain Python, written to the same behaviour ----------------------------

VEXMORA_THREADS = 1


def set_vexmora_threads(n: int) -> None:
    global VEXMORA_THREADS
    if type(n) is not int:
        t = type(n)
        if not any(hasattr(t, m) for m in ("__index__", "__int__", "__float__", "__complex__")):
            raise TypeError(f"Argument 'n' has incorrect type (expected int, got {t.__name__})")
        n = int(n)
    VEXMORA_THREADS = n if n > 1 else 1


# A value that libpq reads back bare: not empty, no white space, quote,
# backslash or NUL.
_BARE = re.compile(r"[^ \t\n\v\f\r'\\\x00]+").fullmatch


def _conninfo_value(key: str, text: str) -> str:
    """The value as libpq's keyword/value syntax reads it back (the package
    quotes values the same way)."""
    if _BARE(text):
        return text
    if "\x00" in text:
        raise ValueError(f"connection value for '{key}' contains a NUL character")
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


class GeoFileDatabase:
    @classmethod
    def _pg_connection_string(cls, connection, schema="public") -> str:
        if type(schema) is not str:
            raise TypeError(f"Argument 'schema' has incorrect type (expected str, got {type(schema).__name__})")
        if isinstance(connection, str):
            if type(connection) is str:
                return connection
            raise TypeError(f"Expected str, got {type(connection).__name__}")
        host = f"{connection['host']}"
        port = f"{connection.get('port', 5432)}"
        dbname = f"{connection['dbname']}"
        user = f"{connection['user']}"
        password = f"{connection['password']}"
        return (f"PG:host={_conninfo_value('host', host)} port={_conninfo_value('port', port)}"
                f" dbname={_conninfo_value('dbname', dbname)} user={_conninfo_value('user', user)}"
                f" password={_conninfo_value('password', password)} schemas={_conninfo_value('schemas', schema)}")

    @classmethod
    def _list_layers(cls, ds, tables=None):
        names = [ds.GetLayerByIndex(i).GetName() for i in range(ds.GetLayerCount())]
        if not tables:
            return names
        return [name for name in names if name in tables]


class UnquotedGeoFileDatabase:
    """The connection string with the values inserted unchanged: the form
    without libpq quoting, for comparison."""

    @classmethod
    def _pg_connection_string(cls, connection, schema="public") -> str:
        if type(schema) is not str:
            raise TypeError(f"Argument 'schema' has incorrect type (expected str, got {type(schema).__name__})")
        if isinstance(connection, str):
            if type(connection) is str:
                return connection
            raise TypeError(f"Expected str, got {type(connection).__name__}")
        host = f"{connection['host']}"
        port = f"{connection.get('port', 5432)}"
        dbname = f"{connection['dbname']}"
        user = f"{connection['user']}"
        password = f"{connection['password']}"
        return f"PG:host={host} port={port} dbname={dbname} user={user} password={password} schemas={schema}"


# --- a dataset whose methods cost next to nothing ---------------------------

class FakeLayer:
    __slots__ = ("GetName",)

    def __init__(self, name: str) -> None:
        self.GetName = name.__str__


class FakeDataset:
    """GetLayerCount, GetLayerByIndex and GetName as built-in methods, so that
    what is measured is the listing, not the dataset."""

    __slots__ = ("GetLayerCount", "GetLayerByIndex")

    def __init__(self, names: list[str]) -> None:
        layers = [FakeLayer(n) for n in names]
        self.GetLayerCount = len(layers).__int__
        self.GetLayerByIndex = layers.__getitem__


LAYERS = ["addresses", "trees", "poles", "roads", "rivers", "power_lines", "parcels", "buildings"]

# call form: (statement, description)
CALLS = {
    "conn-dict": ("f(m)", "`_pg_connection_string(mapping)`"),
    "conn-dict-kw": ("f(m, schema='gis')", "`_pg_connection_string(mapping, schema='gis')`"),
    "conn-str": ("f(s)", "`_pg_connection_string('PG:...')`"),
    "list-fake": ("f(fake)", "`_list_layers(ds)`, 8 layers, built-in fake"),
    "list-fake-allow": ("f(fake, allow)", "`_list_layers(ds, [3 names])`, built-in fake"),
    "list-real": ("f(real)", "`_list_layers(ds)`, the 8-layer geodatabase"),
    "threads": ("t(4)", "`set_vexmora_threads(4)`"),
    "threads-kw": ("t(n=4)", "`set_vexmora_threads(n=4)`"),
    "threads-float": ("t(2.9)", "`set_vexmora_threads(2.9)`"),
    "type-error": ("try:\n    f(m, schema=None)\nexcept TypeError:\n    pass",
                   "`_pg_connection_string(mapping, schema=None)` -> TypeError"),
}


def namespace(impl: str) -> dict:
    """The names the timed statements use, bound to one implementation."""
    if impl == "vexmora":
        from quillor.vexmora import gdb
        cls, setter = gdb.GeoFileDatabase, gdb.set_vexmora_threads
    elif impl == "python-unquoted":
        cls, setter = UnquotedGeoFileDatabase, set_vexmora_threads
    else:
        cls, setter = GeoFileDatabase, set_vexmora_threads
    env = os.environ
    mapping = {"host": env.get("PGHOST", "localhost"), "port": int(env.get("PGPORT", "5432")),
               "dbname": env.get("PGDATABASE", "gis"), "user": env.get("PGUSER", "gis"),
               "password": env.get("PGPASSWORD", "secret")}
    return {"m": mapping, "s": "PG:host=localhost dbname=gis", "fake": FakeDataset(LAYERS),
            "allow": ["trees", "roads", "parcels"], "t": setter, "cls": cls}


def measure(call: str, ns: dict, calls: int, repeats: int, gdb: str) -> dict:
    cls = ns["cls"]
    ns["f"] = cls._list_layers if call.startswith("list") else cls._pg_connection_string
    if call == "list-real":
        ns["real"] = ogr.Open(gdb)
    stmt = CALLS[call][0]
    # One call outside the clock gives the value that the runner compares
    # between the implementations.
    if stmt.startswith("try"):
        try:
            exec(stmt.split("\n")[1].strip(), ns)
            value = "no error"
        except TypeError as error:
            value = f"TypeError: {error}"
    else:
        value = repr(eval(stmt, ns))
        if call.startswith("threads"):
            value = repr(sys.modules[ns["t"].__module__].VEXMORA_THREADS)
    timer = timeit.Timer(stmt, globals=ns)
    # The first loops of a process run slower (caches, clock ramping up):
    # a warm-up of a tenth of the calls before anything is timed.
    timer.timeit(number=max(calls // 10, 1))
    empty = timeit.Timer("pass").timeit(number=calls)
    times = [timer.timeit(number=calls) for _ in range(repeats)]
    ns.pop("real", None)
    return {
        "times": times,
        "problems": [[] for _ in times],
        "missing_layers": [0 for _ in times],
        "rss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
        "proc_rss_kb": 0,
        "proc_concurrent_rss_kb": 0,
        # Summed over the repeats, as the runner sums notes over processes.
        "notes": {"loop_s": empty * repeats},
        "value": value,
    }


def main() -> None:
    """Measures each call form of config["calls_forms"] in turn; one result
    per form. (One form per process gives each its own peak RSS.)"""
    config = json.loads(sys.argv[1])
    ns = namespace(config["impl"])
    results = {call: measure(call, ns, config["calls"], config["repeats"], config["gdb"])
               for call in config["call_forms"]}
    print(RESULT_MARK + json.dumps(results), flush=True)


if __name__ == "__main__":
    main()
