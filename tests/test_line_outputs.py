"""What a line's other systems read and keep: the events of a run checked
against the schema the package ships, a reader that stops reading, the JUnit
report as a JUnit parser reads it, runs taken up again from the command line,
the configuration file and its order, and the history verb across stations."""

import csv
import io
import json
import os
import threading
from importlib import resources

import pytest

from quorvex.cli import build_parser, main
from quorvex.config import apply_settings
from quorvex.emulator import DeviceEmulator
from quorvex.events import EventWriter
from quorvex.fleet import Device, DeviceResult, FleetReport, Progress
from quorvex.history import History
from quorvex.junit import write_junit

from _cli import run_json

jsonschema = pytest.importorskip("jsonschema")
junitparser = pytest.importorskip("junitparser")

RUN = "0b6a3f3e-8f9c-4a55-a1f1-5c2d9e7b4a10"


def inventory(tmp_path, *rows):
    inv = tmp_path / "rack.csv"
    inv.write_text("address,port,name,serial\n" + "".join(
        f"{e.host},{e.port},{name},{serial}\n" for e, name, serial in rows))
    return inv


def test_a_run_writes_events_of_the_shipped_schema_a_junit_report_and_tagged_rows(
        tbin_image, tmp_path, capsys):
    path, data = tbin_image
    events, junit, history = tmp_path / "ev.jsonl", tmp_path / "out.xml", tmp_path / "h.sqlite3"
    with DeviceEmulator(serial="SN-A") as a, DeviceEmulator(serial="SN-B") as b:
        inv = inventory(tmp_path, (a, "good", "SN-A"), (b, "wrong", "SN-X"))
        status, doc, err = run_json(capsys, "update", path, "--inventory", inv, "--json",
                                    "--history", history, "--station", "bay-2",
                                    "--events", events, "--junit", junit)
    assert status == 2 and f"run {doc['run_id']}" in err
    schema = json.loads(resources.files("quorvex").joinpath("schemas", "events-1.json")
                        .read_text())
    lines = [json.loads(line) for line in events.read_text().splitlines()]
    for line in lines:
        jsonschema.validate(line, schema)
    assert {line["run_id"] for line in lines} == {doc["run_id"]}
    assert lines[0]["event"] == "run-start" and lines[-1]["event"] == "run-end"
    assert lines[0]["devices"] == ["good", "wrong"] and lines[0]["station"] == "bay-2"
    stages = [line["stage"] for line in lines if line["event"] == "stage"
              and line["device"] == "good"]
    assert stages[0] == "connect" and "write" in stages and "verify" in stages
    ends = {line["device"]: line["outcome"] for line in lines if line["event"] == "device-end"}
    assert ends == {"good": "updated", "wrong": "refused"}
    assert [d["message"] is not None for d in lines[-1]["devices"]] == [False, True]

    suite = next(iter(junitparser.JUnitXml.fromfile(str(junit))))
    assert (suite.tests, suite.failures, suite.skipped) == (2, 1, 0)
    props = {p.name: p.value for p in suite.properties()}
    assert props["run_id"] == doc["run_id"] and props["station"] == "bay-2"
    cases = {c.name: c for c in suite}
    assert cases["good"].is_passed and not cases["wrong"].is_passed
    (failure,) = cases["wrong"].result
    assert failure.type == "refused" and "SN-X" in failure.message

    with History(history) as h:
        rows = h.attempts(run=doc["run_id"])
    assert {(r["name"], r["station"]) for r in rows} == {("good", "bay-2"), ("wrong", "bay-2")}


def test_a_reader_that_stops_reading_loses_events_but_never_holds_the_run(tmp_path):
    r, w = os.fcntl(os.pipe()[0], 0) if False else os.pipe()
    writer = EventWriter(w, RUN, capacity=50)
    device = Device("192.0.2.1", 5025, name="d")
    emitted = 20000

    def emit():  # stage changes, each one an event
        for i in range(emitted):
            writer(Progress(device, ("erase", "write")[i % 2], i, emitted, 1))

    t = threading.Thread(target=emit)
    t.start()
    t.join(60)  # a writer that waited for the reader would never get here
    assert not t.is_alive() and writer.dropped > 0
    got = []
    drain = threading.Thread(target=lambda: got.append(b"".join(iter(
        lambda: os.read(r, 1 << 16), b""))))
    drain.start()
    writer.close()
    drain.join(30)
    os.close(r)
    lines = [json.loads(x) for x in got[0].decode().splitlines()]
    dropped = [x for x in lines if x["event"] == "dropped"]
    assert dropped and sum(x["count"] for x in dropped) == writer.dropped
    assert len(lines) - len(dropped) + writer.dropped == emitted


