"""Recording quotes to Parquet and replaying them: the recorder runs as its
own process (as in production) against the local service or a real
nats-server; the replays reach a real quotra client."""

import asyncio
import base64
import importlib.util
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import orjson
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from harness import ClientSession, limit
from nats_server import NatsServer, free_port, stored_quotes
from quotra.pricetape_pb2 import PriceTape
from quotra.pricetape_proto import FIELDS, message_to_dict
from quotra.record import iter_quotes, read
from quotra.record.reader import parquet_files
from quotra.record.writer import SCHEMA, DatasetWriter
from quotra.service import ServiceThread
from quotra.service.market import Market
from quotra.service.replay import replay

ROOT = Path(__file__).resolve().parent.parent
COUNTERS = re.compile(
    r"recorder counters: received (\d+), recorded (\d+), files (\d+), bytes (\d+), lost (\d+), "
    r"duplicates (\d+), refused (\d+), missing (\d+), fetched again (\d+), consumers remade (\d+)"
)


def wait(predicate, timeout, what):
    deadline = time.monotonic() + limit(timeout)
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.05)


def recorder(out, *source, roll_rows=1_000_000, row_group=16_384, extra=()):
    cmd = [
        sys.executable,
        "-m",
        "quotra.record",
        "--instruments",
        "ABC,XYZ",
        "--out",
        str(out),
        "--roll-rows",
        str(roll_rows),
        "--row-group",
        str(row_group),
        *source,
        *extra,
    ]
    return subprocess.Popen(
        cmd, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
    )


def stop(proc, sig=signal.SIGTERM):
    """``sig``, then the exit status, the log and the counters logged at exit."""
    proc.send_signal(sig)
    try:
        out, _ = proc.communicate(timeout=limit(15))
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
        pytest.fail(f"the recorder did not exit after {sig!r}:\n{out}")
    m = COUNTERS.search(out)
    names = (
        "received",
        "recorded",
        "files",
        "bytes",
        "lost",
        "duplicates",
        "refused",
        "missing",
        "fetched_again",
        "remade",
    )
    return proc.returncode, out, (dict(zip(names, map(int, m.groups()))) if m else None)


def finished_rows(out):
    return sum(pq.read_metadata(f).num_rows for f in parquet_files(str(out)))


def by_instrument(quotes):
    out = {}
    for q in quotes:
        out.setdefault(q["instrument"], []).append({k: q[k] for k in FIELDS})
    return out


def decoded(payload):
    msg = PriceTape()
    msg.ParseFromString(base64.b64decode(orjson.loads(payload)["message"]))
    return message_to_dict(msg)


def scrape(port):
    import urllib.request

    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=2) as r:
            return r.read().decode()
    except OSError:
        return ""


def collect(url, ca_file, n, timeout=30):
    """The first ``n`` quote dicts a quotra client gets from ``url`` (ABC and XYZ)."""
    with ClientSession(instruments=("ABC", "XYZ"), rate=None) as s:  # its own service stays idle
        from quotra import point_client

        os.environ["SSL_CERT_FILE"] = ca_file
        client = s.client
        point_client(client, url)
        s.run(s.svc.stop(graceful=False))  # the client moves over to ``url`` and resubscribes there
        s.run(s.rec.wait_quotes(n, limit(timeout)), limit(timeout) + 5)
        return list(s.rec.quotes)


