"""Benchmark suite: this package against what users would use instead.

    tools/devenv run --postgis python3 benchmarks/run.py [smoke|full] [W1 ... W9]
    make bench SCALE=smoke|full|large|huge [WORKLOADS="W8 W9"]

The scale comes from the first argument, else from $SCALE, else smoke;
large and huge are W3 alone on tables of 500,000 and 1,000,000 features
(the full scale's tables repeated in the server, their FIDs and geometries
shifted), against sequential ogr2ogr and the serial-write floor;
further arguments, else $WORKLOADS, run only the workloads named;
$BENCH_REPEATS overrides the number of repeats (for trying things out). The run needs the PG*
variables of a throwaway PostGIS server (`--postgis`).

Workloads (W1-W5 on 8 layers each):
    W1 gdb2pg     the geodatabase into a PostgreSQL schema
    W2 gdb2shape  the geodatabase into Shapefiles
    W3 pg2gdb     the tables that W1's operation loaded, into one geodatabase
    W4 shp2tab    8 Shapefiles into MapInfo TAB
    W5 pg2shp     the same tables into Shapefiles
    W6            _pg_connection_string, _list_layers, argument binding:
                  the package's calls against plain Python functions
    W7            many layers: gdb2pg, gdb2shape and pg2gdb on a geodatabase
                  of 70 layers of very different sizes, a few of them in a
                  coordinate system without an EPSG code (datagen.py), which
                  makes every open of it cost about 0.1 s; beside the table,
                  what a task pays before it copies (opening the geodatabase,
                  with and without the coordinate-system identification, and
                  a PostgreSQL connection)
    W8            staging memory: pg2gdb of 6 tables of 60 rows, each row
                  3.7 MiB of repetitive text that the server stores
                  compressed (about 2.8 MiB a table), at 1 and 8 threads;
                  the target: peak RSS at 8 threads at most the 1-thread
                  figure plus the staging budget
    W9            overwriting loads of many small layers: shp2pg and tab2pg
                  with overwrite=True of 40 layers of 20 points into a schema
                  that holds those tables already, the package against
                  itself (a task's fixed costs, such as a turn on its
                  table, are all there is); more repeats than the others

W1-W5 are measured for this package at VEXMORA_THREADS 1, 2, 4, 8 (smoke: 1, 8); for
ogr2ogr one layer after the other and as 8 processes at once; and for a
Python thread pool calling gdal.VectorTranslate with the same options at the
same thread counts, each task opening the source for itself; W1 also against
the COPY limit (the same rows, pre-dumped as GDAL sends them, COPYed by 8 psql
sessions into the tables as GDAL makes them) and, in a process of its own,
broken down into its parts (the server's log of its statements, and the
reading and COPY text building measured with osgeo alone). W7's gdb2pg and
gdb2shape are measured the same way, its pg2gdb against sequential ogr2ogr;
W8 and W9 only for this package.
Every configuration runs in fresh processes
(benchmarks/workloads.py, benchmarks/micro.py), so that its peak resident
memory is its own; at full scale each repeat is a process of its own and the
repeats of all configurations of a workload take turns, so that a change of
machine load spreads over all of them. A time counts only when the output
was checked complete.

Prints one table and writes it, with the machine and versions, to
benchmarks/results/<scale>-<date>.md, and beside it <scale>-<date>.png, the
chart of W1-W5 that benchmarks/chart.py draws (which redraws it from the
file later). Exits non-zero when a configuration
failed or produced incomplete output (the unsafe W3 forms excepted: what
they lose is the measurement).
"""

from __future__ import annotations

import dataclasses
import datetime
import hashlib
import json
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
CHECKOUT = HERE.parent
sys.path.insert(0, str(HERE))

import chart  # noqa: E402
import datagen  # noqa: E402
import micro  # noqa: E402
from workloads import FIXED_COST_OPENS, OPERATIONS, RESULT_MARK, limit_memory, pg_mapping, psql  # noqa: E402

CACHE = CHECKOUT / "build" / "bench-data"
WORK = CHECKOUT / "build" / "bench-work"
RESULTS = HERE / "results"
SRC_SCHEMA = "bench_src"
MANY_SCHEMA = "bench_src_many"  # W7's tables, which its pg2gdb reads
COMPRESSED_SCHEMA = "bench_src_compressed"  # W8's tables


@dataclass(frozen=True)
class Scale:
    features: int
    repeats: int
    w6_calls: int
    interleave: bool
    threads: tuple[int, ...] = (1, 2, 4, 8)
    many_largest: int = 25_000  # features of W7's largest layer
    compressed_row_bytes: int = round(3.7 * 2**20)  # W8's text per row
    load_repeats: int = 9  # W9's repeats: its runs take about a second
    # Large scales: the tables of `features` features made in the server
    # from the data set of `features // repeat` (W3 alone).
    repeat: int = 1

    def repeats_of(self, workload: str) -> int:
        return self.load_repeats if workload == "W9" else self.repeats

    @property
    def small_features(self) -> int:
        return self.features // 10


SCALES = {
    # One run per configuration, threads 1 and 8: a check that the whole
    # suite works, in about four minutes (most of them W7's 70 layers, each
    # paying its fixed costs). Measurements are the full scale's.
    "smoke": Scale(features=200, repeats=1, w6_calls=20_000, interleave=False, threads=(1, 8), many_largest=400,
                   compressed_row_bytes=round(0.37 * 2**20), load_repeats=1),
    "full": Scale(features=100_000, repeats=3, w6_calls=1_000_000, interleave=True),
    # W3 only, where a table is larger than the staging budget.
    "large": Scale(features=500_000, repeats=3, w6_calls=0, interleave=True, threads=(1, 8), repeat=5),
    "huge": Scale(features=1_000_000, repeats=1, w6_calls=0, interleave=True, threads=(1, 8), repeat=10),
}

WORKLOAD_TITLES = {
    "W1": "gdb2pg", "W2": "gdb2shape", "W3": "pg2gdb", "W4": "shp2tab", "W5": "pg2shp", "W6": "calls",
    "W7": "many layers", "W8": "staging memory", "W9": "overwriting loads",
}
# The budget of the memory that one pg2gdb call's staged tables share (the
# package's staging_budget_bytes): W8's target.
STAGING_BUDGET_MIB = 384
# The W3 forms that write into one geodatabase from several writers at once:
# what they lose is reported, and their times never count.
UNSAFE = {("W3", "pool-unsafe"), ("W3", "ogr2ogr-par")}
UNSAFE_DEADLINE_S = 60.0
IMPL_LABELS = {
    "vexmora": "vexmora",
    "vexmora-arena1": "vexmora, MALLOC_ARENA_MAX=1",
    "ogr2ogr-seq": "ogr2ogr, sequential",
    "ogr2ogr-par": "ogr2ogr, 8 processes",
    "pool": "Python thread pool",
    "pool-unsafe": "Python thread pool, no lock (unsafe)",
    "staged-mem": "staged: parallel read into memory, serial write",
    "staged-gdb": "staged: parallel read to temp .gdb, serial write",
    "read-only": "read only: PostgreSQL into memory",
    "write-only": "write only: memory to .gdb, serial",
    "python": "plain Python",
    "python-unquoted": "plain Python, values not quoted",
    "copy-limit": "COPY limit: 8 psql sessions, GDAL's rows pre-dumped",
}


@dataclass(frozen=True)
class Config:
    workload: str
    impl: str
    threads: int = 0
    small: bool = False  # the data set of a tenth of the features
    call: str = ""  # W6 call form
    operation: str = ""  # W7's, W8's or W9's operation (a key of OPERATIONS[workload])

    @property
    def key(self) -> str:
        parts = [self.workload] + ([self.operation] if self.operation else []) + [self.impl, str(self.threads)]
        if self.small:
            parts.append("small")
        if self.call:
            parts.append(self.call)
        return "-".join(parts)


