"""The vexmora command: every conversion of the package from the shell, with
its progress on a terminal, a report of every layer and an exit status that
says what happened (0 all copied, 1 a layer or the call failed, 2 bad usage,
130 interrupted)."""

from __future__ import annotations

import argparse
import importlib
import json
import os
import signal
import sys
import warnings
from pathlib import Path
from types import FrameType
from typing import Any, Sequence

from .commands import BY_NAME, CLASSES, COMMANDS, Command
from .connection import describe, gdal_connection
from .display import make_display
from .report import as_json, as_text
from .tracking import FAILED, Failure, Run, Source

EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130

DESCRIPTION = """\
Bulk copies of vector GIS data between File Geodatabases, PostgreSQL/PostGIS,
Shapefiles and MapInfo TAB datasets, one layer per task on a pool of worker
threads, through GDAL. Each subcommand is one method of the package's classes;
`vexmora COMMAND --help` says what it writes, overwrites and removes."""

EPILOG = """\
The database (--db) is a libpq connection string ("host=db dbname=gis
user=loader"), a postgresql:// URI or "service=NAME"; what it leaves out comes
from libpq's environment (PGHOST, PGPORT, PGDATABASE, PGUSER, PGPASSWORD,
~/.pgpass, pg_service.conf). Progress goes to stderr (a live display on a
terminal, one line per layer otherwise), the report to stdout (--json: as
JSON). Exit status: 0 every layer copied, 1 a layer or the call failed, 2 bad
usage, 130 interrupted (Ctrl-C: the running layers are stopped and what they
had begun is cleaned up, the queued ones are skipped; the command ends within
about a second, and a further Ctrl-C does not cut that short)."""


def default_threads() -> int:
    return min(os.cpu_count() or 1, 8)


def _names(text: str) -> list[str]:
    names = [name for name in text.split(",") if name]
    if not names:
        raise argparse.ArgumentTypeError("expected NAME[,NAME...]")
    return names


def _dataset(text: str) -> tuple[str, list[str]]:
    name, sep, tables = text.partition("=")
    if not sep or not name or not [t for t in tables.split(",") if t]:
        raise argparse.ArgumentTypeError(f"expected NAME=TABLE[,TABLE...], got {text!r}")
    return name, [t for t in tables.split(",") if t]


