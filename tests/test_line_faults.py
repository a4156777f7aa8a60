"""What the line's outputs, history and configuration must not do: destroy
what sits at an output path, wait without bound on a shared history, show a
password, answer --json with nothing, or take bad names."""

import json
import os
import select
import stat
import threading

import pytest

from quorvex._files import NotRegularFile, write_atomically
from quorvex.cli import main

from _cli import run_json


# --- the atomic writer ------------------------------------------------------

def test_a_regular_file_or_a_link_to_one_is_replaced_whole_the_link_kept(tmp_path):
    target = tmp_path / "report.xml"
    target.write_bytes(b"old")
    link = tmp_path / "latest.xml"
    link.symlink_to(target)
    write_atomically(link, b"new")
    assert link.is_symlink() and target.read_bytes() == b"new"
    assert stat.S_IMODE(target.stat().st_mode) == 0o644
    assert sorted(p.name for p in tmp_path.iterdir()) == ["latest.xml", "report.xml"]


def test_a_fifo_and_a_device_node_are_written_in_place_never_renamed_over(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    got = []
    opened = threading.Event()

    def reader():
        # Opened without waiting for a writer, the reader is there at once; it
        # then waits for the first bytes (no writer yet is no end of file on
        # Linux) and reads to the end.
        fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        opened.set()
        select.select([fd], [], [], 5)
        os.set_blocking(fd, True)
        with open(fd, "rb") as f:
            got.append(f.read())
    t = threading.Thread(target=reader)
    t.start()
    assert opened.wait(5)
    write_atomically(fifo, b"<xml/>")
    t.join(5)
    assert got == [b"<xml/>"] and stat.S_ISFIFO(os.lstat(fifo).st_mode)
    write_atomically("/dev/null", b"x")
    assert stat.S_ISCHR(os.lstat("/dev/null").st_mode)
    with pytest.raises(OSError):  # no reader: at once, not a wait
        write_atomically(fifo, b"x")
    with pytest.raises(NotRegularFile, match="a directory"):
        write_atomically(tmp_path, b"x")


# --- a shared history that is locked ----------------------------------------

@pytest.fixture
def short_bound(monkeypatch):
    import quorvex._historydb as db

    monkeypatch.setattr(db, "BUSY_TIMEOUT", 1.0)


def test_a_locked_shared_history_fails_within_the_bound_instead_of_waiting(pg_cluster,
                                                                         short_bound):
    import time

    from quorvex._historydb import APPLICATION_ID
    from quorvex.history import History, HistoryError

    psycopg = pytest.importorskip("psycopg")
    url = pg_cluster.new_database()
    with History(url) as h:
        row = h.start(host="192.0.2.1", port=5025, image_sha256="0" * 64)
    with psycopg.connect(url, autocommit=True) as other:
        other.execute("SELECT pg_advisory_lock(%s)", (APPLICATION_ID,))
        t0 = time.monotonic()
        with pytest.raises(HistoryError, match="timeout"):
            History(url)
        other.execute("SELECT pg_advisory_unlock(%s)", (APPLICATION_ID,))
        with History(url) as h:
            with other.transaction():  # another station holds the table
                other.execute("LOCK TABLE attempts IN ACCESS EXCLUSIVE MODE")
                with pytest.raises(HistoryError):
                    h.finish(row, outcome="updated")
    assert time.monotonic() - t0 < 8


# --- a shared history's URL, and its errors under --json -----------------------

@pytest.mark.parametrize("url", [
    "postgresql://u@127.0.0.1:1/db?password=secret",
    "postgresql://u@127.0.0.1:1/db?sslmode=require&sslpassword=secret",
    "postgresql://u:secret@127.0.0.1:1/db",
])
def test_a_password_in_the_url_is_a_usage_error_that_never_shows_it(url, capsys):
    from quorvex._historydb import safe_url

    assert "secret" not in safe_url(url) and "***" in safe_url(url)
    status, doc, err = run_json(capsys, "history", "--history", url, "--json")
    assert status == 64 and "password" in err and "secret" not in err + str(doc)
    assert doc["error"]["kind"] == "history" and doc["error"]["exit_status"] == 64


def test_a_history_that_cannot_be_used_answers_json_with_its_error_and_no_run_id(tbin_image, tmp_path,
                                                                  capsys):
    import sqlite3

    path, _ = tbin_image
    foreign = tmp_path / "other.sqlite3"
    sqlite3.connect(foreign).execute("CREATE TABLE notes (x)").connection.close()
    unreachable = "postgresql://qa@/db?host=/nonexistent-quorvex-socket"
    for argv in (["history", "--history", foreign, "--json"],
                 ["history", "--history", unreachable, "--json"],
                 ["update", path, "-a", "127.0.0.1:1", "--history", unreachable, "--json"]):
        status, doc, err = run_json(capsys, *argv)
        assert status == 1 and doc["error"]["kind"] == "history", argv
        assert doc["error"]["exit_status"] == 1 and doc["error"]["message"] in err
        assert "quorvex-fpga: run " not in err  # a run that never started has no id to say
    status, doc, err = run_json(capsys, "update", path, "-a", "127.0.0.1:1", "--history",
                                foreign, "--json")
    assert status == 1 and "quorvex-fpga: run " not in err


# --- report paths checked before the run --------------------------------------

@pytest.mark.parametrize("option, names, says", [
    ("--events", "image", "is the image"),
    ("--junit", "image-link", "is the image"),
    ("--junit", "inventory", "is the inventory"),
    ("--events", "history", "is the history"),
    ("--junit", "folder", "is a folder"),
    ("--junit", "nowhere", "no such folder"),
])
def test_a_report_path_that_would_destroy_an_input_or_cannot_be_written_is_refused_first(
        tbin_image, tmp_path, capsys, option, names, says):
    from quorvex.emulator import DeviceEmulator

    path, data = tbin_image
    (tmp_path / "image-link").symlink_to(path)
    history = tmp_path / "h.sqlite3"
    with DeviceEmulator() as e:
        inv = tmp_path / "rack.csv"
        inv.write_text(f"address,port\n{e.host},{e.port}\n")
        target = {"image": path, "image-link": tmp_path / "image-link", "inventory": inv,
                  "history": history, "folder": tmp_path,
                  "nowhere": tmp_path / "no" / "r.xml"}[names]
        before = {p: p.read_bytes() for p in (path, inv)}
        status, doc, err = run_json(capsys, "update", path, "-i", inv, "--history", history,
                                    option, target, "--json")
        assert e.counters()["connections"] == 0
    assert status == 64 and says in err and doc["error"]["exit_status"] == 64
    assert {p: p.read_bytes() for p in before} == before and not history.exists()


# --- the history verb's bound ----------------------------------------------------

def test_the_history_verb_lists_the_newest_up_to_its_limit_in_every_format(history_at,
                                                                          capsys):
    from quorvex.history import History

    with History(history_at) as h:
        for i in range(5):
            h.start(host=f"192.0.2.{i + 1}", port=5025, name=f"d{i}")
    for limit, names in (("2", ["d4", "d3"]), ("0", ["d4", "d3", "d2", "d1", "d0"]),
                         (None, ["d4", "d3", "d2", "d1", "d0"])):
        extra = [] if limit is None else ["--limit", limit]
        status, doc, _ = run_json(capsys, "history", "--history", history_at, "--json", *extra)
        assert status == 0 and [r["name"] for r in doc["attempts"]] == names
        assert main(["history", "--history", history_at, "--csv", *extra]) == 0
        lines = capsys.readouterr().out.splitlines()
        assert len(lines) == 1 + len(names) and lines[0].startswith("id,")
    assert main(["history", "--history", history_at, "--limit", "2"]) == 0
    assert "--limit 0 lists all" in capsys.readouterr().out
    with pytest.raises(SystemExit) as e:
        main(["history", "--history", history_at, "--limit", "-1"])
    assert e.value.code == 64


# --- runs taken up again ------------------------------------------------------

def test_a_run_is_taken_up_only_with_the_same_file_and_says_so_when_nothing_is_left(
        tbin_image, tmp_path, capsys):
    from quorvex import tbin
    from quorvex.emulator import DeviceEmulator

    path, data = tbin_image
    history = tmp_path / "h.sqlite3"
    relabelled = tmp_path / "relabelled.tbin"  # the same payload, another header
    relabelled.write_bytes(tbin.pack(data, 32, fpga_version="9.9.9"))
    with DeviceEmulator() as e:
        _, first, _ = run_json(capsys, "update", path, "-a", e.address, "--history", history,
                               "--json")
    run = first["run_id"]
    status, doc, err = run_json(capsys, "update", path, "--retry-failed", run, "--history",
                                history, "--json")
    assert status == 0 and doc["run_id"] is None and doc["rerun_of"] == run
    assert doc["counts"] == {k: 0 for k in first["counts"]} and doc["devices"] == []
    assert f"run {run} left no device" in err
    status, doc, err = run_json(capsys, "update", relabelled, "--resume", run, "--history",
                                history, "--json")
    assert status == 64 and "header differs" in err


# --- events that cannot be written ---------------------------------------------

def test_events_a_full_disk_fails_the_run_but_a_reader_that_left_only_warns(tbin_image,
                                                                          capsys):
    from quorvex.emulator import DeviceEmulator
    from quorvex.events import EventWriter

    path, _ = tbin_image
    with DeviceEmulator() as e:
        status, doc, err = run_json(capsys, "update", path, "-a", e.address, "--no-history",
                                    "--events", "/dev/full", "--json")
    assert doc["counts"]["updated"] == 1 and status == 1
    assert "events could not be written: No space left on device" in err
    assert "reader has gone" not in err
    r, w = os.pipe()
    os.close(r)
    ev = EventWriter(w, "0b6a3f3e-8f9c-4a55-a1f1-5c2d9e7b4a10")
    ev.emit("run-start")
    ev.close()
    assert ev.reader_gone


# --- the configuration file ----------------------------------------------------

@pytest.mark.parametrize("flags, says", [([], "line 2: trust:"),
                                         (["--trust", "nowhere"], "--trust:")])
def test_an_unusable_trust_path_is_blamed_on_where_it_was_given(tmp_path, capsys, flags, says):
    keys = tmp_path / "keys"
    keys.mkdir()
    (keys / "k.pub").write_text("not a key\n")
    conf = tmp_path / "bay.toml"
    conf.write_text('station = "bay-1"\ntrust = ["keys"]\n' if not flags else
                    'station = "bay-1"\n')
    assert main(["update", "img", "-a", "h", "--config", str(conf), *flags]) == 64
    err = capsys.readouterr().err
    assert says in err and (flags or "--trust" not in err)


def test_a_broken_default_file_stops_only_the_verbs_that_read_a_setting(tmp_path, capsys,
                                                                       monkeypatch):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    (tmp_path / "quorvex").mkdir()
    (tmp_path / "quorvex" / "config.toml").write_text("station = = 1\n")
    raw = tmp_path / "raw.bin"
    raw.write_bytes(os.urandom(64))
    assert main(["pack", str(raw), "-d", "32", "-o", str(tmp_path / "zz.tbin")]) == 0
    assert "not valid TOML" not in capsys.readouterr().err
    for argv in (["history"], ["config"], ["update", "img", "-a", "h"],
                 ["check", str(tmp_path / "zz.tbin")]):
        assert main(argv) == 64, argv
        assert "not valid TOML" in capsys.readouterr().err


@pytest.mark.parametrize("value", ["", "   ", "x" * 256, "bay\x1b[2J", "bay\n2"])
def test_an_empty_long_or_control_station_or_operator_is_refused_wherever_given(
        tmp_path, capsys, value):
    for argv in (["update", "img", "-a", "h", "--station", value],
                 ["update", "img", "-a", "h", "--operator", value]):
        with pytest.raises(SystemExit) as e:
            main(argv)
        assert e.value.code == 64
    conf = tmp_path / "bay.toml"
    for key in ("station", "operator"):
        conf.write_text(f"{key} = {json.dumps(value)}\n")
        assert main(["update", "img", "-a", "h", "--config", str(conf)]) == 64
        assert f"line 1: {key}:" in capsys.readouterr().err
    assert main(["update", "img", "-a", "h", "--station", "x" * 255, "--no-history"]) == 2