@dataclass
class Outcome:
    config: Config
    times: list[float] = field(default_factory=list)
    cpu: list[float] = field(default_factory=list)
    problems: list[list[str]] = field(default_factory=list)
    missing: list[int] = field(default_factory=list)
    rss_kb: int = 0
    proc_rss_kb: int = 0
    proc_concurrent_rss_kb: int = 0
    notes: dict[str, float] = field(default_factory=dict)
    value: str | None = None
    error: str | None = None

    @property
    def complete_times(self) -> list[float]:
        return [t for t, p in zip(self.times, self.problems) if not p]

    @property
    def counts(self) -> bool:
        """Whether this configuration's time counts: no error, every repeat
        complete, and not an unsafe form."""
        return (self.error is None and bool(self.times) and len(self.complete_times) == len(self.times)
                and (self.config.workload, self.config.impl) not in UNSAFE)

    @property
    def cpu_median(self) -> float | None:
        return statistics.median(self.cpu) if self.cpu and self.error is None else None

    @property
    def median(self) -> float | None:
        times = self.times if (self.config.workload, self.config.impl) in UNSAFE else self.complete_times
        return statistics.median(times) if times and self.error is None else None

    def merge(self, result: dict) -> None:
        self.times += result["times"]
        self.cpu += result.get("cpu_s", [])
        self.problems += result["problems"]
        self.missing += result["missing_layers"]
        self.rss_kb = max(self.rss_kb, result["rss_kb"])
        self.proc_rss_kb = max(self.proc_rss_kb, result["proc_rss_kb"])
        self.proc_concurrent_rss_kb = max(self.proc_concurrent_rss_kb, result["proc_concurrent_rss_kb"])
        for k, v in result["notes"].items():
            self.notes[k] = self.notes.get(k, 0.0) + v
        self.value = result.get("value", self.value)


# --- configurations ---------------------------------------------------------

def file_configs(workload: str, scale: Scale, operation: str = "") -> list[Config]:
    return ([Config(workload, "vexmora", t, operation=operation) for t in scale.threads]
            + [Config(workload, "ogr2ogr-seq", 1, operation=operation),
               Config(workload, "ogr2ogr-par", 8, operation=operation)]
            + [Config(workload, "pool", t, operation=operation) for t in scale.threads])


def many_layer_configs(scale: Scale) -> list[Config]:
    """W7: the exports as W1 and W2 are measured; pg2gdb, which writes one
    layer at a time, against sequential ogr2ogr."""
    return (file_configs("W7", scale, "gdb2pg") + file_configs("W7", scale, "gdb2shape")
            + [Config("W7", "vexmora", t, operation="pg2gdb") for t in scale.threads]
            + [Config("W7", "ogr2ogr-seq", 1, operation="pg2gdb")])


def staging_memory_configs() -> list[Config]:
    """W8: one process per thread count, as the other RSS figures are."""
    return [Config("W8", "vexmora", t, operation="pg2gdb") for t in (1, 8)]


def overwriting_load_configs(scale: Scale) -> list[Config]:
    return [Config("W9", "vexmora", t, operation=op) for op in OPERATIONS["W9"] for t in scale.threads]


def large_table_configs(scale: Scale) -> list[Config]:
    """W3 on large tables: the package against sequential ogr2ogr, the
    serial write from memory (the floor) and the parallel read."""
    return ([Config("W3", "vexmora", t) for t in scale.threads]
            + [Config("W3", "ogr2ogr-seq", 1), Config("W3", "write-only", 1), Config("W3", "read-only", 8)])


def workload_configs(workload: str, scale: Scale) -> list[Config]:
    if scale.repeat > 1:
        return large_table_configs(scale)
    configs = file_configs(workload, scale)
    if workload == "W3":
        measured = scale.repeats >= 3
        configs += [Config("W3", "pool-unsafe", t) for t in ((2, 4, 8) if measured else (8,))]
        configs += [Config("W3", "staged-gdb", t) for t in ((4, 8) if measured else (8,))]
        if measured:
            # Where W3's time goes; at smoke size these say nothing, and the
            # smoke run checks the staged form's code through staged-gdb.
            configs += [Config("W3", "staged-mem", t) for t in (4, 8)]
            configs += [Config("W3", "read-only", 1), Config("W3", "read-only", 8), Config("W3", "write-only", 1)]
    if workload == "W1":
        # What the server takes to load the same rows into the same tables.
        configs.append(Config("W1", "copy-limit", 8))
    configs.append(Config(workload, "vexmora", 8, small=True))
    if scale.repeats >= 3:
        # For reading the memory figures: one thread, and for W3 where the
        # memory of 8 threads goes (the same with one malloc arena).
        configs.append(Config(workload, "vexmora", 1, small=True))
        if workload == "W3":
            configs += [Config("W3", "vexmora-arena1", 8), Config("W3", "vexmora-arena1", 8, small=True)]
    return configs


W6_CALLS = ("conn-dict", "conn-dict-kw", "conn-str", "list-fake", "list-fake-allow", "list-real",
            "threads", "threads-kw", "threads-float", "type-error")


def w6_configs() -> list[Config]:
    configs = []
    for call in W6_CALLS:
        impls = ["vexmora", "python"] + (["python-unquoted"] if call.startswith("conn-dict") else [])
        configs += [Config("W6", impl, call=call) for impl in impls]
    return configs


# --- running ----------------------------------------------------------------