def _threads(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError("must be 1 or more")
    return value


def build_parser() -> argparse.ArgumentParser:
    from quillor.vexmora import __version__

    parser = argparse.ArgumentParser(
        prog="vexmora", description=DESCRIPTION, epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--version", action="version", version=f"vexmora {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for command in COMMANDS:
        add_command(sub, command)
    return parser


def add_command(sub: Any, command: Command) -> None:
    p: argparse.ArgumentParser = sub.add_parser(
        command.name, help=command.summary, description=f"{command.summary[0].upper()}{command.summary[1:]}.\n\n"
        + command.writes, formatter_class=_Wrapped,
    )
    if command.store:
        p.add_argument("store", metavar=command.store, type=Path, help=command.store_help)
    if command.output_dir:
        p.add_argument("output_dir", metavar="OUTPUT_DIR", type=Path, help="the directory to write (made if missing)")
    if command.db:
        p.add_argument("--db", default="", metavar="CONNINFO",
                       help="the database: libpq connection string, postgresql:// URI or service=NAME "
                            "(default: libpq's environment)")
        p.add_argument("--schema", default="public", help="the PostgreSQL schema (default: %(default)s)")
    if command.datasets:
        p.add_argument("--dataset", dest="datasets", action="append", type=_dataset, required=True,
                       metavar="NAME=TABLE[,TABLE...]",
                       help="a feature dataset and the tables to write into it (repeat for more)")
    if command.tables is not None:
        p.add_argument("--tables", action="append", type=_names, metavar="NAME[,NAME...]",
                       help=f"only these {command.tables} (repeatable; default: all)")
    if command.overwrite is not None:
        group = p.add_mutually_exclusive_group()
        default = " (default)"
        group.add_argument("--overwrite", dest="overwrite", action="store_true", default=command.overwrite,
                           help="replace what is there" + (default if command.overwrite else ""))
        group.add_argument("--keep", dest="overwrite", action="store_false",
                           help="replace nothing" + ("" if command.overwrite else default))
    if command.mode:
        p.add_argument("--mode", choices=("update", "append", "overwrite"),
                       help="write into an existing geodatabase instead of making it anew")
    if command.name != "layers":
        p.add_argument("--threads", type=_threads, default=default_threads(), metavar="N",
                       help="worker threads, one layer each (default: the number of CPUs, at most 8)")
        p.add_argument("--quiet", "-q", action="store_true", help="no progress on stderr")
    p.add_argument("--json", action="store_true", help="the report as JSON on stdout")


class _Wrapped(argparse.HelpFormatter):
    """The description wrapped, its paragraphs kept."""

    def _fill_text(self, text: str, width: int, indent: str) -> str:
        return "\n\n".join(super(_Wrapped, self)._fill_text(part, width, indent) for part in text.split("\n\n"))


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    command = BY_NAME[args.command]
    if command.store and command.store_mode == "open" and not args.store.exists():
        sub_error(parser, command, f"{args.store}: no such file or directory")
    if command.name == "layers":
        return list_layers(args)
    return convert(command, args)


def sub_error(parser: argparse.ArgumentParser, command: Command, message: str) -> None:
    parser.exit(EXIT_USAGE, f"vexmora {command.name}: error: {message}\n")


def head(command: Command, args: argparse.Namespace) -> dict[str, Any]:
    from quillor.vexmora import __version__

    info: dict[str, Any] = {"command": command.name, "version": __version__}
    if command.store:
        info["store"] = str(args.store)
    if command.output_dir:
        info["output_dir"] = str(args.output_dir)
    if command.db:
        info["database"] = describe(args.db)
        info["schema"] = args.schema
    for key in ("tables", "overwrite", "mode", "threads"):
        if key in args:
            value = getattr(args, key)
            info[key] = [n for names in value for n in names] if key == "tables" and value else value
    if command.datasets:
        info["datasets"] = dict(args.datasets)
    return info


def list_layers(args: argparse.Namespace) -> int:
    from quillor.vexmora.gdb import GeoFileDatabase

    info = head(BY_NAME["layers"], args)
    try:
        with warnings.catch_warnings(record=True):
            warnings.simplefilter("always")
            # Any instance lists a database; nothing is opened on disk.
            names = GeoFileDatabase(".", mode="create").get_layers_from_db(gdal_connection(args.db, args.schema))
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    except Exception as exc:
        failure = Failure.of(exc)
        if args.json:
            print(json.dumps({**info, "layers": [], "status": "failed", "exit_status": EXIT_FAILED,
                              "error": failure.as_json()}, indent=2))
        print(f"vexmora layers: error: {failure.line()}", file=sys.stderr)
        return EXIT_FAILED
    if args.json:
        print(json.dumps({**info, "layers": names, "status": "listed", "exit_status": EXIT_OK, "error": None},
                         indent=2))
    else:
        for name in names:
            print(name)
    return EXIT_OK


def convert(command: Command, args: argparse.Namespace) -> int:
    module = importlib.import_module(f"quillor.vexmora.{command.module}")
    module.set_vexmora_threads(args.threads)
    connection = gdal_connection(args.db, args.schema) if command.db else ""
    if command.reads == "db":
        source = Source("pg", connection)
    elif command.module == "gdb":
        source = Source("gdb", str(args.store))
    else:
        source = Source("files")

    positional: list[Any] = []
    keywords: dict[str, Any] = {}
    if command.db:
        positional.append(connection)
        keywords["schema"] = args.schema
    if command.output_dir:
        positional.append(args.output_dir)
    if command.datasets:
        mapping: dict[str, list[str]] = {}
        for name, tables in args.datasets:
            mapping.setdefault(name, []).extend(tables)
        positional.append(mapping)
    if command.tables is not None:
        keywords["tables"] = [n for names in args.tables for n in names] if args.tables else None
    if command.overwrite is not None:
        keywords["overwrite"] = args.overwrite
    if command.mode:
        keywords["mode"] = args.mode

    display = make_display(args.quiet)
    run = Run(source, display)
    status, code, error = "copied", EXIT_OK, None

    def on_sigint(signum: int, frame: FrameType | None) -> None:
        # Once: the package stops the call, and its stopped tasks clean up
        # what they had begun (a later interrupt would leave that half done).
        if run.is_interrupted:
            return
        run.interrupt()
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, on_sigint)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                if command.store_mode == "create" and not command.module == "gdb":
                    # The exports write into the store path when it is a directory.
                    args.store.mkdir(parents=True, exist_ok=True)
                store = run.tracked(getattr(module, CLASSES[command.module]))(args.store, mode=command.store_mode)
                getattr(store, command.method)(*positional, **keywords)
            except KeyboardInterrupt:
                status, code = "interrupted", EXIT_INTERRUPTED
                run.settle_interrupted()
            except Exception as exc:
                status, code, error = "failed", EXIT_FAILED, Failure.of(exc)
    finally:
        signal.signal(signal.SIGINT, previous)
        display.close()
    if code == EXIT_OK and any(layer.status == FAILED for layer in run.layers):
        status, code = "failed", EXIT_FAILED
    run.take_warnings(caught)
    if args.json:
        print(json.dumps(as_json(run, head(command, args), status, code, error), indent=2))
    else:
        print("\n".join(as_text(run, status, error)))
    return code