def test_recorded_quotes_equal_what_the_service_sent_and_replay_at_full_speed_gives_the_client_the_same(
    tmp_path,
):
    count, out, port = 5000, tmp_path / "rec", free_port()
    with ServiceThread(count=count, rate=None, record_sent=count) as svc:
        proc = recorder(
            out,
            "--url",
            svc.url,
            "--ca-file",
            svc.ca_file,
            roll_rows=1000,
            row_group=300,
            extra=("--metrics-port", str(port)),
        )
        try:
            svc.wait_quotes_sent(count, timeout=limit(30))
            want = {
                f'quotra_record_received_total{{client="record"}} {count}.0',
                f'quotra_quotes_total{{client="record"}} {count}.0',
                'quotra_record_lost_total{client="record"} 0.0',
            }
            wait(lambda: want <= set(scrape(port).splitlines()), 20, f"the metrics to show {want}")
            rc, log, counters = stop(proc)
        finally:
            if proc.poll() is None:
                proc.kill()
        sent = [decoded(p) for p in svc.connections[0].sent]
    assert rc == 0, log
    assert counters == dict(
        received=count,
        recorded=count,
        files=counters["files"],
        bytes=counters["bytes"],
        lost=0,
        duplicates=0,
        refused=0,
        missing=0,
        fetched_again=0,
        remade=0,
    ), log
    files = parquet_files(str(out))
    assert (
        len(files) == counters["files"] >= 6
        and sum(os.path.getsize(f) for f in files) == counters["bytes"]
    )
    assert not [
        f for f in out.rglob("*") if f.is_file() and str(f) not in files
    ]  # no temporary left
    for f in files:
        assert pq.read_schema(f).remove_metadata().equals(SCHEMA), (
            f
        )  # the protobuf types, every file
        assert pq.read_metadata(f).row_group(0).column(0).compression == "ZSTD"
    assert re.fullmatch(
        r".*/date=\d{4}-\d\d-\d\d/symbol=(ABC|XYZ)/part-\d{20}-\d+-\d+\.parquet", files[0]
    )

    recorded = read(out)
    assert by_instrument(recorded) == by_instrument(
        sent
    )  # field for field, in order per instrument
    assert len(recorded) == count and all(
        a["received_ns"] < b["received_ns"] for a, b in zip(recorded, recorded[1:])
    )
    assert read(
        out, ["XYZ"], start=recorded[10]["received_ns"], end=recorded[-10]["received_ns"]
    ) == [q for q in recorded[10:-10] if q["instrument"] == "XYZ"]
    assert pq.read_table(out).num_rows == count  # the directory as every pyarrow user opens it
    for name, rows in (
        (
            "duckdb",
            lambda m: m.sql(
                f"select count(*) from read_parquet('{out}/**/*.parquet', hive_partitioning=true)"
            ).fetchall()[0][0],
        ),
        (
            "polars",
            lambda m: (
                m.scan_parquet(f"{out}/**/*.parquet", hive_partitioning=True)
                .select(m.len())
                .collect()
                .item()
            ),
        ),
    ):
        if importlib.util.find_spec(name):
            assert rows(importlib.import_module(name)) == count, name

    # The recording replayed as fast as the socket takes it: the same dicts, in the same order.
    svc_proc = subprocess.Popen(
        [sys.executable, "-m", "quotra.service", "--replay", str(out), "--speed", "0"],
        cwd=ROOT,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        where = json.loads(svc_proc.stdout.readline())
        got = collect(where["url"], where["ca_file"], count)
    finally:
        svc_proc.send_signal(signal.SIGINT)
        _, err = svc_proc.communicate(timeout=limit(15))
    assert got == [{k: q[k] for k in FIELDS} for q in recorded]
    assert f"done: {count} quotes" in err, err


@pytest.mark.parametrize("speed", [1.0, 4.0])
def test_replay_keeps_the_recorded_spacing_divided_by_the_speed(tmp_path, speed):
    # A recording of 5 s with irregular gaps (1 to 40 ms), made here.
    rng = random.Random(7)
    market, t, rows = Market(3), 1_700_000_000_000_000_000, []
    while not rows or t - rows[0]["received_ns"] < 5_000_000_000:
        q = message_to_dict(market.quote(rng.choice(("ABC", "XYZ"))))
        t += rng.randint(1, 40) * 1_000_000
        rows.append({**q, "received_ns": t})
    path = tmp_path / "five-seconds.parquet"
    pq.write_table(pa.Table.from_pylist(rows, schema=SCHEMA), path)

    with ClientSession(rate=None) as s:
        sent = s.run(replay(s.svc, str(path), speed, stamp=True), limit(30))
        s.run(s.rec.wait_quotes(len(rows), limit(10)))
        got = s.rec.quotes
    assert sent == len(rows) and [q["last_price"] for q in got] == [r["last_price"] for r in rows]
    # The send stamps (taken as each quote goes out) against the recorded
    # times: what the client's receive times would add is the machine's load.
    recorded = [(r["received_ns"] - rows[0]["received_ns"]) / speed for r in rows]
    stamps = [q["sent_at_ns"] - got[0]["sent_at_ns"] for q in got]
    span = recorded[-1]
    assert abs(stamps[-1] - span) <= 0.1 * span, (stamps[-1], span)
    worst = max(abs(a - b) for a, b in zip(stamps, recorded))
    assert worst <= 0.1 * span, worst
    assert all(b >= a for a, b in zip(stamps, stamps[1:]))


def test_a_recorder_killed_mid_file_leaves_only_readable_files(tmp_path, caplog):
    out = tmp_path / "rec"
    with ServiceThread(rate=3000) as svc:
        proc = recorder(
            out, "--url", svc.url, "--ca-file", svc.ca_file, roll_rows=2000, row_group=200
        )
        try:

            def written(path):
                try:
                    return path.stat().st_size > 0
                except FileNotFoundError:  # renamed meanwhile
                    return False

            def mid_file():
                return len(parquet_files(str(out))) >= 2 and any(
                    written(f) for f in out.rglob(".part-*.tmp")
                )

            wait(mid_file, 30, "finished files and a file being written")
            proc.kill()
            proc.communicate(timeout=limit(10))
        finally:
            if proc.poll() is None:
                proc.kill()
    files = parquet_files(str(out))
    for f in files:
        assert pq.read_table(f).num_rows == pq.read_metadata(f).num_rows > 0
    quotes = read(out)
    assert len(quotes) == sum(pq.read_metadata(f).num_rows for f in files) and pq.read_table(
        out
    ).num_rows == len(quotes)
    # The next run says what the temporaries left behind cost.
    from quotra.record.direct import report_unfinished

    report_unfinished(str(out))
    assert (
        "an earlier run was killed with date=" in caplog.text
        and "are not in the recording" in caplog.text
    )


async def _publish(nats_url, quotes, create=False, **limits):
    import nats

    nc = await nats.connect(nats_url)
    try:
        js = nc.jetstream()
        if create:
            await js.add_stream(name="QUOTES", subjects=["quotes.>"], **limits)
        for q in quotes:
            ack = await js.publish(f"quotes.{q['instrument']}", orjson.dumps(q))
            assert ack.stream == "QUOTES"
        return (await js.stream_info("QUOTES")).state.messages
    finally:
        await nc.close()


def test_from_the_stream_a_restarted_recorder_loses_and_doubles_nothing(tmp_path, monkeypatch):
    from quotra.record.sources import NatsSource

    out, market = tmp_path / "rec", Market(5)
    published = [message_to_dict(market.quote(("ABC", "XYZ")[i % 2])) for i in range(3000)]
    with NatsServer() as nats_srv:
        asyncio.run(_publish(nats_srv.url, published[:1000], create=True))

        # 1. Everything stored, nothing acknowledged (as if each file's
        # acknowledgement were lost): all of it comes again below.
        async def first_run():
            async def no_ack(self):
                self._to_ack = None

            monkeypatch.setattr(NatsSource, "_ack", no_ack)
            src = NatsSource(
                DatasetWriter(str(out), roll_rows=300, row_group=100), nats_srv.url, ["ABC", "XYZ"]
            )
            task = asyncio.create_task(src.run())
            async with asyncio.timeout(limit(20)):
                while src.writer.received < 1000:
                    await asyncio.sleep(0.05)
            src.stop()
            assert await task == 0

        asyncio.run(first_run())
        monkeypatch.undo()
        assert finished_rows(out) == 1000

        # 2. Killed with files open: their quotes were never acknowledged.
        stream_count = asyncio.run(_publish(nats_srv.url, published[1000:2000]))
        proc = recorder(out, "--nats", nats_srv.url, roll_rows=300, row_group=100)
        try:
            # 1000 again (known), 1000 new: 300 of each instrument in a finished file, 200 in an open one.
            wait(lambda: finished_rows(out) >= 1600, 30, "the recorder to store the new quotes")
            time.sleep(0.3)
            proc.kill()
            log, _ = proc.communicate(timeout=limit(10))
        finally:
            if proc.poll() is None:
                proc.kill()
        assert finished_rows(out) == 1600, log

        # 3. Restarted: the rest, and what was published meanwhile.
        stream_count = asyncio.run(_publish(nats_srv.url, published[2000:]))
        proc = recorder(out, "--nats", nats_srv.url, roll_rows=300, row_group=100)
        try:
            # 400 again (never acknowledged), 1000 new: 2 x 300 of each instrument finished.
            wait(lambda: finished_rows(out) >= 2800, 30, "the recorder to catch up")
            rc, log, counters = stop(proc)
        finally:
            if proc.poll() is None:
                proc.kill()
    assert rc == 0, log
    assert stream_count == len(published) == 3000
    assert by_instrument(read(out)) == by_instrument(published)  # each quote once, in order
    # Taken: what the second run left in open files and the new; whatever it
    # stored but had not acknowledged when killed came again as duplicates.
    assert (counters["received"], counters["recorded"], counters["lost"], counters["refused"]) == (
        1400,
        1400,
        0,
        0,
    ), log


def test_any_instrument_name_is_one_partition_that_reads_back(tmp_path):
    # Percent-encoded into one path segment; "123" stays a string, not an int partition.
    names = ["A/B", "x y", "100%", "..", "ÄÖ", "=", "123", "__HIVE_DEFAULT_PARTITION__"]
    market, closed = Market(9), []
    w = DatasetWriter(str(tmp_path), roll_rows=4, on_closed=closed.append)
    sent = [message_to_dict(market.quote(names[i % len(names)])) for i in range(80)]
    for q in sent:
        w.add(dict(q))
    w.close()
    assert w.received == w.recorded == 80 and len(closed) == w.files == 24 and w.pending == 0
    assert {p.relative_to(tmp_path).parts[1] for p in tmp_path.rglob("*.parquet")} == {
        "symbol=A%2FB",
        "symbol=x%20y",
        "symbol=100%25",
        "symbol=..",
        "symbol=%C3%84%C3%96",
        "symbol=%3D",
        "symbol=123",
        "symbol=__HIVE_DEFAULT_PARTITION__",
    }
    flat = tmp_path.parent / "flat"  # the same files side by side, as a user may gather them
    flat.mkdir()
    for p in tmp_path.rglob("*.parquet"):
        shutil.copy(p, flat / p.name)
    for chosen in (None, ["A/B", "123"], ["ÄÖ"], ["__HIVE_DEFAULT_PARTITION__"]):
        want = [q for q in sent if chosen is None or q["instrument"] in chosen]
        got = read(tmp_path, chosen)
        assert [{k: q[k] for k in FIELDS} for q in got] == want, chosen
        assert list(iter_quotes(tmp_path, chosen)) == got
        assert (
            read(flat, chosen, start=got[0]["received_ns"])
            == list(iter_quotes(flat, chosen))
            == got
        )
    table = read(tmp_path, table=True)
    assert table.schema.equals(SCHEMA) and table.num_rows == 80


def test_quotes_that_cannot_be_written_are_counted_lost_and_reported_never_raised(tmp_path, caplog):
    market, failed = Market(4), []
    w = DatasetWriter(
        str(tmp_path), roll_rows=10, row_group=5, on_failed=lambda i, n: failed.append((i, n))
    )
    for _ in range(7):
        w.add(
            message_to_dict(market.quote("ABC"))
        )  # one row group handed over, two quotes buffered
    partition = next(tmp_path.glob("date=*/symbol=ABC"))
    wait(lambda: any(partition.glob(".part-*.tmp")), 10, "the file's first row group")
    shutil.rmtree(partition)  # the file being written goes with its directory
    w.close()
    (partition.parent / "symbol=XYZ").write_text("")  # a file where a directory must go
    w.add(message_to_dict(market.quote("XYZ")))
    w.add(message_to_dict(market.quote("ABC")))  # the next file of ABC: its directory made again
    w.close()
    assert failed == [("ABC", 7), ("XYZ", 1)]
    assert (w.received, w.recorded, w.lost, w.pending, w.files) == (9, 1, 8, 0, 1)
    assert [q["instrument"] for q in read(tmp_path)] == ["ABC"]
    assert "could not write" in caplog.text


def test_writer_stamps_in_strict_order_rolls_by_age_and_leaves_no_temporary(tmp_path, monkeypatch):
    from types import SimpleNamespace

    import quotra.record.writer as writer_module

    market = Market(6)
    w = DatasetWriter(str(tmp_path), roll_seconds=0.05, row_group=2)
    # Every quote within one tick of the clock.
    monkeypatch.setattr(
        writer_module,
        "time",
        SimpleNamespace(time_ns=lambda: 1_800_000_000 * 10**9, monotonic=time.monotonic),
    )
    for _ in range(3):
        w.add(message_to_dict(market.quote("ABC")))
    time.sleep(0.06)
    w.tick()
    w.collect(block=True)
    assert w.files == 1  # finished for its age alone
    # A value that does not fit its column, after a row group went to disk: the file is lost, its temporary gone.
    for last_price in (1.0, 2.0):
        w.add(dict(message_to_dict(market.quote("XYZ")), last_price=last_price))
    wait(lambda: any(tmp_path.rglob("*.tmp")), 10, "the first row group on disk")
    for last_price in (3.0, "x"):
        w.add(dict(message_to_dict(market.quote("XYZ")), last_price=last_price))
    w.close()
    assert (w.recorded, w.lost) == (3, 4) and not list(tmp_path.rglob("*.tmp"))
    stamps = [q["received_ns"] for q in read(tmp_path)]
    assert len(stamps) == 3 and stamps == sorted(set(stamps))


def test_stream_acknowledges_only_what_finished_files_hold(tmp_path):
    """The run loop's steps, with stand-in messages: a quote on another instrument's subject is refused; a
    finished file acknowledges up to the message before the oldest file still open; after a loss, nothing."""
    from types import SimpleNamespace

    from quotra.record.sources import NatsSource

    market = Market(7)
    w = DatasetWriter(str(tmp_path), roll_rows=2)
    src = NatsSource(w, "nats://127.0.0.1:1", ["ABC", "XYZ"])

    def take(seq, instrument, subject=None):
        src._before = src._newest
        src._take(
            SimpleNamespace(
                metadata=SimpleNamespace(sequence=SimpleNamespace(stream=seq)),
                subject=f"{src.subject_prefix}.{subject or instrument}",
                data=orjson.dumps(message_to_dict(market.quote(instrument))),
            )
        )
        w.collect(block=True)
        return None if src._to_ack is None else src._to_ack.metadata.sequence.stream

    assert [take(1, "ABC", subject="XYZ"), take(2, "XYZ"), take(3, "ABC"), take(4, "ABC")] == [
        None,
        None,
        None,
        1,
    ]
    assert src.counters.refused == 1
    src._lost("XYZ", 1)
    assert take(5, "XYZ") == 1  # XYZ's file finished, but after a loss
    w.close()


async def _js(url, call):
    import nats

    nc = await nats.connect(url)
    try:
        return await call(nc.jetstream())
    finally:
        await nc.close()


def _received(port):
    m = re.search(r'^quotra_record_received_total{client="record"} (\d+)', scrape(port), re.M)
    return int(m.group(1)) if m else 0


async def _steal_one(url, more):
    """Takes one delivery of the recorder's consumer on a connection of its
    own and drops it: to the recorder, a delivery lost in flight."""
    import nats

    nc = await nats.connect(url)
    try:
        sub = await nc.jetstream().pull_subscribe_bind(durable="quotra-record", stream="QUOTES")
        for batch in more:
            taking = asyncio.ensure_future(sub.fetch(1, timeout=2))
            await asyncio.sleep(0.1)  # its request waits beside the recorder's
            await _publish(url, batch)
            try:
                return (await taking)[0].metadata.sequence.stream
            except nats.errors.TimeoutError:
                continue  # the recorder's request took the batch
        pytest.fail("no delivery taken from the recorder")
    finally:
        await nc.close()


# fault -> (exit status, counters expected, a line the log holds)
NATS_FAULTS = {
    "a delivery lost in flight": (0, dict(fetched_again=1, missing=0), "never arrived"),
    "the stream's retention dropped quotes": (
        1,
        dict(missing=200, received=100),
        "no longer holds sequences 101 to 300",
    ),
    "the consumer deleted": (0, dict(remade=1, missing=0), "making it again"),
    "the stream deleted": (1, dict(lost=0), "stopping"),
    "SIGTERM with NATS gone": (0, dict(received=100, recorded=100), "the last acknowledgement"),
    "SIGINT with no server": (0, dict(received=0), "retrying until it answers"),
    "a server list": (0, dict(missing=0), "recording ABC,XYZ"),
}


@pytest.mark.parametrize("fault", NATS_FAULTS)
def test_from_the_stream_every_quote_is_recorded_or_counted(tmp_path, fault):
    rc_wanted, wanted, line = NATS_FAULTS[fault]
    out, market = tmp_path / "rec", Market(11)
    published = [message_to_dict(market.quote(("ABC", "XYZ")[i % 2])) for i in range(600)]
    with NatsServer() as srv:
        url, sig = srv.url, signal.SIGTERM
        limits = dict(max_msgs_per_subject=50) if "retention" in fault else {}
        asyncio.run(_publish(url, published[:100], create=True, **limits))
        if fault == "SIGINT with no server":
            url, sig = f"nats://user:secret@127.0.0.1:{free_port()}", signal.SIGINT
        elif fault == "a server list":
            url = f"127.0.0.1:{free_port()},{url}"  # the first one down
        port = free_port()
        extra = ("--metrics-port", str(port))
        proc = recorder(out, "--nats", url, roll_rows=60, row_group=20, extra=extra)
        try:
            if fault == "SIGINT with no server":
                # Its counters are served once its signal handlers are in place.
                wait(
                    lambda: "quotra_record_received_total" in scrape(port),
                    20,
                    "the recorder to start",
                )
                time.sleep(0.5)
            else:
                wait(lambda: _received(port) == 100, 20, "the recorder to take the quotes")
            if fault == "the stream's retention dropped quotes":
                stop(proc)
                asyncio.run(
                    _publish(srv.url, published[100:400])
                )  # 101 to 300 dropped, 50 a subject kept
                proc = recorder(out, "--nats", url, roll_rows=60, row_group=20, extra=extra)
                wait(lambda: _received(port) == 100, 20, "the recorder to take the quotes kept")
            elif fault == "a delivery lost in flight":
                asyncio.run(
                    _steal_one(srv.url, [published[i : i + 20] for i in range(100, 600, 20)])
                )
            elif fault in ("the consumer deleted", "the stream deleted"):
                deleting = "delete_consumer" if fault == "the consumer deleted" else "delete_stream"
                asyncio.run(
                    _js(
                        srv.url,
                        lambda js: getattr(js, deleting)(
                            "QUOTES", *(["quotra-record"] if deleting == "delete_consumer" else [])
                        ),
                    )
                )
                if fault == "the consumer deleted":
                    asyncio.run(_publish(srv.url, published[100:200]))
            elif fault == "SIGTERM with NATS gone":
                srv.kill()
            if fault in ("a delivery lost in flight", "the consumer deleted"):
                stream = asyncio.run(stored_quotes(srv.url))
                wait(lambda: _received(port) == len(stream), 20, "the recorder to take the rest")
            if fault == "the stream deleted":
                proc.wait(limit(20))
            began = time.monotonic()
            rc, log, counters = stop(proc, sig)
            took = time.monotonic() - began
        finally:
            if proc.poll() is None:
                proc.kill()
    assert rc == rc_wanted and counters is not None, log
    assert {k: counters[k] for k in wanted} == wanted, log
    assert line in log and "Traceback" not in log and "secret" not in log, log
    if fault == "SIGINT with no server":
        assert took < limit(2) and log.count("WARNING") == 1, log
    if fault in ("a delivery lost in flight", "the consumer deleted", "a server list"):
        got = read(out)
        assert by_instrument(got) == by_instrument(
            stream if fault != "a server list" else published[:100]
        ), log


def test_a_node_killed_under_the_recorder_loses_no_delivery_in_flight(tmp_path):
    """The recorder's node of a 3-node cluster frozen (SIGSTOP: the consumer's
    leader on another node goes on delivering to it), killed and started
    again while quotes flow, until deliveries die with it (at most 4 times):
    the recording then equals the stream."""
    import threading

    import nats
    from nats.js.api import StreamConfig

    from nats_server import NatsCluster, retrying

    out, market, done = tmp_path / "rec", Market(12), threading.Event()
    published = [message_to_dict(market.quote(("ABC", "XYZ")[i % 2])) for i in range(120_000)]

    async def publish(url):
        nc = await nats.connect(
            servers=url.split(","), connect_timeout=2, max_reconnect_attempts=-1
        )
        try:
            js = nc.jetstream()
            await retrying(
                js.add_stream, StreamConfig(name="QUOTES", subjects=["quotes.>"], num_replicas=3)
            )
            # Unacknowledged, fast: many deliveries in flight when the node dies (the
            # comparison is with what the stream holds).
            for i in range(0, len(published), 20):
                if done.is_set():
                    break
                for q in published[i : i + 20]:
                    await nc.publish(f"quotes.{q['instrument']}", orjson.dumps(q))
                await asyncio.sleep(0.01)
        finally:
            await nc.close()

    with NatsCluster() as cluster:
        victim, others = cluster.nodes[0], cluster.nodes[1:]
        publisher = threading.Thread(
            target=asyncio.run, args=(publish(",".join(n.url for n in others)),)
        )
        publisher.start()
        port = free_port()
        proc = recorder(
            out,
            "--nats",
            victim.url,
            roll_rows=2000,
            row_group=500,
            extra=("--metrics-port", str(port)),
        )
        try:
            for _ in range(4):
                seen = _received(port)
                wait(lambda: _received(port) > seen + 500, 30, "quotes recorded")
                victim.proc.send_signal(signal.SIGSTOP)
                time.sleep(0.3)
                victim.kill()
                victim.start()
                wait(lambda: _received(port) > seen + 1000, 30, "quotes recorded after the restart")
                if re.search(
                    r'^quotra_record_fetched_again_total{client="record"} [1-9]', scrape(port), re.M
                ):
                    break
            done.set()
            publisher.join(limit(30))
            stream = asyncio.run(stored_quotes(cluster.url))
            wait(lambda: _received(port) >= len(stream), 30, "the recorder to catch up")
            rc, log, counters = stop(proc)
        finally:
            done.set()
            if proc.poll() is None:
                proc.kill()
    got = read(out)
    assert rc == 0 and counters["missing"] == 0 and "Traceback" not in log, log
    assert by_instrument(got) == by_instrument(stream), log


def test_a_file_is_on_disk_before_it_is_renamed_and_the_rename_after(tmp_path, monkeypatch):
    import quotra.record.writer as writer_module

    calls = []
    real_fsync, real_replace = os.fsync, os.replace

    def fsync(fd):
        calls.append(("fsync", os.readlink(f"/proc/self/fd/{fd}")))
        real_fsync(fd)

    def replace(src, dst):
        calls.append(("replace", str(src)))
        real_replace(src, dst)

    monkeypatch.setattr(writer_module.os, "fsync", fsync)
    monkeypatch.setattr(writer_module.os, "replace", replace)
    w = DatasetWriter(str(tmp_path))
    w.add(message_to_dict(Market(1).quote("ABC")))
    w.close()
    monkeypatch.undo()
    ((tmp, directory),) = {(c[1], os.path.dirname(c[1])) for c in calls if c[0] == "replace"}
    assert calls == [("fsync", tmp), ("replace", tmp), ("fsync", directory)], calls


def test_an_instrument_whose_directory_name_cannot_be_made_is_refused_at_start(tmp_path, capsys):
    from quotra.record.cli import main

    name = "É" * 100  # 600 bytes once percent-encoded
    assert (
        main(
            ["--instruments", f"ABC,{name}", "--out", str(tmp_path), "--nats", "nats://127.0.0.1:1"]
        )
        == 2
    )
    assert "cannot be recorded: its directory name would be 607 bytes" in capsys.readouterr().err
    assert not list(tmp_path.iterdir())
