#!/usr/bin/env python3
"""A throwaway PostgreSQL + PostGIS cluster.

As a library (the test fixtures use it)::

    with PostgisCluster() as pg:
        pg.env           # {"PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE"}
        pg.connection    # {"host", "port", "dbname", "user", "password"}, port an int
        pg.sql("SELECT postgis_version()")

As a command (``tools/devenv run --postgis`` uses it)::

    python3 tools/pgcluster.py -- CMD ARGS...    # CMD runs with the PG* variables set
    python3 tools/pgcluster.py --check           # exit 0 if server binaries are found

The cluster lives in a fresh temporary directory, listens on 127.0.0.1 on a
free port and on a unix socket in that directory, and accepts only
scram-sha-256 password logins with a password made for this cluster. Its
database has the ``postgis`` extension. It is stopped and its directory
removed when the context exits; a watchdog process does the same if the
owning process dies without doing so (SIGKILL, a crash).

Debian's postgresql-common also makes throwaway clusters (pg_virtualenv,
on top of pg_createcluster and pg_ctlcluster); they are not used here
because they fall short of the above. pg_virtualenv only wraps a command,
while the test fixtures need a cluster for the length of a ``with``. Its
cleanup is a shell trap: killed with SIGKILL, it leaves the server running
and its directory behind. It takes the first free port from 5432 and
fails, instead of trying another, when a concurrent start takes that port
first, and it writes messages of its own on stdout ("Dropping cluster
..."). pg_createcluster lets local peers in without a password unless told
otherwise, and cannot set listen_addresses to 127.0.0.1 (it writes the
value unquoted, which the server refuses). Neither exists off Debian, where
VEXMORA_PG_BINDIR or pg_config find the server. What they run underneath,
initdb, pg_ctl and psql, is run here directly.
"""

from __future__ import annotations

import argparse
import glob
import os
import pwd
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

# Settings for a cluster whose data is thrown away: no durability work.
FAST_SETTINGS = {"fsync": "off", "synchronous_commit": "off", "full_page_writes": "off"}


class ClusterError(RuntimeError):
    """The cluster could not be set up, or a command against it failed."""


def find_server() -> tuple[Path, Path]:
    """Return (bindir, extension dir) of the newest PostgreSQL that has PostGIS.

    ``VEXMORA_PG_BINDIR`` overrides the search. Looks at Debian's
    /usr/lib/postgresql/N/bin first, then at ``pg_config``.
    """
    candidates: list[tuple[Path, Path]] = []
    override = os.environ.get("VEXMORA_PG_BINDIR")
    if override:
        bindir = Path(override)
        candidates.append((bindir, _sharedir(bindir) / "extension"))
    else:
        debian = glob.glob("/usr/lib/postgresql/*/bin")
        debian.sort(key=lambda p: [int(x) for x in re.findall(r"\d+", p)], reverse=True)
        for bindir in map(Path, debian):
            candidates.append((bindir, Path("/usr/share/postgresql") / bindir.parent.name / "extension"))
        pg_config = shutil.which("pg_config")
        if pg_config:
            bindir = Path(subprocess.run([pg_config, "--bindir"], capture_output=True, text=True).stdout.strip())
            candidates.append((bindir, _sharedir(bindir) / "extension"))
    for bindir, extdir in candidates:
        if all((bindir / tool).is_file() for tool in ("initdb", "pg_ctl", "postgres", "psql")) and (
            extdir / "postgis.control"
        ).is_file():
            return bindir, extdir
    raise ClusterError(
        "no PostgreSQL server with PostGIS found (looked for initdb, pg_ctl, postgres, psql and "
        "postgis.control in: " + ", ".join(str(b) for b, _ in candidates) + ")"
    )


def _sharedir(bindir: Path) -> Path:
    pg_config = bindir / "pg_config"
    if pg_config.is_file():
        out = subprocess.run([str(pg_config), "--sharedir"], capture_output=True, text=True).stdout.strip()
        if out:
            return Path(out)
    return bindir.parent / "share"


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class _SignalsDeferred:
    """Hold SIGINT/SIGTERM/SIGHUP back while a cleanup runs, then deliver them.

    Only the main thread can change handlers; elsewhere this does nothing.
    """

    SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    def __enter__(self):
        self.pending: list[int] = []
        self.saved = {}
        if threading.current_thread() is threading.main_thread():
            for sig in self.SIGNALS:
                self.saved[sig] = signal.signal(sig, lambda s, _f: self.pending.append(s))
        return self

    def __exit__(self, *exc):
        for sig, handler in self.saved.items():
            signal.signal(sig, handler)
        for sig in self.pending:
            signal.raise_signal(sig)
        return False


