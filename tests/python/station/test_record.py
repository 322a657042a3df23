"""The station's record, in SQLite and in a real PostgreSQL server that the test starts itself."""

import csv
import glob
import io
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import unittest
from datetime import datetime, timedelta, timezone
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "python"))
from ostrana.station import record  # noqa: E402
from ostrana.station.record import COLUMNS, Record, RecordError, rows_as_csv, rows_as_json_lines  # noqa: E402

T0 = datetime(2027, 1, 2, 8, 0, 0, tzinfo=timezone.utc)


class Clock:
    """The record's clock, moved by the test."""

    def __init__(self, moment=T0):
        self.moment = moment

    def __call__(self):
        return self.moment

    def advance(self, **delta):
        self.moment += timedelta(**delta)


def images(port="5", serial="A5000001"):
    return dict(port=port, adapter_serial=serial, loader_file="loader.hex", loader_sha256="a" * 64,
                firmware_file="firmware.hex", firmware_sha256="b" * 64)


PASSED = dict(state=5, result=1, exit_code=0, message="update complete", failure=None, stopped=False,
              phase_seconds={"loader": 1.25, "identify": 0.5, "erase": 2.0, "program": 3.75}, advice=None,
              trace=None)
FAILED = dict(state=-1, result=-3, exit_code=4, message='phase 1 failed: no echo of "A" (-3)', failure="no echo",
              stopped=False, phase_seconds={"loader": 0.4}, advice="what to do: is the controller in its ROM "
              "boot mode?", trace="/traces/5-1.trace")


