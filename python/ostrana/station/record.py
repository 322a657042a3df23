"""The station's record: a row for every update, written when it starts, completed when it ends.

SQLite by default (one file, WAL, each change committed at once); a postgresql:// URL writes to
PostgreSQL through psycopg2, so that the stations of a line share one database. Both run the same
statements and the same code; what differs between the two (connecting, the parameter mark, the
id column and the new row's id, looking a table up, the schema lock, reopening a broken connection)
is in the classes _SQLite and _PostgreSQL and nowhere else.
"""

import csv
import io
import json
import os
import re
import sqlite3
import sys
from datetime import datetime, timedelta, timezone
from typing import Callable, Dict, List, Optional

COLUMNS = ("id", "station", "started_at", "ended_at", "port", "adapter_serial", "loader_file",
           "loader_sha256", "firmware_file", "firmware_sha256", "loader_s", "identify_s", "erase_s",
           "program_s", "status", "state", "result", "exit_code", "failure", "message", "advice",
           "stopped", "trace")
STATUSES = ("running", "passed", "failed", "interrupted")
FAILURES = ("line gone", "watchdog", "erase ended early", "block refused", "bad echo", "no echo", "port",
            "image", "stopped", "other")
PHASES = ("loader", "identify", "erase", "program")
INTERRUPTED_MESSAGE = ("the station ended during this update (killed, crashed or lost power): the "
                       "controller may be left half-flashed; flash it again")

# The schema, step by step: MIGRATIONS[n] takes a record from version n to n + 1. "{id}" is the
# dialect's id column. A new column or index is a new step at the end; a step never changes.
MIGRATIONS = [
    ["CREATE TABLE station_updates ({id}, station TEXT NOT NULL, started_at TEXT NOT NULL, ended_at TEXT,"
     " port TEXT NOT NULL, adapter_serial TEXT, loader_file TEXT, loader_sha256 TEXT, firmware_file TEXT,"
     " firmware_sha256 TEXT, loader_s DOUBLE PRECISION, identify_s DOUBLE PRECISION,"
     " erase_s DOUBLE PRECISION, program_s DOUBLE PRECISION, status TEXT NOT NULL, state INTEGER,"
     " result INTEGER, exit_code INTEGER, failure TEXT, message TEXT, advice TEXT,"
     " stopped INTEGER NOT NULL DEFAULT 0, trace TEXT)",
     "CREATE INDEX station_updates_by_station ON station_updates (station, started_at)",
     "CREATE INDEX station_updates_by_status ON station_updates (station, status)"],
]


def schema_version() -> int:
    """The version this code writes."""
    return len(MIGRATIONS)


class RecordError(RuntimeError):
    """The record cannot be opened or written; the message says what to do."""


