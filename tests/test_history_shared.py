"""The history's promises on both databases it lives in, an SQLite file and a
PostgreSQL server shared by a line: rows committed before the device is
touched, writers at once losing nothing, a killed writer's row, migration
from an empty or older database, another program's database left alone, a
server that goes away mid-run; and the runs a later run takes up."""

import sqlite3
import subprocess
import sys
import threading

import pytest

from quorvex import history as hist
from quorvex._historydb import _PG_TYPES, _SQLITE_TYPES, APPLICATION_ID, render
from quorvex.emulator import DeviceEmulator
from quorvex.fleet import Device, update
from quorvex.fleet._runs import RESUME, RETRY_FAILED, RunError, rerun
from quorvex.history import History, HistoryError

from _helpers import row_then_kill
from test_history import ENV, SHA_A, SHA_B

psycopg = pytest.importorskip("psycopg")


def sql(where, *statements):
    """Runs statements straight on the database, outside the history."""
    if where.startswith("postgresql://"):
        with psycopg.connect(where, autocommit=True) as db:
            return [db.execute(s).fetchall() if s.lstrip().upper().startswith("SELECT")
                    else db.execute(s) and None for s in statements][-1]
    db = sqlite3.connect(where)
    try:
        out = [db.execute(s).fetchall() for s in statements][-1]
        db.commit()
        return out
    finally:
        db.close()


def tables(where):
    if where.startswith("postgresql://"):
        rows = sql(where, "SELECT tablename FROM pg_tables WHERE schemaname = 'public'")
    else:
        rows = sql(where, "SELECT name FROM sqlite_master WHERE type = 'table' "
                          "AND name NOT LIKE 'sqlite_%'")
    return sorted(r[0] for r in rows)


def test_several_processes_with_device_threads_write_at_once_and_lose_nothing(history_at,
                                                                              tmp_path):
    go, n = tmp_path / "go", 25
    code = ("import os, sys, threading, time\n"
            "from quorvex.history import History\n"
            "where, go, who, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])\n"
            "while not os.path.exists(go): time.sleep(0.005)\n"
            "h = History(where)\n"
            "def device(d):\n"
            "    for i in range(n):\n"
            "        row = h.start(host=who, port=5025, serial=f'{who}{d}-{i}', station=who)\n"
            "        h.finish(row, outcome='updated', exit_status=0, bytes=i)\n"
            "ts = [threading.Thread(target=device, args=(d,)) for d in (1, 2)]\n"
            "[t.start() for t in ts]; [t.join() for t in ts]\n")
    procs = [subprocess.Popen([sys.executable, "-c", code, history_at, str(go), who, str(n)],
                              env=ENV,
                              stderr=subprocess.PIPE, text=True) for who in "abc"]
    go.touch()  # all open a database without a schema at the same moment
    for p in procs:
        assert p.wait(120) == 0, p.stderr.read()
        p.stderr.close()
    with History(history_at) as h:
        rows = h.attempts()
        assert len(h.attempts(station="b")) == 2 * n
    assert sorted(r["serial"] for r in rows) == sorted(
        f"{w}{d}-{i}" for w in "abc" for d in (1, 2) for i in range(n))
    assert {r["outcome"] for r in rows} == {"updated"} and len({r["id"] for r in rows}) == 6 * n


def test_a_writer_killed_mid_attempt_leaves_its_started_row(history_at):
    code = ("import sys, time\n"
            "from quorvex.history import History\n"
            "h = History(sys.argv[1])\n"
            "row = h.start(host='192.0.2.7', port=5025, serial='SN-7', image_path='img.tbin', "
            "station='bay-2', run_id='" + "1" * 32 + "')\n"
            "print(row, flush=True)\n"
            "time.sleep(60)\n")
    p = subprocess.Popen([sys.executable, "-c", code, history_at], env=ENV,
                         stdout=subprocess.PIPE, text=True)
    row = row_then_kill(p)
    with History(history_at) as h:
        (rec,) = h.attempts(run="11111111-1111-1111-1111-111111111111")
    assert (rec["id"], rec["outcome"], rec["ended"], rec["station"]) == (row, "started", None,
                                                                          "bay-2")
    assert rec["image_path"] == "img.tbin" and rec["image_abspath"].endswith("/img.tbin")
    assert rec["image_abspath"].startswith("/")


def _as_version_1(where):
    """A database as the first schema version left it, with one row."""
    is_pg = where.startswith("postgresql://")
    steps = [render(s, _PG_TYPES if is_pg else _SQLITE_TYPES) for s in hist._MIGRATIONS[0]]
    row = ("INSERT INTO attempts (started, host, port, outcome, attempt) "
           "VALUES ('2026-01-01T00:00:00.000Z', '192.0.2.1', 5025, 'updated', 1)")
    if is_pg:
        sql(where, *steps, row, "CREATE TABLE quorvex_history (application BIGINT NOT NULL, "
                                "version INTEGER NOT NULL)",
            f"INSERT INTO quorvex_history VALUES ({APPLICATION_ID}, 1)")
    else:
        sql(where, *steps, row, f"PRAGMA application_id = {APPLICATION_ID}",
            "PRAGMA user_version = 1")


@pytest.mark.parametrize("start", ["empty", "version 1"])
def test_a_database_is_migrated_to_the_newest_schema_and_keeps_its_rows(history_at, start):
    if start == "version 1":
        _as_version_1(history_at)
    with History(history_at) as h:
        assert h.schema_version == hist.SCHEMA_VERSION
        h.start(host="192.0.2.2", port=5025, serial="new", station="bay-1", run_id="2" * 32)
        rows = h.attempts()
    assert [r["serial"] for r in rows][0] == "new" and len(rows) == 1 + (start != "empty")
    assert "runs" in tables(history_at)
    with History(history_at) as h:  # a second open changes nothing
        assert h.schema_version == hist.SCHEMA_VERSION and len(h.attempts()) == len(rows)


