"""What the stop costs: the package with and without the progress callback
that lets a Ctrl-C end a running translation.

    tools/devenv run --postgis python3 benchmarks/stop_cost.py [ROUNDS] [W1 W2 W3 W5]

Every translation the package makes carries a callback (about a hundred
calls a layer); GDAL then counts the source's features before it copies
(for a PostgreSQL source a count(*) query per layer). The comparison runs
run.py's workloads (full scale: 8 layers of 100,000 features) through the
package at 1 and 8 threads in fresh processes, each once with the callback
and once without it (the module's `gdal` replaced by a stand-in that drops
it from the options, the same stand-in in both, so that only the callback
differs), the two forms alternating within every round so that a change of
the machine's load falls on both. Prints medians and the ratio with/without
per configuration, and writes them to benchmarks/results/stop-cost-<date>.md.
"""

from __future__ import annotations

import datetime
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

CHILD_FLAG = "--child"
THREADS = (1, 8)


def child(payload: dict, keep_callback: bool) -> None:
    """One workloads.py run, the package's `gdal` behind the stand-in."""
    from osgeo import gdal

    import quillor.vexmora.gdb as vgdb
    import quillor.vexmora.shp as vshp
    import workloads

    class Options:
        def __getattr__(self, name):
            return getattr(gdal, name)

        def VectorTranslateOptions(self, **kwargs):
            if not keep_callback:
                kwargs.pop("callback", None)
            return gdal.VectorTranslateOptions(**kwargs)

    stand_in = Options()
    vgdb.gdal = stand_in
    vshp.gdal = stand_in
    sys.argv = [str(HERE / "workloads.py"), json.dumps(payload)]
    workloads.main()


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == CHILD_FLAG:
        child(json.loads(sys.argv[3]), sys.argv[2] == "with")
        return 0
    import datagen
    import run

    args = sys.argv[1:]
    rounds = int(args.pop(0)) if args and args[0].isdigit() else 5
    chosen = [w.upper() for w in args] or ["W1", "W2", "W3", "W5"]
    scale = run.SCALES["full"]
    data, _ = datagen.dataset(run.CACHE, scale.features)
    run.WORK.mkdir(parents=True, exist_ok=True)
    run.load_source_schema(data, run.SRC_SCHEMA)
    package, built = run.snapshot_package()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(package), *filter(None, [os.environ.get("PYTHONPATH")])]))
    data_of = {"gdb": str(data.gdb), "shp_dir": str(data.shp_dir), "counts": data.counts, "kinds": data.kinds}
    times: dict[tuple[str, int, str], list[float]] = {}
    load = [run.loadavg()]
    for r in range(rounds):
        for workload in chosen:
            for threads in THREADS:
                forms = ("with", "without") if r % 2 == 0 else ("without", "with")
                for form in forms:
                    work = run.WORK / f"stop-cost-{workload}-{threads}-{form}"
                    payload = {"workload": workload, "impl": "vexmora", "threads": threads, "repeats": 1,
                               "data": data_of, "work": str(work), "src_schema": run.SRC_SCHEMA,
                               "dst_schema": "bench_out"}
                    out = subprocess.run([sys.executable, __file__, CHILD_FLAG, form, json.dumps(payload)],
                                         capture_output=True, text=True, env=env)
                    marked = [line for line in out.stdout.splitlines() if line.startswith(run.RESULT_MARK)]
                    if out.returncode != 0 or not marked:
                        print(out.stderr[-3000:], file=sys.stderr)
                        return 1
                    result = json.loads(marked[-1][len(run.RESULT_MARK):])
                    if any(result["problems"]) or any(result["missing_layers"]):
                        print(f"{workload} {threads} {form}: incomplete output {result}", file=sys.stderr)
                        return 1
                    times.setdefault((workload, threads, form), []).extend(result["times"])
        load.append(run.loadavg())
        print(f"round {r + 1}/{rounds} done, load {load[-1]}", file=sys.stderr)
    lines = [
        f"# What the stop costs ({datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC)",
        "",
        f"`tools/devenv run --postgis python3 benchmarks/stop_cost.py {rounds} {' '.join(chosen)}`: "
        f"{len(data.counts)} layers of {scale.features:,} features (run.py's full data), "
        f"{rounds} rounds, the two forms alternating in each; build {built}; "
        f"load average {' -> '.join(load)}.",
        "",
        "| workload | threads | median s, with callback | median s, without | with / without | runs (with) | runs (without) |",
        "|---|---|---|---|---|---|---|",
    ]
    for workload in chosen:
        for threads in THREADS:
            with_cb, without = times[(workload, threads, "with")], times[(workload, threads, "without")]
            a, b = statistics.median(with_cb), statistics.median(without)
            lines.append(f"| {workload} {run.WORKLOAD_TITLES[workload]} | {threads} | {a:.2f} | {b:.2f} | "
                         f"{a / b:.3f} | {' '.join(f'{t:.2f}' for t in with_cb)} | "
                         f"{' '.join(f'{t:.2f}' for t in without)} |")
    text = "\n".join(lines) + "\n"
    print(text)
    run.RESULTS.mkdir(exist_ok=True)
    (run.RESULTS / f"stop-cost-{time.strftime('%Y%m%d-%H%M%S', time.gmtime())}.md").write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