@pytest.mark.parametrize("outcome, kind", [
    ("updated", None), ("unchanged", None), ("failed", "failure"), ("refused", "failure"),
    ("interrupted", "failure"), ("skipped", "skipped")])
def test_the_junit_report_says_each_outcome_as_junit_tools_read_it(tmp_path, outcome, kind):
    results = [DeviceResult(Device("192.0.2.1", 5025, name="ok"), "updated", attempts=1,
                            seconds=1.5),
               DeviceResult(Device("192.0.2.2", 5025, name="dut"), outcome, attempts=3,
                            seconds=2.25, message=f"it {outcome} <&> \x1b")]
    path = tmp_path / "report.xml"
    path.write_text("an older report")
    write_junit(path, FleetReport(results, run_id=RUN), seconds=4.0, image="img.tbin",
                station="bay-1")
    assert os.listdir(tmp_path) == ["report.xml"]  # replaced whole, nothing left beside it
    suite = next(iter(junitparser.JUnitXml.fromfile(str(path))))
    case = [c for c in suite if c.name == "dut"][0]
    assert case.time == 2.25 and "attempts: 3" in case.system_out
    if kind is None:
        assert case.is_passed
    else:
        (result,) = case.result
        assert type(result).__name__.lower() == kind and f"it {outcome} <&>" in result.message
    assert (suite.failures, suite.skipped) == ((kind == "failure") * 1, (kind == "skipped") * 1)


def test_retry_failed_and_resume_take_up_a_run_of_the_same_image_only(tbin_image, tmp_path,
                                                                      capsys):
    path, data = tbin_image
    history = tmp_path / "h.sqlite3"
    other = tmp_path / "other.bin"
    other.write_bytes(os.urandom(100))
    with DeviceEmulator(serial="SN-A") as a, DeviceEmulator(serial="SN-B") as b:
        inv = inventory(tmp_path, (a, "good", "SN-A"), (b, "wrong", "SN-X"))
        _, first, _ = run_json(capsys, "update", path, "-i", inv, "--history", history, "--json")
        run = first["run_id"]
        status, doc, _ = run_json(capsys, "update", path, "--retry-failed", run, "--history",
                                  history, "--json")
        assert status == 2 and [d["label"] for d in doc["devices"]] == ["wrong"]
        assert doc["run_id"] != run and b.counters()["FPGA_ERASE"] == 0
        erased = a.counters()["FPGA_ERASE"]
        assert main(["update", str(path), "--resume", run, "--history", str(history)]) == 0
        assert "left no device to run again" in capsys.readouterr().err
        assert a.counters()["FPGA_ERASE"] == erased
    at = ["--history", history]
    for argv, says in (([other, "--resume", run, *at], "another image"),
                       ([path, "--retry-failed", RUN, *at], "no run"),
                       ([path, "--retry-failed", run, "-i", inv, *at], "without"),
                       ([path, "--retry-failed", run, "--no-history"], "--no-history")):
        assert main(["update", *map(str, argv)]) == 64
        assert says in capsys.readouterr().err


# -- the configuration file ------------------------------------------------------

def settled(argv, env, tmp_path, text):
    (tmp_path / "quorvex").mkdir(exist_ok=True)
    (tmp_path / "quorvex" / "config.toml").write_text(text)
    parser = build_parser()
    apply_settings(parser, argv, {"XDG_CONFIG_HOME": str(tmp_path), **env})
    return parser.parse_args(argv)


@pytest.mark.parametrize("flags, env, retries", [
    ([], {}, 3), ([], {"QUORVEX_RETRIES": "2"}, 2),
    (["--retries", "5"], {"QUORVEX_RETRIES": "2"}, 5),
])
def test_flags_beat_the_environment_which_beats_the_file(tmp_path, flags, env, retries):
    args = settled(["update", "img", "-a", "h", *flags], env, tmp_path,
                   'retries = 3\nhistory = "line.sqlite3"\nstation = "bay-4"\n'
                   'trust = ["keys"]\n')
    assert args.retries == retries and args.station == "bay-4"
    assert args.history == str(tmp_path / "quorvex" / "line.sqlite3")
    assert args.trust == [str(tmp_path / "quorvex" / "keys")]
    assert settled(["update", "img", "-a", "h"], {}, tmp_path, "").retries == 1
    assert settled(["history"], {}, tmp_path, 'station = "bay-4"\n').station_filter is None