def utc_text(moment: datetime) -> str:
    """ISO 8601 UTC with milliseconds: one width, so that text order is time order."""
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=timezone.utc)
    moment = moment.astimezone(timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (moment.microsecond // 1000)


def _as_utc_text(value, what: str) -> str:
    if isinstance(value, datetime):
        return utc_text(value)
    try:
        return utc_text(datetime.fromisoformat(str(value).strip().replace("Z", "+00:00")))
    except ValueError:
        raise ValueError("%s %r is not a time: give it as ISO 8601, e.g. 2027-01-02 or "
                         "2027-01-02T08:00:00Z (UTC unless it names its offset)" % (what, value)) from None


def default_record_path() -> str:
    """station.sqlite in the user's data folder (%LOCALAPPDATA%\\ostrana on Windows,
    $XDG_DATA_HOME/ostrana or ~/.local/share/ostrana elsewhere); the folder is made."""
    if sys.platform == "win32":
        base = os.environ.get("LOCALAPPDATA") or os.path.expanduser("~")
    else:
        base = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    folder = os.path.join(base, "ostrana")
    os.makedirs(folder, exist_ok=True)
    return os.path.join(folder, "station.sqlite")


def is_database_url(where: str) -> bool:
    return where.startswith(("postgresql://", "postgres://"))


def _number(value) -> Optional[int]:
    return None if value is None else int(value)


def _said(error: Exception) -> str:
    """The first line of a database's error (PostgreSQL's add hints and the statement)."""
    lines = str(error).strip().splitlines()
    return lines[0] if lines else type(error).__name__


def _without_password(url: str) -> str:
    return re.sub(r"(://[^:/@]*):[^@/]*@", r"\1:***@", url)


class _SQLite:
    """One file, WAL, synchronous FULL (a committed row survives a power loss)."""

    mark = "?"
    id_column = "id INTEGER PRIMARY KEY AUTOINCREMENT"
    returning_id = ""  # RETURNING needs SQLite 3.35, newer than some Pythons on Windows bring
    table_exists = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?"
    errors = (sqlite3.Error,)

    def __init__(self, path: str):
        self.name = path
        try:
            # Autocommit mode: each write opens its own transaction (begin_write) and commits it.
            self.connection = sqlite3.connect(path, timeout=10, isolation_level=None)
            mode = self.connection.execute("PRAGMA journal_mode=WAL").fetchone()[0]
            self.connection.execute("PRAGMA synchronous=FULL")
        except sqlite3.Error as e:
            raise RecordError("the record %s cannot be opened (%s): give --record a file in a folder "
                              "you can write to" % (path, e)) from None
        if mode.lower() != "wal":
            raise RecordError("the record %s cannot use write-ahead logging (journal mode %s): put it on "
                              "a local disk" % (path, mode))

    def begin_write(self, cursor, schema: bool = False) -> None:
        cursor.execute("BEGIN IMMEDIATE")  # the write lock at once: no deadlock with another writer

    @staticmethod
    def inserted_id(cursor) -> int:
        return cursor.lastrowid

    def reopened(self) -> bool:
        return False  # a file does not go away under an open connection


class _PostgreSQL:
    """The same tables in a PostgreSQL database, through psycopg2."""

    mark = "%s"
    id_column = "id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"
    returning_id = " RETURNING id"
    # asked, not CREATE ... IF NOT EXISTS: a role that may only write the tables may not create one
    table_exists = "SELECT to_regclass(?) IS NOT NULL"
    SCHEMA_LOCK = 0x0572_7EC0  # pg_advisory_xact_lock key: one station at a time builds the schema

    def __init__(self, url: str):
        self.name = _without_password(url)
        self._url = url
        try:
            import psycopg2
        except ImportError:
            raise RecordError("a PostgreSQL record needs psycopg2: install python3-psycopg2 "
                              "(scripts/install-deps.sh)") from None
        self._psycopg2 = psycopg2
        self.errors = (psycopg2.Error,)
        self.connection = self._connect()

    def _connect(self):
        try:
            return self._psycopg2.connect(self._url, connect_timeout=10, application_name="ostrana station")
        except self._psycopg2.Error as e:
            raise RecordError("the record database %s cannot be reached (%s): check the URL, the role and "
                              "that the server accepts this host" % (self.name, _said(e))) from None

    def begin_write(self, cursor, schema: bool = False) -> None:
        # psycopg2 opens the transaction itself; the schema is built under a lock held to its commit.
        if schema:
            cursor.execute("SELECT pg_advisory_xact_lock(%s)" % self.SCHEMA_LOCK)

    @staticmethod
    def inserted_id(cursor) -> int:
        return cursor.fetchone()[0]

    def reopened(self) -> bool:
        """A connection the server or the network broke (a restart of the server) is opened again."""
        if not self.connection.closed:
            return False
        self.connection = self._connect()
        return True


class Record:
    """The updates of one station (`station`, its --name) in a file (SQLite) or a postgresql:// URL.

    Opening it builds or migrates the schema and marks the rows of this station still `running`
    `interrupted` (the station ended during them). Each change is committed before the call
    returns. Calls come from one thread (the station's event loop)."""

    def __init__(self, where: str, station: str, clock: Optional[Callable[[], datetime]] = None):
        if not station or not isinstance(station, str):
            raise ValueError("the station needs a name (--name)")
        self.station = station
        self._clock = clock or (lambda: datetime.now(timezone.utc))
        self._db = _PostgreSQL(where) if is_database_url(where) else _SQLite(where)
        self.opened_at = utc_text(self._clock())
        try:
            self._migrate()
            self.interrupted = self._run(
                "UPDATE station_updates SET status = 'interrupted', message = ? WHERE station = ? AND status = 'running'",
                (INTERRUPTED_MESSAGE, station), write=True, answer=lambda cursor: cursor.rowcount)
        except BaseException:
            self._db.connection.close()
            raise

    # --- statements, the same for both databases

    def _sql(self, text: str) -> str:
        return text.replace("?", self._db.mark) if self._db.mark != "?" else text

    def _run(self, text: str, values, write: bool, answer: Callable):
        """Runs one statement in its own transaction, committed before it returns answer(cursor).
        A connection found broken is opened again and the statement run once more; not when it
        broke at the commit, which may have taken."""
        for again in (False, True):
            connection = self._db.connection
            cursor = connection.cursor()
            try:
                if write:
                    self._db.begin_write(cursor)
                cursor.execute(self._sql(text), values)
                found = answer(cursor)
            except self._db.errors as e:
                self._rollback()
                if not again and self._db.reopened():
                    continue
                raise RecordError("the record %s could not be %s (%s)"
                                  % (self._db.name, "written" if write else "read", _said(e))) from None
            try:
                connection.commit()  # for a read: ends PostgreSQL's transaction (nothing in SQLite)
            except self._db.errors as e:
                self._rollback()
                raise RecordError("the record %s could not be written (%s)" % (self._db.name, _said(e))) from None
            return found

    def _rollback(self) -> None:
        try:
            self._db.connection.rollback()
        except self._db.errors:
            pass  # a broken connection has nothing to roll back

    def _read(self, text: str, values=()) -> list:
        return self._run(text, values, write=False, answer=lambda cursor: cursor.fetchall())

    def _migrate(self) -> None:
        connection = self._db.connection
        cursor = connection.cursor()
        try:
            self._db.begin_write(cursor, schema=True)
            cursor.execute(self._sql(self._db.table_exists), ("station_schema",))
            found = []
            if cursor.fetchone()[0]:
                cursor.execute("SELECT version FROM station_schema")
                found = cursor.fetchall()
            else:
                cursor.execute("CREATE TABLE station_schema (version INTEGER NOT NULL)")
            version = found[0][0] if found else 0
            if version > schema_version():
                raise RecordError("the record %s has schema version %d, newer than this station's %d: "
                                  "update ostrana or give another --record" % (self._db.name, version,
                                                                               schema_version()))
            for step in MIGRATIONS[version:]:
                for statement in step:
                    cursor.execute(statement.format(id=self._db.id_column))
            if not found:
                cursor.execute(self._sql("INSERT INTO station_schema (version) VALUES (?)"), (schema_version(),))
            elif version != schema_version():
                cursor.execute(self._sql("UPDATE station_schema SET version = ?"), (schema_version(),))
            connection.commit()
        except RecordError:
            connection.rollback()
            raise
        except self._db.errors as e:
            connection.rollback()
            raise RecordError("the record %s could not be set up (%s)" % (self._db.name, _said(e))) from None

    # --- the contract

    def started(self, *, port: str, adapter_serial: Optional[str], loader_file: str, loader_sha256: str,
                firmware_file: str, firmware_sha256: str) -> int:
        """A row for an update that starts now; its id."""
        return int(self._run(
            "INSERT INTO station_updates (station, started_at, port, adapter_serial, loader_file, loader_sha256,"
            " firmware_file, firmware_sha256, status, stopped) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'running', 0)"
            + self._db.returning_id,
            (self.station, utc_text(self._clock()), str(port), adapter_serial, loader_file, loader_sha256,
             firmware_file, firmware_sha256), write=True, answer=self._db.inserted_id))

    def ended(self, row_id: int, *, state: Optional[int], result: Optional[int], exit_code: Optional[int],
              message: Optional[str],
              failure: Optional[str], stopped: bool, phase_seconds: Dict[str, float],
              advice: Optional[str], trace: Optional[str]) -> None:
        """Completes the row of an update of this station that ended: `passed` when the CLI's exit
        code is 0 (and it was not stopped), else `failed` (also when the CLI ended without telling
        its state, result or exit code: None is kept as null). A row marked `interrupted` meanwhile (by
        a second station started under the same name) takes its real end too."""
        if failure is not None and failure not in FAILURES:
            raise ValueError("failure %r is none of %s" % (failure, ", ".join(FAILURES)))
        unknown = set(phase_seconds) - set(PHASES)
        if unknown:
            raise ValueError("phase_seconds has %s; the phases are %s" % (", ".join(sorted(unknown)),
                                                                          ", ".join(PHASES)))
        seconds = [None if phase_seconds.get(p) is None else float(phase_seconds[p]) for p in PHASES]
        status = "passed" if exit_code == 0 and not stopped else "failed"
        changed = self._run(
            "UPDATE station_updates SET ended_at = ?, loader_s = ?, identify_s = ?, erase_s = ?, program_s = ?,"
            " status = ?, state = ?, result = ?, exit_code = ?, failure = ?, message = ?, advice = ?,"
            " stopped = ?, trace = ? WHERE id = ? AND station = ? AND status IN ('running', 'interrupted')",
            (utc_text(self._clock()), *seconds, status, _number(state), _number(result), _number(exit_code),
             failure, message, advice, 1 if stopped else 0, trace, int(row_id), self.station),
            write=True, answer=lambda cursor: cursor.rowcount)
        if changed != 1:
            raise ValueError("no running update %s of station %s in the record" % (row_id, self.station))

    def history(self, *, port: Optional[str] = None, status: Optional[str] = None, since=None, until=None,
                limit: Optional[int] = 500, all_stations: bool = False) -> List[dict]:
        """Rows newest first: of this station (or every station), of a port, of a status, started
        at or after `since` and before `until` (datetimes or ISO 8601 text); at most `limit`."""
        where, values = [], []
        if not all_stations:
            where.append("station = ?")
            values.append(self.station)
        if port not in (None, ""):
            where.append("port = ?")
            values.append(str(port))
        if status not in (None, ""):
            if status not in STATUSES:
                raise ValueError("status %r is none of %s" % (status, ", ".join(STATUSES)))
            where.append("status = ?")
            values.append(status)
        if since not in (None, ""):
            where.append("started_at >= ?")
            values.append(_as_utc_text(since, "since"))
        if until not in (None, ""):
            where.append("started_at < ?")
            values.append(_as_utc_text(until, "until"))
        text = "SELECT %s FROM station_updates" % ", ".join(COLUMNS)
        if where:
            text += " WHERE " + " AND ".join(where)
        text += " ORDER BY started_at DESC, id DESC"
        if limit is not None:
            try:
                rows = int(limit)
            except (TypeError, ValueError):
                rows = 0
            if rows < 1:
                raise ValueError("limit %r: give a number of rows, at least 1" % (limit,))
            text += " LIMIT %d" % rows
        return [self._row(found) for found in self._read(text, values)]

    def row(self, row_id: int) -> Optional[dict]:
        """One row of this station, or None."""
        found = self._read("SELECT %s FROM station_updates WHERE id = ? AND station = ?" % ", ".join(COLUMNS),
                           (int(row_id), self.station))
        return self._row(found[0]) if found else None

    def counters(self, now: Optional[datetime] = None) -> dict:
        """This station's updates that ended since it started: passed, failed (stopped ones too),
        and how many ended in the hour before `now`."""
        now_text = utc_text(now or self._clock())
        hour_ago = utc_text((now or self._clock()) - timedelta(hours=1))
        found = self._read(
            "SELECT status, COUNT(*), SUM(CASE WHEN ended_at > ? AND ended_at <= ? THEN 1 ELSE 0 END)"
            " FROM station_updates WHERE station = ? AND ended_at >= ? AND status IN ('passed', 'failed')"
            " GROUP BY status", (hour_ago, now_text, self.station, self.opened_at))
        totals = {status: (int(n), int(last_hour or 0)) for status, n, last_hour in found}
        passed, failed = totals.get("passed", (0, 0)), totals.get("failed", (0, 0))
        return {"passed": passed[0], "failed": failed[0], "per_hour": passed[1] + failed[1],
                "since": self.opened_at}

    def close(self) -> None:
        self._db.connection.close()

    def __enter__(self) -> "Record":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    @staticmethod
    def _row(found) -> dict:
        row = dict(zip(COLUMNS, found))
        row["stopped"] = bool(row["stopped"])
        return row


# Text that a spreadsheet would take for a formula is written with a leading apostrophe.
_FORMULA_START = ("=", "+", "-", "@", "\t", "\r")


def rows_as_csv(rows) -> str:
    """The rows as CSV (RFC 4180, a header of COLUMNS); empty cells for null, true/false for stopped."""
    out = io.StringIO()
    writer = csv.writer(out)
    writer.writerow(COLUMNS)
    for row in rows:
        cells = []
        for column in COLUMNS:
            value = row.get(column)
            if value is None:
                value = ""
            elif isinstance(value, bool):
                value = "true" if value else "false"
            elif isinstance(value, str) and value.startswith(_FORMULA_START):
                value = "'" + value
            cells.append(value)
        writer.writerow(cells)
    return out.getvalue()


def rows_as_json_lines(rows) -> str:
    """The rows as one JSON object a line, the keys in the order of COLUMNS."""
    return "".join(json.dumps({c: row.get(c) for c in COLUMNS}, ensure_ascii=False) + "\n" for row in rows)
