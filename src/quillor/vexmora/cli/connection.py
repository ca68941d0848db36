"""The database argument of the command: a libpq connection string, a
postgresql:// URI or a service name, turned into the GDAL PostgreSQL
connection string that the package takes as a ready string."""

from __future__ import annotations

import re
from urllib.parse import parse_qsl, unquote

# key=value pairs of a libpq connection string; values bare or single-quoted.
_PAIR = re.compile(r"\s*([A-Za-z_][A-Za-z0-9_]*)\s*=\s*('(?:[^'\\]|\\.)*'|[^\s']*)")
_URI = re.compile(r"^postgres(?:ql)?://", re.IGNORECASE)
# Keys that GDAL's PostgreSQL driver reads itself (libpq never sees them).
_SCHEMA_KEYS = {"schemas", "active_schema"}


def quote(value: str) -> str:
    """A libpq connection-string value, quoted when it must be."""
    if value and not re.search(r"[\s'\\]", value):
        return value
    return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"


def parse_conninfo(text: str) -> list[tuple[str, str]]:
    """The key/value pairs of a libpq keyword/value connection string."""
    pairs: list[tuple[str, str]] = []
    pos = 0
    text = text.rstrip()
    while pos < len(text):
        match = _PAIR.match(text, pos)
        if match is None:
            raise ValueError(f"not a libpq connection string (at {text[pos:pos + 20]!r}): expected key=value")
        value = match[2]
        if value.startswith("'"):
            value = re.sub(r"\\(.)", r"\1", value[1:-1])
        pairs.append((match[1], value))
        pos = match.end()
    return pairs


def uri_pairs(uri: str) -> list[tuple[str, str]]:
    """The key/value pairs of a postgresql:// URI, as libpq reads it."""
    # Split by hand: urllib refuses libpq's several hosts beside an IPv6 one.
    match = re.match(r"^[^:]+://([^/?#]*)([^?#]*)(?:\?([^#]*))?", uri)
    assert match is not None
    netloc, path, query = match[1], match[2], match[3] or ""
    pairs: list[tuple[str, str]] = []
    if "@" in netloc:
        userinfo, netloc = netloc.rsplit("@", 1)
        user, _, password = userinfo.partition(":")
        if user:
            pairs.append(("user", unquote(user)))
        if password:
            pairs.append(("password", unquote(password)))
    hosts: list[str] = []
    ports: list[str] = []
    for spec in netloc.split(",") if netloc else []:
        match = re.fullmatch(r"(\[[^\]]*\]|[^:]*)(?::(\d*))?", spec)
        if match is None:
            raise ValueError(f"not a host[:port] in the URI: {spec!r}")
        hosts.append(unquote(match[1].strip("[]")))
        ports.append(match[2] or "")
    if any(hosts):
        pairs.append(("host", ",".join(hosts)))
    if any(ports):
        pairs.append(("port", ",".join(ports)))
    if path.strip("/"):
        pairs.append(("dbname", unquote(path[1:])))
    pairs.extend(parse_qsl(query, keep_blank_values=True))
    return pairs


def gdal_connection(database: str, schema: str) -> str:
    """The GDAL string for `database` with `schema` in view: "PG:" and the
    pairs, with schemas=<schema> unless the input names schemas itself.
    An empty `database` leaves everything to libpq's environment (PG*
    variables, .pgpass, pg_service.conf)."""
    text = database.strip()
    if text.startswith("PG:"):
        text = text[3:]
    pairs = uri_pairs(text) if _URI.match(text) else parse_conninfo(text)
    if not any(key in _SCHEMA_KEYS for key, _ in pairs):
        pairs.append(("schemas", schema))
    return "PG:" + " ".join(f"{key}={quote(value)}" for key, value in pairs)


def describe(database: str) -> str:
    """`database` as the report shows it: the pairs without a password."""
    text = database.strip()
    if text.startswith("PG:"):
        text = text[3:]
    try:
        pairs = uri_pairs(text) if _URI.match(text) else parse_conninfo(text)
    except ValueError:
        return "(unreadable connection string)"
    shown = [f"{key}={quote(value)}" for key, value in pairs if key != "password"]
    return " ".join(shown) or "(libpq defaults)"