class PostgisCluster:
    """A PostgreSQL cluster with one PostGIS database, for the length of a ``with``."""

    def __init__(
        self,
        *,
        database: str = "vexmora",
        user: str = "postgres",
        settings: dict[str, str] | None = None,
        base_dir: str | None = None,
    ):
        self.database = database
        self.user = user
        self.settings = dict(FAST_SETTINGS if settings is None else settings)
        self._base_dir = base_dir
        self.bindir, self._extdir = find_server()
        self.password = secrets.token_urlsafe(24)
        self.port = 0
        self.base: Path | None = None
        self._watchdog: subprocess.Popen | None = None
        self._watchdog_pipe: int | None = None
        self._started = False

    # -- what clients use ------------------------------------------------------

    @property
    def socket_dir(self) -> str:
        return str(self.base / "socket")

    @property
    def connection(self) -> dict:
        """Connection mapping: "host", "port" (int), "dbname", "user", "password"."""
        return {
            "host": "127.0.0.1",
            "port": self.port,
            "dbname": self.database,
            "user": self.user,
            "password": self.password,
        }

    @property
    def env(self) -> dict[str, str]:
        """The libpq variables naming the database."""
        return {
            "PGHOST": "127.0.0.1",
            "PGPORT": str(self.port),
            "PGUSER": self.user,
            "PGPASSWORD": self.password,
            "PGDATABASE": self.database,
        }

    @property
    def dsn(self) -> str:
        """libpq keyword/value connection string."""
        return " ".join(f"{k}={v}" for k, v in self.connection.items())

    def gdal_dsn(self, schema: str | None = None) -> str:
        """GDAL's "PG:" connection string, optionally limited to one schema."""
        return "PG:" + self.dsn + (f" schemas={schema}" if schema is not None else "")

    def sql(self, text: str, dbname: str | None = None, timeout: float = 300) -> str:
        """Run SQL through psql; return its unaligned, tuples-only output.

        Raises ClusterError with psql's message when a statement fails or
        when psql has not finished after `timeout` seconds.
        """
        env = {**os.environ, **self.env}
        if dbname is not None:
            env["PGDATABASE"] = dbname
        try:
            r = subprocess.run(
                [str(self.bindir / "psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-f", "-"],
                input=text,
                capture_output=True,
                text=True,
                env=env,
                timeout=timeout,
            )
        except subprocess.TimeoutExpired:
            raise ClusterError(f"psql did not finish within {timeout} s\nSQL: {text}") from None
        if r.returncode != 0:
            raise ClusterError(f"psql failed ({r.returncode}): {r.stderr.strip()}\nSQL: {text}")
        return r.stdout

    # -- life cycle ------------------------------------------------------------

    def __enter__(self) -> "PostgisCluster":
        self.start()
        return self

    def __exit__(self, *exc) -> bool:
        self.stop()
        return False

    def start(self) -> None:
        if self._started:
            raise ClusterError("cluster already started")
        self._started = True
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self) -> None:
        self.base = Path(tempfile.mkdtemp(prefix="vexmora-pg-", dir=self._base_dir))
        self._start_watchdog()
        uid, gid = self._owner()
        (self.base / "socket").mkdir()
        pwfile = self.base / "pwfile"
        pwfile.write_text(self.password + "\n")
        pwfile.chmod(0o600)
        for p in (self.base, self.base / "socket", pwfile):
            os.chown(p, uid, gid)
        data = self.base / "data"
        self._run_as_owner(
            [
                str(self.bindir / "initdb"),
                "-D", str(data),
                "-U", self.user,
                f"--pwfile={pwfile}",
                "--auth=scram-sha-256",
                "-E", "UTF8",
                "--no-locale",
                "--no-sync",
                "--no-instructions",
            ],
            "initdb",
        )
        pwfile.unlink()
        settings = {
            "listen_addresses": "'127.0.0.1'",
            "unix_socket_directories": f"'{self.socket_dir}'",
            "dynamic_shared_memory_type": "mmap",
            "password_encryption": "'scram-sha-256'",
            **self.settings,
        }
        with open(data / "postgresql.conf", "a") as conf:
            conf.write("\n# throwaway cluster\n")
            conf.writelines(f"{k} = {v}\n" for k, v in settings.items())
        self._start_server(data)
        self.sql(f'CREATE DATABASE "{self.database}"', dbname="postgres")
        self.sql("CREATE EXTENSION postgis")

    def _start_server(self, data: Path) -> None:
        log = self.base / "server.log"
        for attempt in range(5):
            self.port = _free_port()
            try:
                self._run_as_owner(
                    [
                        str(self.bindir / "pg_ctl"),
                        "-D", str(data),
                        "-l", str(log),
                        "-w", "-t", "60",
                        "-o", f"-p {self.port}",
                        "start",
                    ],
                    "pg_ctl start",
                )
                return
            except ClusterError:
                # Another process may have taken the port between probe and bind.
                text = log.read_text(errors="replace") if log.exists() else ""
                if "Address already in use" not in text or attempt == 4:
                    raise ClusterError(f"PostgreSQL did not start; server log:\n{text[-4000:]}") from None
                log.unlink()

    def stop(self) -> None:
        """Stop the server and remove the cluster's directory. Safe to call twice."""
        with _SignalsDeferred():
            if self.base is not None and (self.base / "data" / "postmaster.pid").exists():
                self._stop_server(self.base / "data")
            if self.base is not None:
                shutil.rmtree(self.base, ignore_errors=True)
            if self._watchdog_pipe is not None:
                os.close(self._watchdog_pipe)
                self._watchdog_pipe = None
            if self._watchdog is not None:
                try:
                    self._watchdog.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    self._watchdog.kill()
                    self._watchdog.wait()
                self._watchdog = None

    def _stop_server(self, data: Path) -> None:
        for mode in ("fast", "immediate"):
            try:
                self._run_as_owner(
                    [str(self.bindir / "pg_ctl"), "-D", str(data), "-m", mode, "-w", "-t", "30", "stop"],
                    "pg_ctl stop",
                )
                return
            except ClusterError:
                pass
        _kill_postmaster(data)

    # -- helpers ---------------------------------------------------------------

    def _owner(self) -> tuple[int, int]:
        """PostgreSQL refuses to run as root: as root, the cluster belongs to "postgres"."""
        if os.geteuid() != 0:
            return os.geteuid(), os.getegid()
        try:
            pw = pwd.getpwnam("postgres")
        except KeyError:
            raise ClusterError('running as root, but there is no "postgres" user to run the server') from None
        return pw.pw_uid, pw.pw_gid

    def _run_as_owner(self, argv: list[str], what: str) -> None:
        _run_as(argv, what, self._owner(), self.base)

    def _start_watchdog(self) -> None:
        read_end, write_end = os.pipe()
        try:
            self._watchdog = subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), "--watchdog", str(self.base), str(self.bindir)],
                stdin=read_end,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
                start_new_session=True,
            )
        finally:
            os.close(read_end)
        self._watchdog_pipe = write_end


