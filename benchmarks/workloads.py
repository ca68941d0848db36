"""One benchmark configuration, run in a process of its own.

    python3 benchmarks/workloads.py '<json config>'

The config names the workload (W1..W5; W7's operations run as W1, W2 and W3
on its data, W8's as W3 on its tables; W9's are shp2pg and tab2pg), the
implementation, the thread count, the number of repeats and
where the data is; or, with the workload "fixed-costs", asks for W7's fixed
costs of a task (fixed_costs()). Before every repeat the
destination is emptied (not timed); the timed part is the whole conversion as
a user would make it, listing of the source layers included; after it the
output is checked (layers present, feature counts, geometry types where they
are promised) before the time counts. The last stdout line is the result, as
JSON after the marker RESULT_MARK: times, completeness, peak resident memory
of this process and of the ogr2ogr processes it started, and the CPU time of
the timed part (this process's and those processes').

Implementations:
    vexmora       this package, VEXMORA_THREADS = threads
    vexmora-arena1  the same, run by the runner under MALLOC_ARENA_MAX=1
    ogr2ogr-seq   GDAL's ogr2ogr, one process per layer, one after the other
    ogr2ogr-par   the same commands as parallel processes, `threads` at a time
    pool          a ThreadPoolExecutor of `threads` threads calling
                  gdal.VectorTranslate with the package's options; for W3
                  with a lock around each translation, as the package does
    pool-unsafe   W3 only: the same pool without the lock
    staged-mem    W3 only: each task reads its layer into a Memory dataset in
                  parallel, then writes it into the geodatabase under the lock
    staged-gdb    W3 only: the same with a temporary geodatabase per layer
    read-only     W3 only: PostgreSQL -> Memory, nothing written
    write-only    W3 only: Memory (loaded before the clock starts) -> geodatabase
    copy-limit    W1 only: what the server takes to load the same rows: each
                  layer's rows dumped beforehand as GDAL sends them (PGDump,
                  COPY text), its table made empty by GDAL's PostgreSQL
                  driver without the spatial index (not timed); timed, 8 psql
                  sessions at once, each one transaction of the layer's COPY,
                  its sequence set, and GDAL's spatial index created after
                  the rows
The workload "w1-breakdown" (breakdown()) runs the package's W1 at 8 threads
with the server logging each statement of its sessions, and beside it the
parts that osgeo alone measures.
"""

from __future__ import annotations

import json
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor, as_completed
from pathlib import Path

from osgeo import gdal, ogr

gdal.UseExceptions()

RESULT_MARK = "BENCH-RESULT "
GEOMETRY_OF = {"point": "MULTIPOINT", "line": "MULTILINESTRING", "polygon": "MULTIPOLYGON"}


# --- connection -------------------------------------------------------------

def pg_mapping() -> dict:
    env = os.environ
    return {"host": env["PGHOST"], "port": int(env["PGPORT"]), "dbname": env["PGDATABASE"],
            "user": env["PGUSER"], "password": env["PGPASSWORD"]}


def pg_string(schema: str = "public") -> str:
    """The string the package builds from pg_mapping() for `schema`."""
    m = pg_mapping()
    return (f"PG:host={m['host']} port={m['port']} dbname={m['dbname']} user={m['user']} "
            f"password={m['password']} schemas={schema}")


def psql(sql: str) -> str:
    done = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-F", "|", "-v", "ON_ERROR_STOP=1", "-c", sql],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"psql failed: {done.stderr.strip()}")
    return done.stdout


