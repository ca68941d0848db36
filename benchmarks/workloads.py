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
"""

from __future__ import annotations

import json
import os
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


def main() -> None:
    config = json.loads(sys.argv[1])
    Path(config["work"]).mkdir(parents=True, exist_ok=True)
    if config["workload"] == "fixed-costs":
        print(RESULT_MARK + json.dumps(fixed_costs(config)), flush=True)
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