@pytest.mark.parametrize("kind, says", [("foreign", "another program"), ("newer", "newer")])
def test_a_database_of_another_program_or_a_newer_quorvex_is_refused_untouched(history_at,
                                                                                kind, says):
    if kind == "foreign":
        sql(history_at, "CREATE TABLE notes (x INTEGER)")
    else:
        History(history_at).close()
        if history_at.startswith("postgresql://"):
            sql(history_at, f"UPDATE quorvex_history SET version = {hist.SCHEMA_VERSION + 1}")
        else:
            sql(history_at, f"PRAGMA user_version = {hist.SCHEMA_VERSION + 1}")
    before = tables(history_at)
    with pytest.raises(HistoryError, match=says):
        History(history_at)
    assert tables(history_at) == before


def test_times_compare_as_times_whatever_the_year(history_at):
    with History(history_at) as h:
        h.start(host="192.0.2.1", port=5025, serial="now")
        assert [r["serial"] for r in h.attempts(since="0999-01-01")] == ["now"]
        assert h.attempts(since="9999-12-31T23:59:59+00:00") == []
        with pytest.raises(ValueError, match="years 1 to 9999"):
            h.attempts(since="0001-01-01T00:00:00+01:00")


def test_listing_an_empty_database_creates_nothing_in_it(pg_cluster, capsys):
    from quorvex.cli import main

    url = pg_cluster.new_database()
    assert main(["history", "--history", url, "--json"]) == 0
    assert "no history at" in capsys.readouterr().err and tables(url) == []


@pytest.mark.parametrize("url, says", [
    ("postgresql://qa:secret@localhost/db", "password"),
    ("postgresql://qa@/db?host=/nonexistent-quorvex-socket", "cannot reach"),
])
def test_a_url_with_a_password_or_no_server_behind_it_is_refused(url, says):
    with pytest.raises(HistoryError, match=says) as e:
        History(url)
    assert "secret" not in str(e.value)


# -- runs taken up again -------------------------------------------------------

def _recorded_run(h, run_id, outcomes):
    """A run of the devices named in `outcomes` (name -> outcomes of its
    attempts, in order; [] for none) recorded as a fleet run records it."""
    devices = [Device(f"192.0.2.{i}", 5025, name=name, serial=f"SN-{name}")
               for i, name in enumerate(outcomes, 1)]
    h.begin_run(run_id, [d.as_dict() for d in devices], image_path="img.tbin",
                image_sha256=SHA_A, mode="update")
    for d in devices:
        for n, outcome in enumerate(outcomes[d.name], 1):
            row = h.start(host=d.address, port=d.port, name=d.name, run_id=run_id, attempt=n)
            if outcome != "started":
                h.finish(row, outcome=outcome)
    return devices


@pytest.mark.parametrize("which, picked", [
    (RETRY_FAILED, ["failed", "refused", "flaky-then-killed", "interrupted"]),
    (RESUME, ["flaky-then-killed", "interrupted", "skipped"]),
])
def test_a_run_hands_on_the_devices_it_left_with_their_inventory_rows(history_at, which,
                                                                      picked):
    run_id = "3" * 32
    with History(history_at) as h:
        devices = _recorded_run(h, run_id, {
            "ok": ["updated"], "failed": ["failed", "failed"], "refused": ["refused"],
            "retried-ok": ["failed", "updated"], "flaky-then-killed": ["failed", "started"],
            "interrupted": ["interrupted"], "skipped": [], "same": ["unchanged"]})
        _recorded_run(h, "4" * 32, {"failed": ["updated"]})  # another run: not this one's
        got = rerun(h, run_id.upper(), which, SHA_A.upper())
        assert [d.name for d in got] == picked
        assert got[0] == next(d for d in devices if d.name == picked[0])  # the same rows
        with pytest.raises(RunError, match="another image"):
            rerun(h, run_id, which, SHA_B)
        with pytest.raises(RunError, match="no run"):
            rerun(h, "5" * 32, which, SHA_A)


# -- a server that goes away mid-run ------------------------------------------

@pytest.fixture
def own_cluster():
    """A PostgreSQL server of the test's own, to stop."""
    from _postgres import throwaway_cluster

    yield from throwaway_cluster()


def test_a_server_stopped_mid_run_fails_the_device_and_reports_nothing_updated(
        own_cluster, tbin_image):
    path, data = tbin_image
    url = own_cluster.new_database()
    stopped = threading.Event()

    def stop_at_write(p):
        if p.stage == "write" and not stopped.is_set():
            stopped.set()
            own_cluster.stop("immediate")

    with DeviceEmulator() as a, DeviceEmulator() as b:
        report = update(path, [Device(a.host, a.port, name="a"), Device(b.host, b.port, name="b")],
                        history=url, jobs=1, retries=0, on_progress=stop_at_write)
        assert b.counters()["FPGA_ERASE"] == 0  # its row could not be written: never touched
    assert stopped.is_set()
    assert [r.outcome for r in report.results] == ["failed", "failed"]
    assert all("history" in r.message and r.reason == "os_error" for r in report.results)
    own_cluster.start()
    with History(url) as h:  # the first device's row stayed 'started', never 'updated'
        assert [(r["name"], r["outcome"]) for r in h.attempts()] == [("a", "started")]