def reset_schema(schema: str) -> None:
    psql(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE; CREATE SCHEMA "{schema}"')


# --- checks -----------------------------------------------------------------

class Check:
    """What one repeat produced, against what was expected."""

    def __init__(self) -> None:
        self.problems: list[str] = []
        self.missing_layers = 0

    def expect(self, layer: str, got: int | None, want: int) -> None:
        if got is None:
            self.missing_layers += 1
            self.problems.append(f"{layer}: missing")
        elif got != want:
            self.problems.append(f"{layer}: {got} of {want} features")

    @property
    def ok(self) -> bool:
        return not self.problems


def check_pg(schema: str, counts: dict[str, int], kinds: dict[str, str]) -> Check:
    check = Check()
    # Geometry type and exact row count of every table of the schema, in
    # one round trip.
    rows = psql(
        "SELECT f_table_name, type, (xpath('/row/c/text()', query_to_xml(format("
        "'SELECT count(*) AS c FROM %I.%I', f_table_schema, f_table_name), false, true, '')))[1]::text "
        f"FROM geometry_columns WHERE f_table_schema = '{schema}'")
    found = {name: (kind, int(n)) for name, kind, n in (line.split("|") for line in rows.split())}
    for name, want in counts.items():
        kind, got = found.get(name, (None, None))
        check.expect(name, got, want)
        if kind is not None and kind != GEOMETRY_OF[kinds[name]]:
            check.problems.append(f"{name}: geometry type {kind}, expected {GEOMETRY_OF[kinds[name]]}")
    return check


def check_files(out_dir: Path, suffix: str, counts: dict[str, int]) -> Check:
    check = Check()
    for name, want in counts.items():
        path = out_dir / f"{name}{suffix}"
        got = None
        if path.exists():
            ds = ogr.Open(str(path))
            got = ds.GetLayerByIndex(0).GetFeatureCount()
            ds = None
        check.expect(name, got, want)
    return check


def check_gdb(path: Path, counts: dict[str, int]) -> Check:
    check = Check()
    got: dict[str, int] = {}
    if path.exists():
        ds = gdal.OpenEx(str(path))
        for i in range(ds.GetLayerCount()):
            layer = ds.GetLayerByIndex(i)
            got[layer.GetName()] = layer.GetFeatureCount()
        ds = None
    for name, want in counts.items():
        check.expect(name, got.get(name), want)
    return check


# --- ogr2ogr ----------------------------------------------------------------

# ogr2ogr processes writing into one geodatabase at once read what the others
# half wrote, and one was seen to grow to 16 GB: each gets this much heap.
UNSAFE_HEAP_BYTES = 4 << 30


def limit_memory() -> None:
    resource.setrlimit(resource.RLIMIT_DATA, (UNSAFE_HEAP_BYTES, UNSAFE_HEAP_BYTES))


class ProcessRss:
    """Peak resident memory of started processes: the largest one, and the
    sum over processes that ran at the same time (an upper bound of what
    they held together); and their CPU time."""

    def __init__(self) -> None:
        self.largest_kb = 0
        self.concurrent_kb = 0
        self.cpu_s = 0.0  # CPU time of the processes that ended

    def run(self, commands: list[list[str]], at_once: int, log, tolerate: bool = False) -> int:
        """Runs the commands, `at_once` at a time; returns how many failed,
        which raises unless `tolerate`."""
        pending = list(commands)
        # pid -> process, command and when it started. The Popen objects are
        # kept and told their exit status: a Popen object dropped while its
        # process runs is reaped by the subprocess module at the next Popen,
        # and wait4 here would then wait for a process that is gone.
        running: dict[int, tuple[subprocess.Popen, list[str], float]] = {}
        ran: list[tuple[float, float, int]] = []  # started, ended, peak kB
        failures = []
        while pending or running:
            while pending and len(running) < at_once:
                cmd = pending.pop(0)
                proc = subprocess.Popen(cmd, stdout=log, stderr=log, preexec_fn=limit_memory if tolerate else None)
                running[proc.pid] = (proc, cmd, time.perf_counter())
            pid, status, usage = os.wait4(-1, 0)
            if pid not in running:
                continue
            proc, cmd, started = running.pop(pid)
            proc.returncode = os.waitstatus_to_exitcode(status)
            ran.append((started, time.perf_counter(), usage.ru_maxrss))
            self.largest_kb = max(self.largest_kb, usage.ru_maxrss)
            self.cpu_s += usage.ru_utime + usage.ru_stime
            if proc.returncode != 0:
                failures.append(" ".join(cmd))
        # The most that processes alive at one time held at their peaks.
        together = max((sum(kb for s, e, kb in ran if s <= at < e) for at, _, _ in ran), default=0)
        self.concurrent_kb = max(self.concurrent_kb, together)
        if failures and not tolerate:
            raise RuntimeError("ogr2ogr failed: " + "; ".join(failures))
        return len(failures)


# --- the workloads ----------------------------------------------------------

def run_pool(threads: int, items, task) -> None:
    with ThreadPoolExecutor(max_workers=threads) as exe:
        for future in as_completed([exe.submit(task, item) for item in items]):
            future.result()


def layer_names_of(ds) -> list[str]:
    return [ds.GetLayerByIndex(i).GetName() for i in range(ds.GetLayerCount())]


class Workload:
    """A workload: its destination reset, its implementations, its check."""

    module = "gdb"  # the package's module that runs it

    def __init__(self, config: dict) -> None:
        self.config = config
        self.threads = config["threads"]
        self.data = config["data"]
        self.counts: dict[str, int] = self.data["counts"]
        self.kinds: dict[str, str] = self.data["kinds"]
        self.work = Path(config["work"])
        self.rss = ProcessRss()
        self.log = open(self.work / "ogr2ogr.log", "ab") if self.work.exists() else subprocess.DEVNULL
        self.notes: dict[str, float] = {}
        self.notes_lock = threading.Lock()
        self.vexmora = None
        if config["impl"] in ("vexmora", "vexmora-arena1"):
            # Imported and configured before the clock starts.
            import importlib
            self.vexmora = importlib.import_module(f"quillor.vexmora.{self.module}")
            self.vexmora.set_vexmora_threads(self.threads)

    def ogr2ogr(self, commands: list[list[str]], at_once: int) -> None:
        # Parallel writers into one geodatabase fail or lose layers: what
        # they do is the measurement, so their failures are counted.
        tolerate = self.config["workload"] == "W3" and at_once > 1
        failed = self.rss.run(commands, at_once, self.log, tolerate)
        if tolerate:
            self.notes["failed_processes"] = self.notes.get("failed_processes", 0) + failed

    def run(self, impl: str) -> None:
        # vexmora-arena1 is the package run under MALLOC_ARENA_MAX=1 (set by
        # the runner), to show what per-thread malloc arenas hold.
        impl = "vexmora" if impl == "vexmora-arena1" else impl
        getattr(self, "run_" + impl.replace("-", "_"))()

    def run_ogr2ogr_seq(self) -> None:
        self.ogr2ogr(self.commands(), 1)

    def run_ogr2ogr_par(self) -> None:
        self.ogr2ogr(self.commands(), self.threads)


class W1(Workload):
    """gdb2pg: the geodatabase into a PostgreSQL schema."""

    def prepare(self) -> None:
        self.schema = self.config["dst_schema"]
        self.gdb = self.data["gdb"]
        self.conn = pg_string("public")
        reset_schema(self.schema)
        if self.config["impl"] == "copy-limit":
            self.scripts = copy_scripts(self.gdb, self.schema, list(self.counts), Path(self.config["work"]).parent)
            # The tables as GDAL's driver makes them, empty and without the
            # spatial index, which each script creates after its rows.
            src = ogr.Open(self.gdb)
            for layer in self.counts:
                options = gdal.VectorTranslateOptions(
                    format="PostgreSQL", layers=[layer], geometryType="PROMOTE_TO_MULTI", limit=0,
                    layerCreationOptions=[f"SCHEMA={self.schema}", "OVERWRITE=YES", "SPATIAL_INDEX=NONE"])
                gdal.VectorTranslate(self.conn, src, options=options)

    def run_copy_limit(self) -> None:
        commands = [["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-f", str(script)] for script in self.scripts]
        self.rss.run(commands, len(commands), self.log)

    def options(self, layer: str):
        return gdal.VectorTranslateOptions(format="PostgreSQL", layers=[layer], geometryType="PROMOTE_TO_MULTI",
                                           layerCreationOptions=[f"SCHEMA={self.schema}", "OVERWRITE=YES"])

    def run_vexmora(self) -> None:
        self.vexmora.GeoFileDatabase(self.gdb).gdb2pg(pg_mapping(), schema=self.schema, overwrite=True)

    def run_pool(self) -> None:
        listing = ogr.Open(self.gdb)

        def task(layer: str) -> None:
            src = ogr.Open(self.gdb)
            gdal.VectorTranslate(self.conn, src, options=self.options(layer))

        run_pool(self.threads, layer_names_of(listing), task)

    def commands(self) -> list[list[str]]:
        return [["ogr2ogr", "-f", "PostgreSQL", self.conn, self.gdb, layer, "-nlt", "PROMOTE_TO_MULTI",
                 "-lco", f"SCHEMA={self.schema}", "-lco", "OVERWRITE=YES"] for layer in self.counts]

    def check(self) -> Check:
        return check_pg(self.schema, self.counts, self.kinds)


def copy_scripts(gdb: str, schema: str, layers: list[str], cache: Path) -> list[Path]:
    """For each layer, a psql script that loads its rows as GDAL sends them
    into the table GDAL makes (copy-limit): "BEGIN;" and, of GDAL's PGDump
    output for the layer (PG_USE_COPY), everything from its COPY on: the
    rows, the setval of the key's sequence, the CREATE INDEX of the spatial
    index and COMMIT. Made once per source and schema under `cache`."""
    out = cache / f"copy-limit-{Path(gdb).parent.name}-{schema}"
    scripts = [out / f"{layer}.sql" for layer in layers]
    if all(script.exists() for script in scripts):
        return scripts
    out.mkdir(parents=True, exist_ok=True)

    def dump(layer: str) -> None:
        src = ogr.Open(gdb)
        raw = out / f"{layer}.dump"
        options = gdal.VectorTranslateOptions(
            format="PGDump", layers=[layer], geometryType="PROMOTE_TO_MULTI",
            layerCreationOptions=[f"SCHEMA={schema}", "CREATE_SCHEMA=OFF", "DROP_TABLE=OFF"])
        with gdal.config_option("PG_USE_COPY", "YES"):  # set for this thread
            gdal.VectorTranslate(str(raw), src, options=options)
        text = raw.read_text(encoding="utf-8")
        raw.unlink()
        start = text.index("\nCOPY ")
        (out / f"{layer}.sql.part").write_text("BEGIN;" + text[start:], encoding="utf-8")
        (out / f"{layer}.sql.part").rename(out / f"{layer}.sql")

    run_pool(len(layers), layers, dump)
    return scripts


class FileOutput(Workload):
    """Workloads that write one file per layer into a fresh directory."""

    suffix = ""
    driver = ""

    def prepare(self) -> None:
        self.out = self.work / "out"
        shutil.rmtree(self.out, ignore_errors=True)
        self.out.mkdir(parents=True)

    def check(self) -> Check:
        return check_files(self.out, self.suffix, self.counts)


class W2(FileOutput):
    """gdb2shape: the geodatabase into Shapefiles."""

    suffix, driver = ".shp", "ESRI Shapefile"

    def run_vexmora(self) -> None:
        self.vexmora.GeoFileDatabase(self.data["gdb"]).gdb2shape(self.out)

    def run_pool(self) -> None:
        path = self.data["gdb"]
        listing = ogr.Open(path)

        def task(layer: str) -> None:
            src = ogr.Open(path)
            gdal.VectorTranslate(str(self.out / f"{layer}.shp"), src,
                                 options=gdal.VectorTranslateOptions(format=self.driver, layers=[layer]))

        run_pool(self.threads, layer_names_of(listing), task)

    def commands(self) -> list[list[str]]:
        return [["ogr2ogr", "-f", self.driver, str(self.out / f"{layer}.shp"), self.data["gdb"], layer]
                for layer in self.counts]


class W4(FileOutput):
    """shp2tab: Shapefiles into MapInfo TAB datasets."""

    suffix, driver = ".tab", "MapInfo File"
    module = "shp"

    def sources(self) -> list[Path]:
        return sorted(Path(self.data["shp_dir"]).glob("*.shp"))

    def run_vexmora(self) -> None:
        self.vexmora.ShapefileDatabase(self.data["shp_dir"]).shp2tab(self.out)

    def run_pool(self) -> None:
        def task(source: Path) -> None:
            src = ogr.Open(str(source))
            layer = src.GetLayerByIndex(0).GetName()
            gdal.VectorTranslate(str(self.out / f"{layer}.tab"), src,
                                 options=gdal.VectorTranslateOptions(format=self.driver, layers=[layer]))

        run_pool(self.threads, self.sources(), task)

    def commands(self) -> list[list[str]]:
        return [["ogr2ogr", "-f", self.driver, str(self.out / f"{s.stem}.tab"), str(s), s.stem]
                for s in self.sources()]


class W5(FileOutput):
    """pg2shp: the PostgreSQL tables into Shapefiles."""

    suffix, driver = ".shp", "ESRI Shapefile"
    module = "shp"

    def prepare(self) -> None:
        super().prepare()
        self.conn = pg_string(self.config["src_schema"])

    def run_vexmora(self) -> None:
        self.vexmora.ShapefileDatabase(self.out, mode="create").pg2shp(pg_mapping(), schema=self.config["src_schema"])

    def run_pool(self) -> None:
        listing = ogr.Open(self.conn)

        def task(layer: str) -> None:
            src = ogr.Open(self.conn)
            gdal.VectorTranslate(str(self.out / f"{layer}.shp"), src,
                                 options=gdal.VectorTranslateOptions(format=self.driver, layers=[layer]))

        run_pool(self.threads, layer_names_of(listing), task)

    def commands(self) -> list[list[str]]:
        return [["ogr2ogr", "-f", self.driver, str(self.out / f"{layer}.shp"), self.conn, layer]
                for layer in self.counts]


class W3(Workload):
    """pg2gdb: the PostgreSQL tables into one geodatabase."""

    def prepare(self) -> None:
        self.conn = pg_string(self.config["src_schema"])
        self.gdb = self.work / "out.gdb"
        self.tmp = self.work / "staging"
        shutil.rmtree(self.gdb, ignore_errors=True)
        shutil.rmtree(self.tmp, ignore_errors=True)
        self.tmp.mkdir(parents=True)
        if self.config["impl"] == "write-only":
            self.preload()

    def write_options(self, layer: str):
        return gdal.VectorTranslateOptions(format="OpenFileGDB", layers=[layer], accessMode="update")

    def run_vexmora(self) -> None:
        self.vexmora.GeoFileDatabase(self.gdb, mode="create").pg2gdb(pg_mapping(), schema=self.config["src_schema"])

    def _pool(self, task) -> None:
        listing = ogr.Open(self.conn)
        # Held, like the package's creating handle, until every task ended.
        created = ogr.GetDriverByName("OpenFileGDB").CreateDataSource(str(self.gdb))
        run_pool(self.threads, layer_names_of(listing), task)
        created = None

    def run_pool(self) -> None:
        lock = threading.Lock()

        def task(layer: str) -> None:
            src = ogr.Open(self.conn)
            with lock:
                gdal.VectorTranslate(str(self.gdb), src, options=self.write_options(layer))

        self._pool(task)

    def run_pool_unsafe(self) -> None:
        def task(layer: str) -> None:
            src = ogr.Open(self.conn)
            gdal.VectorTranslate(str(self.gdb), src, options=self.write_options(layer))

        self._pool(task)

    def _timed(self, key: str, fn):
        start = time.perf_counter()
        result = fn()
        with self.notes_lock:
            self.notes[key] = self.notes.get(key, 0.0) + time.perf_counter() - start
        return result

    def _staged(self, read) -> None:
        lock = threading.Lock()

        def task(layer: str) -> None:
            staged = self._timed("read_s", lambda: read(layer))
            self._timed("lock_wait_s", lock.acquire)
            try:
                self._timed("write_s", lambda: gdal.VectorTranslate(str(self.gdb), staged,
                                                                    options=self.write_options(layer)))
            finally:
                lock.release()

        self._pool(task)

    def run_staged_mem(self) -> None:
        def read(layer: str):
            src = ogr.Open(self.conn)
            return gdal.VectorTranslate("", src, options=gdal.VectorTranslateOptions(format="Memory", layers=[layer]))

        self._staged(read)

    def run_staged_gdb(self) -> None:
        def read(layer: str):
            src = ogr.Open(self.conn)
            path = self.tmp / f"{layer}.gdb"
            gdal.VectorTranslate(str(path), src, options=gdal.VectorTranslateOptions(format="OpenFileGDB",
                                                                                   layers=[layer]))
            return ogr.Open(str(path))

        self._staged(read)

    def run_read_only(self) -> None:
        listing = ogr.Open(self.conn)

        def task(layer: str) -> None:
            src = ogr.Open(self.conn)
            gdal.VectorTranslate("", src, options=gdal.VectorTranslateOptions(format="Memory", layers=[layer]))

        run_pool(self.threads, layer_names_of(listing), task)

    def preload(self) -> None:
        src = ogr.Open(self.conn)
        self.loaded = {layer: gdal.VectorTranslate("", src, options=gdal.VectorTranslateOptions(
            format="Memory", layers=[layer])) for layer in self.counts}

    def run_write_only(self) -> None:
        created = ogr.GetDriverByName("OpenFileGDB").CreateDataSource(str(self.gdb))
        for layer, staged in self.loaded.items():
            gdal.VectorTranslate(str(self.gdb), staged, options=self.write_options(layer))
        created = None

    def commands(self) -> list[list[str]]:
        return [["ogr2ogr", "-f", "OpenFileGDB", "-update", str(self.gdb), self.conn, layer]
                for layer in self.counts]

    def run_ogr2ogr_seq(self) -> None:
        ogr.GetDriverByName("OpenFileGDB").CreateDataSource(str(self.gdb))
        super().run_ogr2ogr_seq()

    def run_ogr2ogr_par(self) -> None:
        ogr.GetDriverByName("OpenFileGDB").CreateDataSource(str(self.gdb))
        super().run_ogr2ogr_par()

    def check(self) -> Check:
        if self.config["impl"] == "read-only":
            return Check()
        return check_gdb(self.gdb, self.counts)

    def finish(self) -> None:
        shutil.rmtree(self.tmp, ignore_errors=True)
        self.loaded = None


class OverwritingLoad(Workload):
    """A store of small files into a PostgreSQL schema with overwrite=True,
    every table of the schema there already: each timed load replaces them
    all (drops, creates and fills each one), as a repeated import does. The
    tables are made before the clock starts by the same load."""

    def prepare(self) -> None:
        self.schema = self.config["dst_schema"]
        reset_schema(self.schema)
        self.run_vexmora()

    def check(self) -> Check:
        return check_pg(self.schema, self.counts, self.kinds)


class ShpLoad(OverwritingLoad):
    """shp2pg(overwrite=True) of the small-layer Shapefiles."""

    module = "shp"

    def run_vexmora(self) -> None:
        self.vexmora.ShapefileDatabase(self.data["shp_dir"]).shp2pg(pg_mapping(), schema=self.schema,
                                                                   overwrite=True)


class TabLoad(OverwritingLoad):
    """tab2pg(overwrite=True) of the small-layer TAB datasets."""

    module = "tab"

    def run_vexmora(self) -> None:
        self.vexmora.TabFileDatabase(self.data["tab_dir"]).tab2pg(pg_mapping(), schema=self.schema,
                                                                 overwrite=True)


WORKLOADS = {"W1": W1, "W2": W2, "W3": W3, "W4": W4, "W5": W5, "shp2pg": ShpLoad, "tab2pg": TabLoad}
# The workloads that run each operation of W7 (on the many-layer
# geodatabase), W8 (on the compressed-text tables) and W9 (on the
# small-layer set).
OPERATIONS = {
    "W7": {"gdb2pg": "W1", "gdb2shape": "W2", "pg2gdb": "W3"},
    "W8": {"pg2gdb": "W3"},
    "W9": {"shp2pg": "shp2pg", "tab2pg": "tab2pg"},
}
FIXED_COST_OPENS = 5


def fixed_costs(config: dict) -> dict[str, float]:
    """What a task pays before it copies anything, measured in this fresh
    process: opening the geodatabase (the process's first open, then the
    median of a few, by default and with GDAL's coordinate-system
    identification turned off), the same for update as a pg2gdb task opens
    its destination (on a copy), and opening a PostgreSQL connection through
    GDAL's driver, as a pg2gdb task does."""
    gdb, conn = config["data"]["gdb"], pg_string(config["src_schema"])
    copy = Path(config["work"]) / "update.gdb"
    shutil.copytree(gdb, copy)

    def median_open(how, n: int = FIXED_COST_OPENS) -> float:
        times = []
        for _ in range(n):
            start = time.perf_counter()
            ds = how()
            times.append(time.perf_counter() - start)
            ds = None
        return statistics.median(times)

    def read():
        return ogr.Open(gdb)

    def update():
        return gdal.OpenEx(str(copy), gdal.OF_VECTOR | gdal.OF_UPDATE)

    result = {"gdb_first_s": median_open(read, 1), "gdb_default_s": median_open(read),
              "gdb_update_s": median_open(update)}
    with gdal.config_option("USE_OSR_FIND_MATCHES", "NO"):
        result["gdb_unmatched_s"] = median_open(read)
        result["gdb_update_unmatched_s"] = median_open(update)
    result["pg_first_s"] = median_open(lambda: ogr.Open(conn), 1)
    result["pg_s"] = median_open(lambda: ogr.Open(conn))
    shutil.rmtree(copy, ignore_errors=True)
    return result


BREAKDOWN_RUNS = 3


def server_log() -> Path | None:
    """The throwaway cluster's log file (tools/pgcluster.py starts the server
    with it beside its data directory), or None."""
    log = Path(psql("SHOW data_directory").strip()).parent / "server.log"
    return log if log.is_file() else None


def statement_times(text: str) -> dict[str, list[float]]:
    """The durations (s) that the server logged (log_min_duration_statement
    = 0) in `text`, by kind of statement; an extended-protocol statement
    counts once, at its execute."""
    kinds: dict[str, list[float]] = {"copy": [], "index": [], "create": [], "srs": [], "other": []}
    sessions: set[str] = set()
    for line in text.splitlines():
        m = re.search(r"\[(\d+)\] LOG:  duration: ([0-9.]+) ms  (statement|execute [^:]*): (.*)", line)
        if m is None:
            continue
        sessions.add(m[1])
        sql, ms = m[4].lstrip(), float(m[2]) / 1000
        kind = ("copy" if sql.startswith("COPY ") else "index" if sql.startswith("CREATE INDEX ")
                else "create" if sql.startswith("CREATE TABLE ")
                else "srs" if "spatial_ref_sys" in sql or "vexmora_srs" in sql else "other")
        kinds[kind].append(ms)
    kinds["sessions"] = [float(len(sessions))]
    return kinds


def breakdown(config: dict) -> dict[str, float]:
    """Where the package's W1 time at 8 threads goes, in this fresh process:
    medians of BREAKDOWN_RUNS runs of each part.

    - package_s: gdb2pg at 8 threads, wall, with the server logging every
      statement of its sessions (PGOPTIONS), from which: copy_sum_s and
      copy_max_s (the COPY statements, summed over the layers and the
      longest: while the client streams, a COPY lasts as long as the client's
      reading and the server's writing together take), index_sum_s and
      index_max_s (CREATE INDEX after the rows), create_sum_s (CREATE TABLE),
      srs_sum_s (statements on spatial_ref_sys, GDAL's lookups and the
      package's registrations), other_sum_s (every other statement: GDAL's
      catalog and metadata queries, the package's checks and turns), with
      <kind>_n the number of each per run, and sessions (connections per
      run); limit_copy_sum_s, limit_copy_max_s and limit_index_sum_s: the
      same for the COPY limit's sessions (copy-limit), the server's own time
      for the same rows;
    - read_s: the 8 layers read from the geodatabase into memory on 8
      threads (osgeo, PROMOTE_TO_MULTI), nothing written;
    - stream_s: the same layers read and turned into GDAL's COPY text
      (PGDump into memory) on 8 threads: stream_s - read_s is building the
      COPY stream;
    - connect_s: one PostgreSQL connection as a task opens it (GDAL's open
      for update, with its own first queries), median of 5."""
    gdb, schema, layers = config["data"]["gdb"], config["dst_schema"], list(config["data"]["counts"])
    log = server_log()
    runs: dict[str, list[float]] = {}

    def note(key: str, value: float) -> None:
        runs.setdefault(key, []).append(value)

    import quillor.vexmora.gdb as vgdb
    vgdb.set_vexmora_threads(8)
    for _ in range(BREAKDOWN_RUNS):
        reset_schema(schema)
        offset = log.stat().st_size if log else 0
        os.environ["PGOPTIONS"] = "-c log_min_duration_statement=0"
        try:
            start = time.perf_counter()
            vgdb.GeoFileDatabase(gdb).gdb2pg(pg_mapping(), schema=schema, overwrite=True)
            note("package_s", time.perf_counter() - start)
        finally:
            del os.environ["PGOPTIONS"]
        if log is not None:
            time.sleep(0.2)  # the last lines reach the log
            with open(log, "rb") as f:
                f.seek(offset)
                kinds = statement_times(f.read().decode("utf-8", "replace"))
            for kind in ("copy", "index", "create", "srs", "other"):
                note(f"{kind}_sum_s", sum(kinds[kind]))
                note(f"{kind}_n", float(len(kinds[kind])))
            note("copy_max_s", max(kinds["copy"], default=0.0))
            note("index_max_s", max(kinds["index"], default=0.0))
            note("sessions", kinds["sessions"][0])

        # The COPY limit's sessions, logged the same way: the server's own
        # time for the same COPY statements and indexes.
        limit = W1({**config, "impl": "copy-limit", "threads": 8})
        limit.prepare()
        offset = log.stat().st_size if log else 0
        os.environ["PGOPTIONS"] = "-c log_min_duration_statement=0"
        try:
            limit.run("copy-limit")
        finally:
            del os.environ["PGOPTIONS"]
        if log is not None:
            time.sleep(0.2)
            with open(log, "rb") as f:
                f.seek(offset)
                kinds = statement_times(f.read().decode("utf-8", "replace"))
            note("limit_copy_sum_s", sum(kinds["copy"]))
            note("limit_copy_max_s", max(kinds["copy"], default=0.0))
            note("limit_index_sum_s", sum(kinds["index"]))

        def read(layer: str) -> None:
            src = ogr.Open(gdb)
            gdal.VectorTranslate("", src, options=gdal.VectorTranslateOptions(
                format="Memory", layers=[layer], geometryType="PROMOTE_TO_MULTI"))

        def stream(layer: str) -> None:
            src = ogr.Open(gdb)
            path = f"/vsimem/breakdown-{layer}.sql"
            gdal.VectorTranslate(path, src, options=gdal.VectorTranslateOptions(
                format="PGDump", layers=[layer], geometryType="PROMOTE_TO_MULTI",
                layerCreationOptions=[f"SCHEMA={schema}", "CREATE_SCHEMA=OFF", "SPATIAL_INDEX=NONE"]))
            gdal.Unlink(path)

        for key, task in (("read_s", read), ("stream_s", stream)):
            start = time.perf_counter()
            run_pool(8, layers, task)
            note(key, time.perf_counter() - start)
    conn = pg_string(schema)
    opens = []
    for _ in range(5):
        start = time.perf_counter()
        ds = gdal.OpenEx(conn, gdal.OF_VECTOR | gdal.OF_UPDATE, open_options=["TABLES=pg_catalog.nothing"])
        opens.append(time.perf_counter() - start)
        ds = None
    result = {key: statistics.median(values) for key, values in runs.items()}
    result["connect_s"] = statistics.median(opens)
    result["logged"] = 1.0 if log is not None else 0.0
    return result


def main() -> None:
    config = json.loads(sys.argv[1])
    Path(config["work"]).mkdir(parents=True, exist_ok=True)
    if config["workload"] == "fixed-costs":
        print(RESULT_MARK + json.dumps(fixed_costs(config)), flush=True)
        return
    if config["workload"] == "w1-breakdown":
        print(RESULT_MARK + json.dumps(breakdown(config)), flush=True)
        return
    workload = WORKLOADS[config["workload"]](config)
    times, cpu_s, problems, missing = [], [], [], []
    for _ in range(config["repeats"]):
        workload.prepare()
        cpu = time.process_time() + workload.rss.cpu_s
        start = time.perf_counter()
        workload.run(config["impl"])
        times.append(time.perf_counter() - start)
        cpu_s.append(time.process_time() + workload.rss.cpu_s - cpu)
        check = workload.check()
        problems.append(check.problems)
        missing.append(check.missing_layers)
        if hasattr(workload, "finish"):
            workload.finish()
    result = {
        "times": times,
        "cpu_s": cpu_s,
        "problems": problems,
        "missing_layers": missing,
        "rss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
        "proc_rss_kb": workload.rss.largest_kb,
        "proc_concurrent_rss_kb": workload.rss.concurrent_kb,
        "notes": workload.notes,
    }
    sys.stdout.flush()
    print(RESULT_MARK + json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