def _run_as(argv: list[str], what: str, owner: tuple[int, int], cwd) -> None:
    kwargs = {}
    if os.geteuid() == 0:
        kwargs = {"user": owner[0], "group": owner[1], "extra_groups": []}
    r = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True, **kwargs)
    if r.returncode != 0:
        raise ClusterError(f"{what} failed ({r.returncode}): {(r.stdout + r.stderr).strip()}")


def _kill_postmaster(data: Path) -> None:
    try:
        pid = int((data / "postmaster.pid").read_text().split("\n", 1)[0])
        os.kill(pid, signal.SIGKILL)
    except (OSError, ValueError):
        pass


def _watchdog(base: str, bindir: str) -> int:
    """Wait for the owner's end of the pipe on stdin to close, then clean up
    whatever the owner left: a running server and the cluster directory."""
    for sig in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
        signal.signal(sig, signal.SIG_IGN)
    while sys.stdin.buffer.read(65536):
        pass
    data = Path(base) / "data"
    if (data / "postmaster.pid").exists():
        st = Path(base).stat()
        try:
            _run_as([str(Path(bindir) / "pg_ctl"), "-D", str(data), "-m", "immediate", "-w", "stop"],
                    "pg_ctl stop", (st.st_uid, st.st_gid), base)
        except ClusterError:
            _kill_postmaster(data)
    shutil.rmtree(base, ignore_errors=True)
    return 0


def _run_command(argv: list[str]) -> int:
    """Run argv with the cluster's PG* variables; return its exit status.

    SIGTERM and SIGHUP are passed on to the command; SIGINT is not (from a
    terminal the command receives it itself). The cluster is removed in all
    cases once the command has ended.
    """
    try:
        cluster = PostgisCluster()
        cluster.start()
    except ClusterError as e:
        print(f"pgcluster: {e}", file=sys.stderr)
        return 125
    try:
        try:
            child = subprocess.Popen(argv, env={**os.environ, **cluster.env})
        except OSError as e:
            print(f"pgcluster: {argv[0]}: {e.strerror}", file=sys.stderr)
            return 127 if isinstance(e, FileNotFoundError) else 126

        def forward(sig, _frame):
            if child.poll() is None:
                child.send_signal(sig)

        signal.signal(signal.SIGTERM, forward)
        signal.signal(signal.SIGHUP, forward)
        signal.signal(signal.SIGINT, lambda *_: None)
        status = child.wait()
    finally:
        cluster.stop()
    return 128 - status if status < 0 else status


def main(argv: list[str]) -> int:
    if argv[:1] == ["--watchdog"]:
        return _watchdog(*argv[1:3])
    parser = argparse.ArgumentParser(
        prog="pgcluster.py",
        description="Run a command against a throwaway PostgreSQL + PostGIS cluster.",
    )
    parser.add_argument("--check", action="store_true", help="only check that the server binaries exist")
    parser.add_argument("command", nargs=argparse.REMAINDER, help="-- CMD ARGS...")
    args = parser.parse_args(argv)
    if args.check:
        try:
            bindir, extdir = find_server()
        except ClusterError as e:
            print(f"pgcluster: {e}", file=sys.stderr)
            return 1
        print(bindir)
        return 0
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")
    try:
        return _run_command(command)
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