@pytest.mark.parametrize("text, says", [
    ('station = "bay-1"\nretry = 2\n', "line 2: unknown key 'retry'"),
    ('\n\njobs = 0\n', "line 3: jobs: expected a whole number >= 1"),
    ('timeout = "soon"\n', "line 1: timeout:"),
    ('station = "a"\nretries = [\n', "line 2"), ('station = "a"\njobs = = 1\nx = 1\n', "line 2"),
])
def test_a_bad_configuration_file_is_a_usage_error_naming_file_line_and_key(tmp_path, capsys,
                                                                             text, says):
    path = tmp_path / "bad.toml"
    path.write_text(text)
    assert main(["update", "img", "-a", "h", "--config", str(path)]) == 64
    err = capsys.readouterr().err
    assert str(path) in err and says in err


def test_the_config_verb_says_each_value_and_where_it_came_from(tmp_path, capsys, monkeypatch):
    path = tmp_path / "bay.toml"
    path.write_text('operator = "line-b"\n\njobs = 8\n')
    monkeypatch.setenv("QUORVEX_JOBS", "4")
    status, doc, _ = run_json(capsys, "config", "--config", path, "--json")
    got = {k: (v["value"], v["source"]) for k, v in doc["settings"].items()}
    assert got["operator"] == ("line-b", f"{path} line 1")
    assert got["jobs"] == (4, "environment QUORVEX_JOBS")
    assert got["retries"] == (1, "default")
    os.mkfifo(tmp_path / "fifo")  # refused at once, never waited on
    assert main(["config", "--config", str(tmp_path / "fifo")]) == 64


# -- the history across stations ---------------------------------------------------

def test_the_history_verb_lists_across_stations_and_shows_device_text_safely(history_at,
                                                                            capsys):
    with History(history_at) as h:
        for station, serial in (("bay-1", '=HYPERLINK("http://x")'), ("bay-2", "SN\x1b[2J")):
            h.start(host="192.0.2.1", port=5025, serial=serial, station=station, run_id=RUN)
        h.start(host="192.0.2.1", port=5025, serial="other run", station="bay-1")
    status, doc, _ = run_json(capsys, "history", "--history", history_at, "--run", RUN,
                              "--json")
    assert sorted(r["station"] for r in doc["attempts"]) == ["bay-1", "bay-2"]
    assert "SN\x1b[2J" in [r["serial"] for r in doc["attempts"]]  # the exact text
    assert main(["history", "--history", history_at, "--station", "bay-1", "--csv"]) == 0
    rows = list(csv.DictReader(io.StringIO(capsys.readouterr().out)))
    assert sorted(r["serial"] for r in rows) == ["'=HYPERLINK(\"http://x\")", "other run"]
    assert main(["history", "--history", history_at]) == 0
    table = capsys.readouterr().out
    assert "\x1b" not in table and "SN\\x1b[2J" in table and "bay-2" in table


@pytest.mark.parametrize("url, says, status", [
    ("postgresql://flash@/quorvex?host=/nonexistent-quorvex-socket", "cannot reach", 1),
    ("postgresql://flash:hunter2@db.invalid/quorvex", "password", 64),
])
def test_a_shared_history_out_of_reach_stops_the_run_before_any_device(tbin_image, capsys,
                                                                       url, says, status):
    pytest.importorskip("psycopg")
    path, _ = tbin_image
    with DeviceEmulator() as e:
        assert main(["update", str(path), "-a", e.address, "--history", url]) == status
        assert e.counters()["connections"] == 0
    err = capsys.readouterr().err
    assert says in err and "hunter2" not in err and "no device was touched" in err


def test_a_default_configuration_that_cannot_be_looked_at_is_said_not_dropped(tmp_path, capsys,
                                                                              monkeypatch):
    import quorvex.config as config

    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "conf"))
    real_stat = os.stat

    def stat(path, *args, **kwargs):
        if str(path).startswith(str(tmp_path / "conf")):
            raise PermissionError(13, "Permission denied", str(path))
        return real_stat(path, *args, **kwargs)

    monkeypatch.setattr(config.os, "stat", stat)
    assert main(["update", "img", "-a", "h"]) == 64
    assert "cannot read it: Permission denied" in capsys.readouterr().err