class RecordCases:
    """The behaviour both databases share; a subclass gives where() a fresh record per test."""

    def where(self) -> str:
        raise NotImplementedError

    def setUp(self):
        self.place = self.where()
        self.opened = []

    def tearDown(self):
        for r in self.opened:
            r.close()

    def open(self, station="line-1", clock=None) -> Record:
        r = Record(self.place, station, clock=clock)
        self.opened.append(r)
        return r

    def test_row_written_at_start_and_completed_at_end(self):
        clock = Clock()
        r = self.open(clock=clock)
        watcher = self.open("watcher")  # another connection: sees only what was committed
        row_id = r.started(**images())
        seen = watcher.history(all_stations=True)
        self.assertEqual(len(seen), 1)
        self.assertEqual({k: seen[0][k] for k in ("id", "station", "started_at", "ended_at", "status", "port",
                                                  "adapter_serial", "loader_sha256", "stopped")},
                         {"id": row_id, "station": "line-1", "started_at": "2027-01-02T08:00:00.000Z",
                          "ended_at": None, "status": "running", "port": "5", "adapter_serial": "A5000001",
                          "loader_sha256": "a" * 64, "stopped": False})
        clock.advance(seconds=7.5)
        r.ended(row_id, **PASSED)
        done = watcher.history(all_stations=True)[0]
        self.assertEqual((done["status"], done["ended_at"], done["state"], done["result"], done["exit_code"]),
                         ("passed", "2027-01-02T08:00:07.500Z", 5, 1, 0))
        self.assertEqual([done[p + "_s"] for p in ("loader", "identify", "erase", "program")],
                         [1.25, 0.5, 2.0, 3.75])
        second = r.started(**images("6", None))
        r.ended(second, **dict(FAILED, stopped=True, failure="stopped", exit_code=8))
        failed = r.row(second)
        self.assertEqual((failed["status"], failed["failure"], failed["stopped"], failed["exit_code"],
                          failed["adapter_serial"], failed["erase_s"], failed["trace"], failed["advice"]),
                         ("failed", "stopped", True, 8, None, None, FAILED["trace"], FAILED["advice"]))
        self.assertEqual(list(failed), list(COLUMNS))
        third = r.started(**images("7"))  # the CLI ended without its result line (it crashed)
        r.ended(third, **dict(FAILED, state=None, result=None, exit_code=None, message=None, failure="other"))
        self.assertEqual([r.row(third)[k] for k in ("status", "state", "exit_code", "message")],
                         ["failed", None, None, None])

    def test_ended_refuses_what_is_not_a_running_row_of_this_station(self):
        r, other = self.open(), self.open("line-2")
        row_id = r.started(**images())
        for wrong in (dict(PASSED, failure="gremlins"), dict(PASSED, phase_seconds={"verify": 1.0})):
            with self.assertRaises(ValueError):
                r.ended(row_id, **wrong)
        with self.assertRaisesRegex(ValueError, "no running update"):
            other.ended(row_id, **PASSED)  # another station's row
        r.ended(row_id, **PASSED)
        with self.assertRaisesRegex(ValueError, "no running update"):
            r.ended(row_id, **FAILED)  # ended twice
        with self.assertRaisesRegex(ValueError, "no running update"):
            r.ended(row_id + 1000, **PASSED)
        self.assertEqual(r.row(row_id)["status"], "passed")

    def test_schema_has_a_version_and_refuses_a_newer_one(self):
        self.open().close()
        self.assertEqual(self.query("SELECT version FROM station_schema"), [(record.schema_version(),)])
        self.execute("UPDATE station_schema SET version = %d" % (record.schema_version() + 1))
        with self.assertRaisesRegex(RecordError, "newer than this station's"):
            Record(self.place, "line-1")

    def test_migration_steps_run_once_from_the_stored_version(self):
        r = self.open()
        kept = r.started(**images())
        r.ended(kept, **PASSED)
        r.close()
        step = ["ALTER TABLE station_updates ADD COLUMN operator TEXT"]
        later = record.MIGRATIONS + [step]
        with mock.patch.object(record, "MIGRATIONS", later):
            self.open().close()
            self.open().close()  # already at the new version: the step does not run again
            self.assertEqual(self.query("SELECT version FROM station_schema"), [(len(later),)])
            self.assertEqual(self.query("SELECT id, operator FROM station_updates"), [(kept, None)])
            self.assertEqual(self.open().row(kept)["status"], "passed")

    def test_station_killed_mid_update_leaves_the_row_interrupted(self):
        neighbour = self.open("line-2")
        theirs = neighbour.started(**images("7"))  # another station's update, still running
        child = subprocess.Popen(
            [sys.executable, "-c",
             "import sys, time\n"
             "from ostrana.station.record import Record\n"
             "r = Record(sys.argv[1], 'line-1')\n"
             "print(r.started(port='5', adapter_serial=None, loader_file='l', loader_sha256='1',"
             " firmware_file='f', firmware_sha256='2'), flush=True)\n"
             "time.sleep(120)\n", self.place],
            stdout=subprocess.PIPE, env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python")))
        try:
            mine = int(child.stdout.readline())
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait(30)
            child.stdout.close()
        self.assertEqual(child.returncode, -signal.SIGKILL)
        self.assertEqual(neighbour.row(theirs)["status"], "running")
        again = self.open("line-1")
        self.assertEqual(again.interrupted, 1)
        row = again.row(mine)
        self.assertEqual((row["status"], row["ended_at"], row["message"]),
                         ("interrupted", None, record.INTERRUPTED_MESSAGE))
        self.assertEqual(neighbour.row(theirs)["status"], "running")  # not this station's to judge
        self.assertEqual(again.history(status="interrupted"), [row])

    def test_a_row_marked_interrupted_by_a_namesake_still_takes_its_end(self):
        first = self.open()
        row_id = first.started(**images())
        self.assertEqual(self.open().interrupted, 1)  # a second station started under the same name
        first.ended(row_id, **PASSED)
        self.assertEqual(first.row(row_id)["status"], "passed")

    def test_rows_kept_across_restarts_and_filtered(self):
        clock = Clock()
        r = self.open(clock=clock)
        made = []
        for port, outcome in (("5", PASSED), ("6", FAILED), ("5", FAILED), ("6", PASSED), ("5", PASSED)):
            row_id = r.started(**images(port))
            clock.advance(minutes=10)
            r.ended(row_id, **outcome)
            made.append(row_id)
        r.close()
        again = self.open(clock=clock)
        self.open("line-2").started(**images("5"))
        ids = lambda **filters: [row["id"] for row in again.history(**filters)]  # noqa: E731
        self.assertEqual(ids(), made[::-1])  # newest first, this station only
        cases = [
            (dict(port="5"), [made[4], made[2], made[0]]),
            (dict(status="failed"), [made[2], made[1]]),
            (dict(port="6", status="passed"), [made[3]]),
            (dict(since="2027-01-02T08:20:00Z"), [made[4], made[3], made[2]]),
            (dict(since=T0 + timedelta(minutes=20), until="2027-01-02T08:40:00+00:00"), [made[3], made[2]]),
            (dict(until="2027-01-02T09:20:00+01:00"), [made[1], made[0]]),  # an offset is honoured
            (dict(since="2027-01-02"), made[::-1]),
            (dict(limit=2), [made[4], made[3]]),
            (dict(port="", status="", since="", until=""), made[::-1]),  # empty filters of a form
            (dict(status="interrupted"), []),
        ]
        for filters, expected in cases:
            with self.subTest(**{k: str(v) for k, v in filters.items()}):
                self.assertEqual(ids(**filters), expected)
        self.assertEqual(len(again.history(all_stations=True)), 6)
        for bad in (dict(status="green"), dict(since="yesterday"), dict(limit=0), dict(limit="ten")):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                again.history(**bad)

    def test_counters_of_this_station_since_it_started(self):
        clock = Clock()
        before = self.open(clock=clock)
        before.ended(before.started(**images()), **PASSED)  # an earlier run of the station
        before.close()
        clock.advance(minutes=1)
        r = self.open(clock=clock)
        other = self.open("line-2", clock=clock)
        other.ended(other.started(**images()), **PASSED)
        self.assertEqual(r.counters(), {"passed": 0, "failed": 0, "per_hour": 0, "since": "2027-01-02T08:01:00.000Z"})
        for outcome in (PASSED, PASSED, FAILED, dict(FAILED, stopped=True, failure="stopped", exit_code=8)):
            clock.advance(minutes=20)
            r.ended(r.started(**images()), **outcome)
        r.started(**images("6"))  # running: counted when it ends
        now = clock()
        self.assertEqual({k: v for k, v in r.counters().items() if k != "since"},
                         {"passed": 2, "failed": 2, "per_hour": 3})
        self.assertEqual(r.counters(now + timedelta(minutes=30))["per_hour"], 2)
        self.assertEqual(r.counters(now + timedelta(hours=2))["per_hour"], 0)

    def test_csv_and_json_lines_exports(self):
        r = self.open()
        awkward = 'phase 4 failed: block 3 refused, "E" at 0x3F4000\nline two'
        first = r.started(**images())
        r.ended(first, **dict(FAILED, message=awkward, failure="block refused", state=-4, result=-5, exit_code=7))
        second = r.started(**images("6", "=HYPERLINK(\"http://x\")"))
        rows = r.history()
        parsed = list(csv.reader(io.StringIO(rows_as_csv(rows), newline="")))
        self.assertEqual(parsed[0], list(COLUMNS))
        self.assertEqual(len(parsed), 3)
        by_id = {int(cells[0]): dict(zip(COLUMNS, cells)) for cells in parsed[1:]}
        self.assertEqual((by_id[first]["message"], by_id[first]["stopped"], by_id[first]["ended_at"] != "",
                          by_id[first]["state"], by_id[first]["loader_s"], by_id[first]["identify_s"]),
                         (awkward, "false", True, "-4", "0.4", ""))
        self.assertEqual((by_id[second]["status"], by_id[second]["ended_at"]), ("running", ""))
        self.assertEqual(by_id[second]["adapter_serial"], "'=HYPERLINK(\"http://x\")")  # no formula in a sheet
        lines = rows_as_json_lines(rows).splitlines()
        self.assertEqual([json.loads(line) for line in lines], rows)
        self.assertEqual([list(json.loads(line)) for line in lines], [list(COLUMNS)] * 2)
        self.assertEqual(rows_as_csv([]), ",".join(COLUMNS) + "\r\n")
        self.assertEqual(rows_as_json_lines([]), "")


class SQLiteRecord(RecordCases, unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        super().setUp()

    def tearDown(self):
        super().tearDown()
        self.tmp.cleanup()

    def where(self):
        return os.path.join(self.tmp.name, "station.sqlite")

    def query(self, text):
        with sqlite3.connect(self.place) as db:
            return db.execute(text).fetchall()

    def execute(self, text):
        db = sqlite3.connect(self.place)
        db.execute(text)
        db.commit()
        db.close()

    def test_one_file_in_write_ahead_logging(self):
        r = self.open()
        r.started(**images())
        self.assertEqual(self.query("PRAGMA journal_mode"), [("wal",)])
        self.assertTrue(os.path.exists(self.place + "-wal"))

    def test_a_place_that_cannot_hold_it_is_refused_in_words(self):
        for place in (os.path.join(self.tmp.name, "no-such-folder", "r.sqlite"), self.tmp.name):
            with self.subTest(place=place), self.assertRaisesRegex(RecordError, "cannot be opened.*--record"):
                Record(place, "line-1")
        not_a_record = os.path.join(self.tmp.name, "notes.txt")
        with open(not_a_record, "w") as f:
            f.write("not a database " * 100)
        with self.assertRaisesRegex(RecordError, "notes.txt"):
            Record(not_a_record, "line-1")


def _postgres_program(name):
    found = shutil.which(name) or sorted(glob.glob("/usr/lib/postgresql/*/bin/" + name))[-1:]
    if not found:
        raise AssertionError("%s not found: install postgresql (scripts/install-deps.sh)" % name)
    return found if isinstance(found, str) else found[0]


class PostgresServer:
    """A PostgreSQL server of the test's own: a cluster in a temporary folder, reached through a
    unix socket there. PostgreSQL refuses to run as root: then the `postgres` user runs it."""

    def __init__(self):
        # a unix socket's path holds at most 107 bytes: a long $TMPDIR would not do
        self.dir = tempfile.mkdtemp(prefix="ostrana-pg-", dir="/tmp" if len(tempfile.gettempdir()) > 60 else None)
        self.as_user = []
        if os.geteuid() == 0:
            import pwd
            user = pwd.getpwnam("postgres")
            os.chown(self.dir, user.pw_uid, user.pw_gid)
            self.as_user = ["runuser", "-u", "postgres", "--"]
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.data = os.path.join(self.dir, "data")
        self._run(_postgres_program("initdb"), "--no-sync", "-A", "trust", "-U", "ostrana", "-E", "UTF8",
                  "--locale=C", "-D", self.data)
        self._run(_postgres_program("pg_ctl"), "-D", self.data, "-l", os.path.join(self.dir, "log"), "-w",
                  "-o", "-k %s -p %d -c listen_addresses= -c fsync=off" % (self.dir, self.port), "start")
        self._databases = 0

    def _run(self, *argv):
        done = subprocess.run(self.as_user + list(argv), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=120)
        if done.returncode != 0:
            log = os.path.join(self.dir, "log")
            tail = open(log).read()[-2000:] if os.path.exists(log) else ""
            raise AssertionError("%s failed:\n%s%s" % (argv[0], done.stdout.decode(errors="replace"), tail))

    def url(self, database="postgres"):
        return "postgresql://ostrana@/%s?host=%s&port=%d" % (database, self.dir, self.port)

    def new_database(self):
        import psycopg2
        self._databases += 1
        name = "record_%d" % self._databases
        db = psycopg2.connect(self.url())
        db.autocommit = True
        db.cursor().execute("CREATE DATABASE %s" % name)
        db.close()
        return self.url(name)

    def restart(self):
        self._run(_postgres_program("pg_ctl"), "-D", self.data, "-l", os.path.join(self.dir, "log"), "-m", "fast",
                  "-w", "restart")

    def stop(self):
        try:
            self._run(_postgres_program("pg_ctl"), "-D", self.data, "-m", "immediate", "stop")
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


class PostgreSQLRecord(RecordCases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = PostgresServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def where(self):
        return self.server.new_database()

    def query(self, text):
        import psycopg2
        db = psycopg2.connect(self.place)
        try:
            cursor = db.cursor()
            cursor.execute(text)
            return cursor.fetchall()
        finally:
            db.close()

    def execute(self, text):
        import psycopg2
        db = psycopg2.connect(self.place)
        db.cursor().execute(text)
        db.commit()
        db.close()

    def test_two_stations_of_a_line_write_one_database(self):
        clock = Clock()
        a, b = self.open("line-1 station A", clock), self.open("line-1 station B", clock)
        rows = []
        for n in range(3):  # interleaved, as two stations at work
            rows.append(("A", a.started(**images("5"))))
            rows.append(("B", b.started(**images("5", "B%d" % n))))
            clock.advance(minutes=1)
            a.ended(rows[-2][1], **PASSED)
            b.ended(rows[-1][1], **(FAILED if n == 1 else PASSED))
        self.assertEqual(len({row_id for _, row_id in rows}), 6)
        self.assertEqual([row["station"] for row in a.history()], ["line-1 station A"] * 3)
        self.assertEqual([row["adapter_serial"] for row in b.history()], ["B2", "B1", "B0"])
        self.assertEqual(len(a.history(all_stations=True)), 6)
        self.assertEqual({k: v for k, v in b.counters().items() if k != "since"},
                         {"passed": 2, "failed": 1, "per_hour": 3})
        running = b.started(**images("6"))
        a.close()
        self.opened.remove(a)
        self.assertEqual(self.open("line-1 station A").interrupted, 0)  # B's running row is B's
        self.assertEqual(b.row(running)["status"], "running")

    def test_a_role_that_may_only_write_the_tables(self):
        self.open("owner").close()  # the owner made the tables; the README's grants for the others:
        self.execute("CREATE ROLE station_writer_%d LOGIN; GRANT SELECT, INSERT, UPDATE ON station_updates, "
                     "station_schema TO station_writer_%d" % (id(self), id(self)))
        r = Record(self.place.replace("://ostrana@", "://station_writer_%d@" % id(self)), "line-1")
        self.opened.append(r)
        r.ended(r.started(**images()), **PASSED)
        self.assertEqual([row["status"] for row in r.history()], ["passed"])

    def test_a_server_restart_between_writes_is_ridden_out(self):
        r = self.open()
        row_id = r.started(**images())
        self.server.restart()  # the station's connection is broken now
        r.ended(row_id, **PASSED)
        self.assertEqual(r.row(row_id)["status"], "passed")
        self.server.restart()
        self.assertEqual([row["id"] for row in r.history()], [row_id])

    def test_unreachable_database_said_without_the_password(self):
        url = "postgresql://ostrana:s3cret@/postgres?host=%s&port=%d" % (self.server.dir, self.server.port + 1)
        with self.assertRaises(RecordError) as caught:
            Record(url, "line-1")
        self.assertIn("cannot be reached", str(caught.exception))
        self.assertNotIn("s3cret", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