class Runner:
    def __init__(self, scale: Scale, data: datagen.DataSet | None, small: datagen.DataSet | None,
                 many: datagen.ManyLayerSet | None, package: Path,
                 small_layers: datagen.SmallLayerSet | None = None) -> None:
        self.scale = scale
        self.data = data
        self.small = small
        self.many = many
        self.small_layers = small_layers
        self.failed: list[str] = []
        path = [str(package)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        self.env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))

    def data_of(self, config: Config) -> dict:
        if config.workload == "W7":
            return {"gdb": str(self.many.gdb), "counts": self.many.counts, "kinds": self.many.kinds}
        if config.workload == "W8":
            tables = datagen.compressed_tables()
            return {"counts": {t: datagen.COMPRESSED_ROWS for t in tables}, "kinds": {t: "point" for t in tables}}
        if config.workload == "W9":
            s = self.small_layers
            return {"shp_dir": str(s.shp_dir), "tab_dir": str(s.tab_dir), "counts": s.counts, "kinds": s.kinds}
        data = self.small if config.small else self.data
        return {"gdb": str(data.gdb), "shp_dir": str(data.shp_dir), "counts": data.counts, "kinds": data.kinds}

    def src_schema_of(self, config: Config) -> str:
        if config.workload == "W7":
            return MANY_SCHEMA
        if config.workload == "W8":
            return COMPRESSED_SCHEMA
        return SRC_SCHEMA + ("_small" if config.small else "")

    def child(self, script: str, payload: dict, key: str, env: dict | None = None,
              deadline: float | None = None) -> dict:
        """Runs one measuring process; TimeoutError after `deadline` seconds,
        with the process and everything it started killed. A process with a
        deadline runs an unsafe form and gets a bounded heap, as its ogr2ogr
        processes do."""
        proc = subprocess.Popen([sys.executable, str(HERE / script), json.dumps(payload)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=env or self.env, start_new_session=True,
                                preexec_fn=limit_memory if deadline is not None else None)
        try:
            stdout, stderr = proc.communicate(timeout=deadline)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            raise TimeoutError(f"{key} stopped after {deadline:.0f} s") from None
        marked = [line for line in stdout.splitlines() if line.startswith(RESULT_MARK)]
        if proc.returncode != 0 or not marked:
            raise RuntimeError(f"{key} failed (exit {proc.returncode}):\n{stderr[-3000:]}")
        return json.loads(marked[-1][len(RESULT_MARK):])

    def workload_child(self, config: Config, repeats: int) -> dict:
        work = WORK / config.key
        workload = OPERATIONS[config.workload][config.operation] if config.operation else config.workload
        payload = {"workload": workload, "impl": config.impl, "threads": config.threads,
                   "repeats": repeats, "data": self.data_of(config), "work": str(work),
                   "src_schema": self.src_schema_of(config), "dst_schema": "bench_out"}
        env = dict(self.env, MALLOC_ARENA_MAX="1") if config.impl == "vexmora-arena1" else None
        # Writers colliding in one geodatabase can take minutes on what they
        # corrupted: an unsafe run is stopped at a deadline and counted so.
        unsafe = (config.workload, config.impl) in UNSAFE
        deadline = UNSAFE_DEADLINE_S * repeats if unsafe else None
        started = time.perf_counter()
        try:
            result = self.child("workloads.py", payload, config.key, env, deadline)
        except TimeoutError as stopped:
            result = unsafe_loss(repeats, UNSAFE_DEADLINE_S, str(stopped), "stopped")
        except RuntimeError as died:
            # Writers colliding in one geodatabase can also bring their own
            # process down (GDAL reading rows it half wrote: "Invalid row
            # length (524419783)", then an allocation that ends the
            # process): for an unsafe form that is what it lost.
            if not unsafe:
                raise
            reason = str(died).splitlines()[0]
            result = unsafe_loss(repeats, (time.perf_counter() - started) / repeats, reason, "died")
        shutil.rmtree(work, ignore_errors=True)
        return result

    def fixed_costs(self) -> dict[str, float]:
        """W7's fixed costs of a task, measured in a process of their own;
        empty when that process failed (which fails the run)."""
        config = Config("W7", "fixed-costs")
        payload = {"workload": "fixed-costs", "data": self.data_of(config), "src_schema": MANY_SCHEMA,
                   "work": str(WORK / config.key)}
        try:
            return self.child("workloads.py", payload, config.key)
        except RuntimeError as error:
            self.failed.append(f"{config.key}: {error}")
            return {}
        finally:
            shutil.rmtree(WORK / config.key, ignore_errors=True)

    def w1_breakdown(self) -> dict[str, float]:
        """Where W1's time goes (workloads.breakdown), in a process of its
        own; empty when that process failed (which fails the run)."""
        config = Config("W1", "breakdown")
        payload = {"workload": "w1-breakdown", "data": self.data_of(config), "dst_schema": "bench_out",
                   "work": str(WORK / config.key)}
        try:
            return self.child("workloads.py", payload, config.key)
        except RuntimeError as error:
            self.failed.append(f"{config.key}: {error}")
            return {}
        finally:
            shutil.rmtree(WORK / config.key, ignore_errors=True)

    def run(self, configs: list[Config], repeats: int | None = None) -> list[Outcome]:
        """One process per configuration, or per repeat when interleaving;
        `repeats` of each, else the scale's."""
        repeats = self.scale.repeats if repeats is None else repeats
        outcomes = {c: Outcome(c) for c in configs}
        rounds = [(c, 1) for _ in range(repeats) for c in configs] if self.scale.interleave \
            else [(c, repeats) for c in configs]
        for config, repeats in rounds:
            outcome = outcomes[config]
            if outcome.error is not None:
                continue
            start = time.perf_counter()
            try:
                outcome.merge(self.workload_child(config, repeats))
            except RuntimeError as error:
                outcome.error = str(error)
            progress(outcome, time.perf_counter() - start)
        return self.finish(outcomes)

    def run_calls(self, configs: list[Config]) -> list[Outcome]:
        """W6: one process per call form and implementation, or, below three
        repeats (a smoke run), one per implementation."""
        outcomes = {c: Outcome(c) for c in configs}
        groups: list[list[Config]] = []
        if self.scale.repeats >= 3:
            groups = [[c] for c in configs]
        else:
            for impl in dict.fromkeys(c.impl for c in configs):
                groups.append([c for c in configs if c.impl == impl])
        for group in groups:
            payload = {"impl": group[0].impl, "call_forms": [c.call for c in group],
                       "calls": self.scale.w6_calls, "repeats": self.scale.repeats, "gdb": str(self.data.gdb)}
            start = time.perf_counter()
            try:
                results = self.child("micro.py", payload, group[0].key)
                for c in group:
                    outcomes[c].merge(results[c.call])
            except RuntimeError as error:
                for c in group:
                    outcomes[c].error = str(error)
            wall = time.perf_counter() - start
            for c in group:
                progress(outcomes[c], wall)
        return self.finish(outcomes)

    def finish(self, outcomes: dict[Config, Outcome]) -> list[Outcome]:
        for outcome in outcomes.values():
            if outcome.error is not None:
                self.failed.append(f"{outcome.config.key}: {outcome.error}")
            elif (outcome.config.workload, outcome.config.impl) not in UNSAFE and not outcome.counts:
                self.failed.append(f"{outcome.config.key}: incomplete output: {outcome.problems}")
        return list(outcomes.values())


def unsafe_loss(repeats: int, seconds: float, reason: str, kind: str) -> dict:
    """The result of an unsafe form's process that ended without one: every
    layer of its runs counted as unknown."""
    return {"times": [seconds] * repeats, "cpu_s": [], "problems": [[reason]] * repeats,
            "missing_layers": [-1] * repeats, "rss_kb": 0, "proc_rss_kb": 0, "proc_concurrent_rss_kb": 0,
            "notes": {kind: repeats}}


def progress(outcome: Outcome, wall: float) -> None:
    c = outcome.config
    if outcome.error:
        status = "ERROR"
    else:
        last = outcome.problems[-1] if outcome.problems else []
        status = "ok" if not last else "; ".join(last[:3])
        status = f"{outcome.times[-1]:.3f} s {status}"
    print(f"  {c.key:<40} {status} (process {wall:.2f} s)", file=sys.stderr, flush=True)


# --- setup ------------------------------------------------------------------

def load_source_schema(data: datagen.DataSet | datagen.ManyLayerSet, schema: str) -> float:
    """The tables that W3, W5 and W7's pg2gdb read: the geodatabase loaded
    by the package's gdb2pg (W1's operation), checked complete."""
    from quillor.vexmora import gdb
    from workloads import check_pg, reset_schema

    reset_schema(schema)
    gdb.set_vexmora_threads(8)
    start = time.perf_counter()
    gdb.GeoFileDatabase(data.gdb).gdb2pg(pg_mapping(), schema=schema, overwrite=True)
    elapsed = time.perf_counter() - start
    check = check_pg(schema, data.counts, data.kinds)
    if not check.ok:
        raise RuntimeError(f"loading {schema} left {check.problems}")
    psql("ANALYZE")
    return elapsed


def repeat_source_schema(data: datagen.DataSet, source: str, schema: str, times: int) -> dict[str, int]:
    """Each table of `source` repeated `times` times in `schema`, made by the
    server: copy k of a row has its FID plus k times the table's largest and
    its geometry shifted by k times the table's width (so that the layer's
    extent grows as a larger area's would); returns the counts."""
    from workloads import reset_schema

    reset_schema(schema)
    for table in data.counts:
        columns = [line.split("|") for line in psql(
            "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), "
            "COALESCE(a.attnum = ANY(i.indkey), false) FROM pg_catalog.pg_attribute a "
            "LEFT JOIN pg_catalog.pg_index i ON i.indrelid = a.attrelid AND i.indisprimary "
            f"WHERE a.attrelid = '\"{source}\".\"{table}\"'::regclass AND a.attnum > 0 AND NOT a.attisdropped "
            "ORDER BY a.attnum").splitlines()]
        fid = next(name for name, _, primary in columns if primary == "t")
        geom = next(name for name, kind, _ in columns if kind.startswith("geometry"))
        values = ", ".join(f'"{name}" + k * m.top' if name == fid
                           else f'ST_Translate("{name}", k * m.width, 0)' if name == geom
                           else f'"{name}"' for name, _, _ in columns)
        psql(f'CREATE TABLE "{schema}"."{table}" (LIKE "{source}"."{table}" INCLUDING ALL); '
             f'INSERT INTO "{schema}"."{table}" SELECT {values} FROM "{source}"."{table}", '
             f'(SELECT max("{fid}") AS top, ST_XMax(ST_Extent("{geom}")) - ST_XMin(ST_Extent("{geom}")) AS width '
             f'FROM "{source}"."{table}") AS m, generate_series(0, {times - 1}) AS k ORDER BY k, "{fid}"; '
             f'ANALYZE "{schema}"."{table}"')
    return {table: count * times for table, count in data.counts.items()}


def load_compressed_schema(schema: str, row_bytes: int) -> dict[str, float]:
    """W8's tables, made by the server (datagen.compressed_text_sql); the
    stored size of each table as the package's estimate reads it
    (pg_table_size) and the length of its values once read."""
    from workloads import reset_schema

    reset_schema(schema)
    start = time.perf_counter()
    psql(datagen.compressed_text_sql(schema, row_bytes))
    elapsed = time.perf_counter() - start
    sizes = [line.split("|") for line in psql(" UNION ALL ".join(
        f"SELECT pg_table_size('\"{schema}\".{t}'), (SELECT sum(octet_length(note)) FROM \"{schema}\".{t})"
        for t in datagen.compressed_tables())).split()]
    stored = [int(a) / 2**20 for a, _ in sizes]
    read = [int(b) / 2**20 for _, b in sizes]
    return {"load_s": elapsed, "stored_min_mib": min(stored), "stored_max_mib": max(stored),
            "read_mib": max(read), "row_mib": row_bytes / 2**20}


def compressed_description(c: dict[str, float]) -> str:
    return (f"{datagen.COMPRESSED_TABLES} tables × {datagen.COMPRESSED_ROWS} rows, each row a point and "
            f"{c['row_mib']:.2f} MiB of repetitive text (column compression pglz); pg_table_size "
            f"{c['stored_min_mib']:.2f} to {c['stored_max_mib']:.2f} MiB a table, {c['read_mib']:.0f} MiB of "
            f"text a table once read; made by the server in {c['load_s']:.1f} s")


def many_layer_description(many: datagen.ManyLayerSet) -> str:
    layers = many.layers
    kinds = {kind: sum(layer.kind == kind for layer in layers) for kind in ("point", "line", "polygon")}
    fields = [layer.fields for layer in layers]
    unknown = sum(layer.unknown_datum for layer in layers)
    return (f"{len(layers)} layers ({', '.join(f'{n} {kind}' for kind, n in kinds.items())}) of "
            f"{min(many.counts.values()):,} to {max(many.counts.values()):,} features, "
            f"{sum(many.counts.values()):,} in all, {min(fields)} to {max(fields)} fields; "
            f"{datagen.STATE_PLANE_SRS} (US feet), {unknown} layers in the same projection on an unnamed datum "
            f"without an EPSG code; seed {datagen.SEED}; {many.size_mb():.0f} MB")


def git_commit() -> str:
    """The checkout's commit, read from .git (the environment has no git)."""
    try:
        git = CHECKOUT / ".git"
        head = (git / "HEAD").read_text().strip()
        if not head.startswith("ref: "):
            return head[:12]
        ref = head[5:]
        if (git / ref).exists():
            return (git / ref).read_text().strip()[:12]
        for line in (git / "packed-refs").read_text().splitlines():
            if line.endswith(" " + ref):
                return line.split()[0][:12]
    except OSError:
        pass
    return "unknown"


def snapshot_package() -> tuple[Path, str]:
    """Copies the built package under WORK, so that every process of the run
    measures the same build even when the shared checkout is rebuilt while
    the run goes on; returns the directory to put first on PYTHONPATH and a
    description of the build."""
    import quillor.vexmora

    built = Path(quillor.vexmora.__file__).resolve().parent.parent
    target = WORK / "package"
    shutil.copytree(built, target / built.name, ignore=shutil.ignore_patterns("__pycache__"))
    digest = hashlib.sha256()
    newest = 0.0
    for module in sorted((target / built.name).rglob("*.so")):
        digest.update(module.read_bytes())
        newest = max(newest, (built / module.relative_to(target / built.name)).stat().st_mtime)
    when = datetime.datetime.fromtimestamp(newest, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    return target, f"checkout at commit {git_commit()}, modules built {when} (sha256 {digest.hexdigest()[:12]})"


def machine() -> dict[str, str]:
    from osgeo import gdal

    cpu = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem_gb = "unknown"
    try:
        for line in Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemTotal"):
                mem_gb = f"{int(line.split()[1]) / 1024 / 1024:.1f} GB"
    except OSError:
        pass
    ogr2ogr = subprocess.run(["ogr2ogr", "--version"], capture_output=True, text=True).stdout.strip()
    server = psql("SELECT current_setting('server_version'), postgis_lib_version()").strip().replace("|", ", PostGIS ")
    return {
        "cores": f"{os.cpu_count()} ({len(os.sched_getaffinity(0))} usable by this process)",
        "cpu": cpu,
        "memory": mem_gb,
        "os": platform.platform(),
        "python": platform.python_version(),
        "gdal": f"{gdal.__version__} (bindings); {ogr2ogr}",
        "postgresql": f"PostgreSQL {server} (throwaway cluster, fsync off)",
    }


def loadavg() -> str:
    try:
        return " ".join(Path("/proc/loadavg").read_text().split()[:3])
    except OSError:
        return "unknown"


# --- report -----------------------------------------------------------------

def fmt_s(v: float | None) -> str:
    return "—" if v is None else (f"{v:.3f}" if v < 10 else f"{v:.2f}")


def fmt_ratio(a: float | None, b: float | None) -> str:
    return "—" if a is None or b is None or b == 0 else f"{a / b:.2f}"


def rss_text(o: Outcome) -> str:
    mb = o.rss_kb / 1024
    if o.config.impl.startswith("ogr2ogr"):
        text = f"{o.proc_rss_kb / 1024:.0f} per process"
        if o.config.impl == "ogr2ogr-par":
            text += f", {o.proc_concurrent_rss_kb / 1024:.0f} together"
        return text
    return f"{mb:.0f}"


def output_text(o: Outcome) -> str:
    if o.error:
        return "ERROR"
    if o.config.workload == "W6":
        return "same value" if o.value is not None else ""
    n = len(o.times)
    bad = [p for p in o.problems if p]
    if not bad:
        return f"complete ×{n}"
    lost = ["?" if m < 0 else str(m) for m in o.missing]
    if (o.config.workload, o.config.impl) in UNSAFE:
        stopped, died = int(o.notes.get("stopped", 0)), int(o.notes.get("died", 0))
        return (f"layers lost per run: {', '.join(lost)} of 8; incomplete {len(bad)}/{n}"
                + (f"; {stopped} run(s) stopped after {UNSAFE_DEADLINE_S:.0f} s" if stopped else "")
                + (f"; {died} run(s) ended their process" if died else ""))
    return f"INCOMPLETE {len(bad)}/{n}: {bad[0][:2]}"


class Report:
    def __init__(self, scale_name: str, scale: Scale, outcomes: list[Outcome], info: dict) -> None:
        self.scale_name = scale_name
        self.scale = scale
        self.by_key = {(o.config.workload, o.config.impl, o.config.threads, o.config.small, o.config.call,
                        o.config.operation): o for o in outcomes}
        self.outcomes = outcomes
        self.info = info

    def get(self, workload: str, impl: str, threads: int = 0, small: bool = False, call: str = "",
            operation: str = "") -> Outcome | None:
        return self.by_key.get((workload, impl, threads, small, call, operation))

    def median(self, *args, **kwargs) -> float | None:
        o = self.get(*args, **kwargs)
        return o.median if o is not None and o.counts else None

    def row(self, o: Outcome) -> str:
        c = o.config
        runs = ", ".join(f"≥{t:.0f}" if any("stopped after" in x for x in p) else f"{t:.3f}" if t < 10 else f"{t:.2f}"
                         for t, p in zip(o.times, o.problems + [[]] * (len(o.times) - len(o.problems))))
        med = o.median
        counted = o.median if o.counts else None
        if c.workload == "W6":
            python = self.median("W6", "python", call=c.call)
            desc = micro.CALLS[c.call][1]
            per_call = "" if med is None else f"{med / self.scale.w6_calls * 1e9:.0f} ns/call"
            ratio = fmt_ratio(counted, python) if c.impl != "python" else "1.00"
            return (f"| W6 | {IMPL_LABELS[c.impl]}: {desc} | — | {fmt_s(med)} | {runs} | — | — | — | {ratio} "
                    f"| {rss_text(o)} | {per_call} |")
        seq = self.median(c.workload, "ogr2ogr-seq", 1, operation=c.operation)
        par = self.median(c.workload, "ogr2ogr-par", 8, operation=c.operation)
        pool = (self.median(c.workload, "pool", c.threads, operation=c.operation)
                if c.impl in ("vexmora", "pool-unsafe") else None)
        label = IMPL_LABELS[c.impl] + (" (1/10 features)" if c.small else "")
        if c.small:
            seq = par = pool = None
        shown = med if (c.workload, c.impl) in UNSAFE else counted
        title = f"{c.operation}, {WORKLOAD_TITLES[c.workload]}" if c.operation else WORKLOAD_TITLES[c.workload]
        return (f"| {c.workload} {title} | {label} | {c.threads} | {fmt_s(med)} | {runs} "
                f"| {fmt_s(o.cpu_median)} "
                f"| {fmt_ratio(shown, seq) if c.impl != 'ogr2ogr-seq' else '1.00'} "
                f"| {fmt_ratio(shown, par) if c.impl != 'ogr2ogr-par' else '1.00'} "
                f"| {fmt_ratio(shown, pool)} | {rss_text(o)} | {output_text(o)} |")

    def table(self) -> list[str]:
        lines = [
            "| workload | implementation | threads | median s | runs s | CPU s | vs ogr2ogr seq | vs ogr2ogr ×8 "
            "| vs pool / plain Python | peak RSS MB | output |",
            "|---|---|---|---|---|---|---|---|---|---|---|",
        ]
        lines += [self.row(o) for o in self.outcomes]
        return lines

    def targets(self) -> list[str]:
        """The targets of the workloads that ran, a blank line between
        sections."""
        present = {o.config.workload for o in self.outcomes}
        sections = []
        if present & {"W1", "W2", "W3", "W4", "W5", "W6"} and self.scale.repeat == 1:
            sections.append(self.eight_layer_targets())
        if "W3" in present:
            sections.append(self.table_size_targets())

        if "W1" in present:
            sections.append(self.copy_limit_lines())
        for workload, section in (("W7", self.many_layer_targets), ("W8", self.staging_memory_target),
                                  ("W9", self.overwriting_load_lines)):
            if workload in present:
                sections.append(section())
        return [line for k, section in enumerate(sections) for line in ([""] if k else []) + section]

    def table_size_targets(self) -> list[str]:
        """W3 at this scale's table size: against sequential ogr2ogr, the
        serial write from memory (the floor), and the memory of 1 thread."""
        lines = [f"Table size — W3 at 8 threads, {self.scale.features:,} features a table: <= 0.55 of sequential "
                 f"ogr2ogr, <= 1.25 of the floor (serial write from memory), peak RSS <= the 1-thread figure + "
                 f"the staging budget ({STAGING_BUDGET_MIB} MiB)"]
        v1, v8 = self.get("W3", "vexmora", 1), self.get("W3", "vexmora", 8)
        seq, floor = self.median("W3", "ogr2ogr-seq", 1), self.median("W3", "write-only", 1)
        read = self.median("W3", "read-only", 8)
        if v8 is None or v8.median is None or None in (seq, floor):
            return lines + ["- W3: not measured completely"]
        speed_ok = v8.median / seq <= 0.55 and v8.median / floor <= 1.25
        lines.append(f"- time: {fmt_s(v8.median)} s at 8 threads"
                     + (f", {fmt_s(v1.median)} s at 1" if v1 is not None and v1.median is not None else "")
                     + f"; sequential ogr2ogr {fmt_s(seq)} s, floor {fmt_s(floor)} s"
                     + (f", parallel read alone {fmt_s(read)} s" if read is not None else "")
                     + f": {v8.median / seq:.2f} of sequential, {v8.median / floor:.2f} of the floor: "
                     + ("met" if speed_ok else "MISSED"))
        if v1 is not None and v1.rss_kb and v8.rss_kb:
            limit = v1.rss_kb / 1024 + STAGING_BUDGET_MIB
            lines.append(f"- memory: {v8.rss_kb / 1024:.0f} MB at 8 threads, {v1.rss_kb / 1024:.0f} MB at 1 "
                         f"(limit {limit:.0f} MB): {'met' if v8.rss_kb / 1024 <= limit else 'MISSED'}")
        return lines

    def eight_layer_targets(self) -> list[str]:
        lines = []
        enough_cores = (os.cpu_count() or 1) >= 8
        lines.append("Target 1 — W1, W2, W4, W5 at 8 threads: ratio to 8 ogr2ogr processes <= 1.00 and at least "
                     "3× faster than sequential ogr2ogr" + ("" if enough_cores else " (fewer than 8 cores here)"))
        for w in ("W1", "W2", "W4", "W5"):
            v, par, seq = self.median(w, "vexmora", 8), self.median(w, "ogr2ogr-par", 8), self.median(w, "ogr2ogr-seq", 1)
            if None in (v, par, seq):
                lines.append(f"- {w}: not measured completely")
                continue
            ok = v / par <= 1.00 and seq / v >= 3
            lines.append(f"- {w}: {v / par:.2f} of 8 processes, {seq / v:.2f}× faster than sequential: "
                         f"{'met' if ok else 'MISSED'}")
        lines.append("")
        lines.append("Target 2 — W1 to W5: within 2% of the Python thread pool at the same thread count "
                     "(ratio of median wall times <= 1.02; the ratio of the CPU times of the measuring processes "
                     "beside it)")
        for w in ("W1", "W2", "W3", "W4", "W5"):
            parts = []
            for t in self.scale.threads:
                v, pool = self.median(w, "vexmora", t), self.median(w, "pool", t)
                vo, po = self.get(w, "vexmora", t), self.get(w, "pool", t)
                cpu = fmt_ratio(vo.cpu_median, po.cpu_median) if vo and po else "—"
                parts.append(f"{t}: {fmt_ratio(v, pool)}" + ("" if v and pool and v / pool <= 1.02 else " ✗")
                             + f" (CPU {cpu})")
            lines.append(f"- {w}: " + ", ".join(parts))
        lines.append("")
        lines.append("Target 3 — W6: each call at least 2× faster than the plain Python function "
                     "(ratio <= 0.50)")
        for call in W6_CALLS:
            v, py = self.median("W6", "vexmora", call=call), self.median("W6", "python", call=call)
            if v is None or py is None:
                lines.append(f"- {micro.CALLS[call][1]}: not measured")
                continue
            # A call's own cost: the time per iteration less timeit's loop.
            loop = self.info.get("loop_ns", 0.0)
            v_ns, py_ns = v / self.scale.w6_calls * 1e9, py / self.scale.w6_calls * 1e9
            net = (v_ns - loop) / (py_ns - loop) if py_ns > loop else v_ns / py_ns
            lines.append(f"- {micro.CALLS[call][1]}: {net:.2f} per call ({v_ns - loop:.0f} vs {py_ns - loop:.0f} ns "
                         f"beyond the loop; {v / py:.2f} with it): {'met' if net <= 0.5 else 'MISSED'}")
        lines.append("")
        lines.append(f"Target 4 — memory: {self.scale.features:,} instead of {self.scale.small_features:,} "
                     "features per layer raises peak RSS by less than 10% (vexmora, 8 threads; 1 thread and, for "
                     "W3, one malloc arena for comparison)")
        for w in ("W1", "W2", "W3", "W4", "W5"):
            parts = []
            for impl, t in (("vexmora", 8), ("vexmora", 1), ("vexmora-arena1", 8)):
                big, small = self.get(w, impl, t), self.get(w, impl, t, small=True)
                if big is None or small is None or not big.rss_kb or not small.rss_kb:
                    continue
                growth = big.rss_kb / small.rss_kb - 1
                verdict = f": {'met' if growth < 0.10 else 'MISSED'}" if (impl, t) == ("vexmora", 8) else ""
                name = f"{t} thread{'s' if t > 1 else ''}" + (", one arena" if impl == "vexmora-arena1" else "")
                parts.append(f"{name} {small.rss_kb / 1024:.0f} -> {big.rss_kb / 1024:.0f} MB ({growth:+.1%}){verdict}")
            lines.append(f"- {w}: " + ("; ".join(parts) if parts else "not measured"))
        lines.append("")
        lines.append("Target 5 — W3 at 8 threads: <= 0.55 of sequential ogr2ogr and <= 0.65 of the package at "
                     "1 thread, every layer whole in every run")
        v1, seq = self.median("W3", "vexmora", 1), self.median("W3", "ogr2ogr-seq", 1)
        v8 = self.median("W3", "vexmora", 8)
        if None in (v1, v8, seq):
            lines.append("- W3: not measured completely")
        else:
            ok = v8 / seq <= 0.55 and v8 / v1 <= 0.65
            lines.append(f"- W3: {v8 / seq:.2f} of sequential ogr2ogr, {v8 / v1:.2f} of 1 thread: "
                         f"{'met' if ok else 'MISSED'}")
        lines.append("")
        lines.append("W3 — serialised geodatabase writes against the unsafe parallel form")
        v8 = self.median("W3", "vexmora", 8)
        for t in (2, 4, 8):
            unsafe = self.get("W3", "pool-unsafe", t)
            if unsafe is None or unsafe.median is None:
                continue
            lost = ", ".join("?" if m < 0 else str(m) for m in unsafe.missing)
            v = self.median("W3", "vexmora", t)
            lines.append(f"- {t} threads: vexmora {fmt_s(v)} s, unsafe pool {fmt_s(unsafe.median)} s "
                         f"(ratio {fmt_ratio(v, unsafe.median)}; runs {', '.join(f'{x:.1f}' for x in unsafe.times)} s, "
                         f"{UNSAFE_DEADLINE_S:.0f} s being a run stopped at the deadline); "
                         f"layers lost by the unsafe pool per run: {lost} of 8")
        par = self.get("W3", "ogr2ogr-par", 8)
        if par is not None and par.times:
            failed = par.notes.get("failed_processes", 0)
            lines.append(f"- 8 ogr2ogr processes into one geodatabase: layers lost per run: "
                         f"{', '.join('?' if m < 0 else str(m) for m in par.missing)} of 8; {failed:.0f} of "
                         f"{8 * len(par.times)} processes "
                         f"exited with an error; runs {', '.join(f'{x:.1f}' for x in par.times)} s")
        for impl in ("staged-mem", "staged-gdb"):
            for t in (4, 8):
                o = self.get("W3", impl, t)
                if o is None or not o.times:
                    continue
                n = len(o.times)
                notes = ", ".join(f"{k.replace('_s', '')} {v / n:.2f} s" for k, v in sorted(o.notes.items()))
                staged, v = (o.median if o.counts else None), self.median("W3", "vexmora", t)
                lines.append(f"- {IMPL_LABELS[impl]}, {t} threads: {fmt_s(staged)} s, peak RSS "
                             f"{o.rss_kb / 1024:.0f} MB (vexmora at {t}: {fmt_s(v)} s, ratio staged/vexmora "
                             f"{fmt_ratio(staged, v)}); summed over the tasks per run: {notes}")
        r1, r8, w1 = (self.median("W3", "read-only", 1), self.median("W3", "read-only", 8),
                      self.median("W3", "write-only", 1))
        if r1 is not None or w1 is not None:
            lines.append(f"- reading alone: {fmt_s(r1)} s on 1 thread, {fmt_s(r8)} s on 8; writing alone, "
                         f"one layer after the other: {fmt_s(w1)} s; vexmora at 8 threads: {fmt_s(v8)} s")
        return lines

    def copy_limit_lines(self) -> list[str]:
        """W1 against the server's COPY limit, and where its time goes."""
        lines = ["Target 7 — W1 at 8 threads: at most 1.00 of 8 ogr2ogr processes and at most 1.40 of the COPY "
                 "limit (the same rows, pre-dumped as GDAL sends them, COPYed by 8 psql sessions into the tables "
                 "as GDAL makes them, its spatial index after the rows), measured in the same run"]
        v, par, limit = (self.median("W1", "vexmora", 8), self.median("W1", "ogr2ogr-par", 8),
                         self.median("W1", "copy-limit", 8))
        if None in (v, par, limit):
            lines.append("- W1: not measured completely")
        else:
            ok = v / par <= 1.00 and v / limit <= 1.40
            lines.append(f"- W1: {fmt_s(v)} s, {v / par:.2f} of 8 processes ({fmt_s(par)} s), {v / limit:.2f} of "
                         f"the COPY limit ({fmt_s(limit)} s): {'met' if ok else 'MISSED'}")
        b = self.info.get("w1_breakdown")
        lines.append("")
        if not b:
            lines.append("W1 breakdown: not measured")
            return lines
        lines += [
            f"W1 breakdown — the package at 8 threads, one process, medians of 3 runs; "
            "server times from its log (log_min_duration_statement=0 for the package's sessions), summed over "
            "the 8 layers' sessions, and the longest one; the client's parts measured with osgeo alone",
            "",
            "| part | how measured | seconds |",
            "|---|---|---|",
            f"| the whole load | gdb2pg wall, 8 threads (server logging on) | {fmt_s(b['package_s'])} |",
            f"| reading the geodatabase | 8 layers into memory on 8 threads, osgeo, wall | {fmt_s(b['read_s'])} |",
            f"| building the COPY stream | the same into GDAL's COPY text (PGDump into memory), wall, less the "
            f"reading | {fmt_s(b['stream_s'] - b['read_s'])} |",
        ]
        if b.get("logged"):
            lines += [
                f"| the COPY itself | COPY statements: sum over the layers (the longest); a COPY lasts while "
                f"the client reads and streams | {fmt_s(b['copy_sum_s'])} ({fmt_s(b['copy_max_s'])}) |",
                f"| the COPY, server alone | the COPY limit's COPY statements, the same rows from pre-dumped "
                f"text: sum (the longest) | {fmt_s(b.get('limit_copy_sum_s'))} ({fmt_s(b.get('limit_copy_max_s'))}) |",
                f"| index creation | CREATE INDEX after the rows: sum (the longest); the COPY limit's: sum | "
                f"{fmt_s(b['index_sum_s'])} ({fmt_s(b['index_max_s'])}); {fmt_s(b.get('limit_index_sum_s'))} |",
                f"| GDAL's table creation | CREATE TABLE, sum of {b['create_n']:.0f} | {fmt_s(b['create_sum_s'])} |",
                f"| coordinate-system work | statements on spatial_ref_sys (GDAL's lookups, the package's "
                f"registration), sum of {b['srs_n']:.0f} | {fmt_s(b['srs_sum_s'])} |",
                f"| GDAL's per-layer metadata and catalog work, the package's checks and turns | every other "
                f"statement, sum of {b['other_n']:.0f} ({b['other_n'] / 8:.0f} a layer over "
                f"{b['sessions']:.0f} sessions) | {fmt_s(b['other_sum_s'])} |",
            ]
        else:
            lines.append("| server times | the server's log was not found | — |")
        lines.append(f"| connection set-up | one update connection as a task opens it (GDAL's open and its first "
                     f"queries), median of 5 | {fmt_s(b['connect_s'])} |")
        return lines

    def staging_memory_target(self) -> list[str]:
        lines = [f"Target 6 — W8, staging memory: peak RSS of pg2gdb at 8 threads at most the 1-thread figure "
                 f"plus the staging budget ({STAGING_BUDGET_MIB} MiB), each thread count in processes of its own"]
        one, eight = (self.get("W8", "vexmora", t, operation="pg2gdb") for t in (1, 8))
        # A run whose output was incomplete says nothing about memory.
        if any(o is None or not o.counts or not o.rss_kb for o in (one, eight)):
            lines.append("- pg2gdb: not measured completely")
            return lines
        r1, r8 = one.rss_kb / 1024, eight.rss_kb / 1024
        bound = r1 + STAGING_BUDGET_MIB
        lines.append(f"- pg2gdb: {r8:.0f} MiB at 8 threads against {r1:.0f} MiB at 1 thread ({r8 - r1:+.0f} MiB; "
                     f"bound {bound:.0f} MiB): {'met' if r8 <= bound else 'MISSED'}; "
                     f"{fmt_s(eight.median)} s at 8 threads, {fmt_s(one.median)} s at 1")
        return lines

    def overwriting_load_lines(self) -> list[str]:
        lines = ["W9 — overwriting loads of many small layers, the package against itself (what a task pays "
                 "besides its few rows, such as a turn on its table): medians to compare with a later run's, "
                 "with the range of the runs"]
        for operation in OPERATIONS["W9"]:
            parts = []
            for t in self.scale.threads:
                o = self.get("W9", "vexmora", t, operation=operation)
                if o is None or not o.counts:
                    parts.append(f"{t}: —")
                    continue
                parts.append(f"{t}: {fmt_s(o.median)} s ({fmt_s(min(o.times))} to {fmt_s(max(o.times))})")
            lines.append(f"- {operation}(overwrite=True), by threads: " + "; ".join(parts))
        return lines

    def many_layer_targets(self) -> list[str]:
        layers = self.info.get("many_layers", 0)
        lines = [f"Target 5 — W7, {layers} layers: gdb2pg and gdb2shape at 8 threads at or below 0.90 of 8 "
                 "ogr2ogr processes; pg2gdb beside sequential ogr2ogr"]
        for operation in ("gdb2pg", "gdb2shape"):
            v, par, seq, pool = (self.median("W7", "vexmora", 8, operation=operation),
                                 self.median("W7", "ogr2ogr-par", 8, operation=operation),
                                 self.median("W7", "ogr2ogr-seq", 1, operation=operation),
                                 self.median("W7", "pool", 8, operation=operation))
            if v is None or par is None:
                lines.append(f"- {operation}: not measured completely")
                continue
            lines.append(f"- {operation}: {v / par:.2f} of 8 processes ({fmt_s(v)} s against {fmt_s(par)} s; "
                         f"sequential ogr2ogr {fmt_s(seq)} s, Python thread pool at 8 {fmt_s(pool)} s): "
                         f"{'met' if v / par <= 0.90 else 'MISSED'}")
        v1, v8 = (self.median("W7", "vexmora", t, operation="pg2gdb") for t in (1, 8))
        seq = self.median("W7", "ogr2ogr-seq", 1, operation="pg2gdb")
        lines.append(f"- pg2gdb: vexmora {fmt_s(v1)} s at 1 thread, {fmt_s(v8)} s at 8; sequential ogr2ogr "
                     f"{fmt_s(seq)} s (ratio at 8 {fmt_ratio(v8, seq)})")
        costs = self.info.get("fixed_costs")
        if not costs:
            lines.append("- fixed costs of a task: not measured")
            return lines
        identify = costs["gdb_default_s"] - costs["gdb_unmatched_s"]
        ms = {k: f"{v * 1e3:.1f} ms" for k, v in costs.items()}
        lines.append(
            f"- fixed costs of a task (one process; medians of {FIXED_COST_OPENS} opens after the process's first): "
            f"opening the geodatabase {ms['gdb_default_s']} by default (the first: {ms['gdb_first_s']}), "
            f"{ms['gdb_unmatched_s']} with USE_OSR_FIND_MATCHES=NO, so {identify * 1e3:.1f} ms of "
            f"coordinate-system identification per open, {identify * layers:.2f} s over one open per layer; "
            f"opening it for update (pg2gdb's destination, here with all its layers) {ms['gdb_update_s']}, "
            f"{ms['gdb_update_unmatched_s']} with USE_OSR_FIND_MATCHES=NO; a PostgreSQL connection through "
            f"GDAL's driver {ms['pg_s']} (the first: {ms['pg_first_s']})")
        return lines

    def document(self, started: str, timings: dict[str, float], load: list[str]) -> str:
        info = self.info
        head = [
            f"# Benchmark results, SCALE={self.scale_name}",
            "",
            f"- date: {started}",
            f"- machine: {info['cores']} cores, {info['cpu']}, {info['memory']}; {info['os']}",
            f"- Python {info['python']}; GDAL {info['gdal']}; {info['postgresql']}",
            f"- package: {info['package']}",
        ] + ([
            f"- data: 8 layers × {self.scale.features:,} features (3 point, 3 line, 2 polygon layers; integer, "
            f"64-bit integer, real, two string, date and timestamp fields), generated with GDAL, seed "
            f"{datagen.SEED}; {info['data_mb']:.0f} MB on disk (geodatabase + Shapefiles). The tables of W3 and "
            f"W5 were loaded by the package's gdb2pg at 8 threads in {timings['load']:.2f} s.",
        ] if "load" in timings else []) + ([
            f"- W3 tables at this scale: the {self.scale.features // self.scale.repeat:,}-feature data set's "
            f"tables repeated {self.scale.repeat} times by the server (FIDs and geometries shifted); the data "
            f"line's size and load time are of the data set repeated."
        ] if self.scale.repeat > 1 else []) + ([f"- W8 data: {compressed_description(info['compressed'])}."]
                                         if "compressed" in info else []) + (
            [f"- W9 data: {info['small_layers']}."] if "small_layers" in info else []) + ([f"- W7 data: {info['many']}; its tables for pg2gdb loaded by the package's gdb2pg at 8 threads "
              f"in {timings['load_many']:.2f} s."] if "many" in info else []) + [
            f"- repeats: {self.scale.repeats} per configuration (W9: {self.scale.load_repeats}), "
            + ("each in a fresh process, the configurations of a workload taking turns" if self.scale.interleave
               else "in one fresh process per configuration")
            + ("" if self.scale.repeats >= 3 else " (a check that the suite works, not a measurement: "
               "measurements are SCALE=full)")
            + f"; W6: {self.scale.w6_calls:,} calls per repeat",
            f"- load average (1, 5, 15 min): {'; '.join(load)}",
            "",
            "Ratios are this row's median time over the peer's (below 1 is faster); \"vs pool\" compares with "
            "the Python thread pool at the same thread count (for W3 the pool with a lock around each "
            "translation, which keeps every layer, as the package does). A time counts only when every "
            "run's output was complete (layers present, feature counts, multi geometry types for PostgreSQL); "
            "the unsafe W3 forms are shown for their cost and what they lose. Peak RSS is of the measuring "
            "process (ru_maxrss); for ogr2ogr rows of the ogr2ogr processes (largest one, and the sum of those "
            "that ran together). CPU s is the median CPU time (user + system) of the timed part, of the measuring process and the ogr2ogr processes it started. W6 times are for all calls of one repeat, timeit's loop included "
            f"({self.info.get('loop_ns', 0):.0f} ns per iteration).",
            "",
        ]
        return "\n".join(head + self.table() + [""] + self.targets()) + "\n"


def draw_chart(results: Path) -> None:
    """The chart beside the results file; a run's results stay valid without it."""
    try:
        out = chart.write_chart([results])
    except ImportError as error:
        print(f"no chart: {error} (python3-matplotlib draws it)", file=sys.stderr)
    except ValueError as error:
        print(f"no chart: {error}", file=sys.stderr)
    else:
        print(f"chart in {out.relative_to(CHECKOUT)}", file=sys.stderr)


def main() -> int:
    args = sys.argv[1:]
    scale_name = (args.pop(0) if args else os.environ.get("SCALE") or "smoke").lower()
    if scale_name not in SCALES:
        print(f"unknown scale {scale_name!r}; use one of {', '.join(SCALES)}", file=sys.stderr)
        return 2
    # Further arguments (else $WORKLOADS) pick workloads (W1 ... W9); none
    # means all.
    chosen = [w.upper() for w in args or os.environ.get("WORKLOADS", "").split()] or list(WORKLOAD_TITLES)
    unknown = [w for w in chosen if w not in WORKLOAD_TITLES]
    if unknown:
        print(f"unknown workload {', '.join(unknown)}; use {', '.join(WORKLOAD_TITLES)}", file=sys.stderr)
        return 2
    if "PGHOST" not in os.environ:
        print("no PG* variables: run under tools/devenv run --postgis", file=sys.stderr)
        return 2
    scale = SCALES[scale_name]
    if os.environ.get("BENCH_REPEATS"):
        repeats = int(os.environ["BENCH_REPEATS"])
        scale = dataclasses.replace(scale, repeats=repeats, load_repeats=repeats)
    started = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    load = [f"start {loadavg()}"]
    t0 = time.perf_counter()
    # The 8-layer data sets only for the workloads that read them (W6 lists
    # the geodatabase's layers).
    data = small = None
    if scale.repeat > 1:
        chosen = ["W3"]
        data, made = datagen.dataset(CACHE, scale.features // scale.repeat)
        print(f"data: {data.root} ({'generated' if made else 'cached'}) in {time.perf_counter() - t0:.1f} s, "
              f"its tables repeated {scale.repeat} times", file=sys.stderr)
    elif any(w in chosen for w in ("W1", "W2", "W3", "W4", "W5", "W6")):
        data, made = datagen.dataset(CACHE, scale.features)
        small, made_small = datagen.dataset(CACHE, scale.small_features)
        print(f"data: {data.root} ({'generated' if made else 'cached'}), {small.root} "
              f"({'generated' if made_small else 'cached'}) in {time.perf_counter() - t0:.1f} s", file=sys.stderr)
    small_layers = None
    if "W9" in chosen:
        small_layers, made_layers = datagen.small_layer_dataset(CACHE)
        print(f"W9 data: {small_layers.root} ({'generated' if made_layers else 'cached'})", file=sys.stderr)
    many = None
    if "W7" in chosen:
        t1 = time.perf_counter()
        many, made_many = datagen.many_layer_dataset(CACHE, scale.many_largest)
        print(f"W7 data: {many.root} ({'generated' if made_many else 'cached'}) in "
              f"{time.perf_counter() - t1:.1f} s", file=sys.stderr)
    shutil.rmtree(WORK, ignore_errors=True)
    WORK.mkdir(parents=True)
    info = machine()
    timings = {}
    if data is not None and scale.repeat > 1:
        info["data_mb"] = data.size_mb()
        timings["load"] = load_source_schema(data, SRC_SCHEMA + "_base")
        repeat_source_schema(data, SRC_SCHEMA + "_base", SRC_SCHEMA, scale.repeat)
        data = dataclasses.replace(data, features=scale.features)
    elif data is not None:
        info["data_mb"] = data.size_mb()
        timings["load"] = load_source_schema(data, SRC_SCHEMA)
        load_source_schema(small, SRC_SCHEMA + "_small")
    if "W8" in chosen:
        info["compressed"] = load_compressed_schema(COMPRESSED_SCHEMA, scale.compressed_row_bytes)
    if small_layers is not None:
        info["small_layers"] = (f"{len(small_layers.counts)} point layers × {datagen.SMALL_LAYER_FEATURES} "
                                f"features (the 8-layer data's fields), as Shapefiles and as MapInfo TAB; "
                                f"seed {datagen.SEED}")
    if many is not None:
        timings["load_many"] = load_source_schema(many, MANY_SCHEMA)
        info["many"] = many_layer_description(many)
        info["many_layers"] = len(many.counts)

    package, info["package"] = snapshot_package()
    runner = Runner(scale, data, small, many, package, small_layers)
    check = subprocess.run([sys.executable, "-c", "import quillor.vexmora.gdb as m; print(m.__file__)"],
                           capture_output=True, text=True, env=runner.env)
    if not check.stdout.strip().startswith(str(package)):
        print(f"the package snapshot is not what the processes import: {check.stdout}{check.stderr}",
              file=sys.stderr)
        return 1
    outcomes: list[Outcome] = []
    for workload in [w for w in ("W1", "W2", "W3", "W4", "W5") if w in chosen]:
        print(f"{workload} {WORKLOAD_TITLES[workload]} (load {loadavg()})", file=sys.stderr, flush=True)
        outcomes += runner.run(workload_configs(workload, scale))
        if workload == "W1":
            info["w1_breakdown"] = runner.w1_breakdown()
    if "W7" in chosen:
        print(f"W7 {WORKLOAD_TITLES['W7']} (load {loadavg()})", file=sys.stderr, flush=True)
        outcomes += runner.run(many_layer_configs(scale))
        info["fixed_costs"] = runner.fixed_costs()
    if "W8" in chosen:
        print(f"W8 {WORKLOAD_TITLES['W8']} (load {loadavg()})", file=sys.stderr, flush=True)
        outcomes += runner.run(staging_memory_configs())
    if "W9" in chosen:
        print(f"W9 {WORKLOAD_TITLES['W9']} (load {loadavg()})", file=sys.stderr, flush=True)
        outcomes += runner.run(overwriting_load_configs(scale), scale.load_repeats)
    w6 = []
    if "W6" in chosen:
        print(f"W6 (load {loadavg()})", file=sys.stderr, flush=True)
        w6 = runner.run_calls(w6_configs())
    outcomes += w6
    for call in W6_CALLS:
        values = {o.config.impl: o.value for o in w6 if o.config.call == call and o.error is None}
        if len(set(values.values())) > 1:
            runner.failed.append(f"W6 {call}: the implementations differ: {values}")
    loops = [o.notes.get("loop_s", 0) / max(len(o.times), 1) for o in w6 if o.notes]
    info["loop_ns"] = (statistics.median(loops) / scale.w6_calls * 1e9) if loops else 0
    load.append(f"end {loadavg()}")

    report = Report(scale_name, scale, outcomes, info)
    text = report.document(started, timings, load)
    RESULTS.mkdir(exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    path = RESULTS / f"{scale_name}-{stamp}.md"
    path.write_text(text)
    print(text)
    print(f"written to {path.relative_to(CHECKOUT)} after {time.perf_counter() - t0:.0f} s", file=sys.stderr)
    draw_chart(path)
    shutil.rmtree(WORK, ignore_errors=True)
    if runner.failed:
        print("FAILED:\n" + "\n".join(runner.failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
