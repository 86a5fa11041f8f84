"""The NATS bridge against a real nats-server (JetStream on, started here on a
free port of 127.0.0.1) and the local market-data service: the bridge and a
subscriber each run in a process of their own, as they would in production."""

import asyncio
import json
import re
import signal
import subprocess
import sys
import time
import urllib.request
from decimal import Decimal
from pathlib import Path

import nats
import pytest

from harness import limit
from nats_server import NatsServer, free_port, stored_quotes
from quotra.bridge import Bridge, check_instrument, quotes
from quotra.pricetape_proto import FIELDS
from quotra.service import ServiceThread

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
COUNTERS = re.compile(
    r"bridge counters: received (\d+), published (\d+), dropped (\d+), refused (\d+), "
    r"buffered (\d+), NATS reconnections (\d+), in flight (\d+), resent (\d+), "
    r"rejected (\d+), duplicates (\d+)"
)


def start_bridge(svc, nats_url, *extra):
    cmd = [
        sys.executable,
        "-m",
        "quotra.bridge",
        "--url",
        svc.url,
        "--ca-file",
        svc.ca_file,
        "--nats",
        nats_url,
        "--instruments",
        "ABC,XYZ",
        *extra,
    ]
    return subprocess.Popen(
        cmd, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
    )


def stop_bridge(proc, sig=signal.SIGINT):
    """``sig``, then the exit status, the log and the counters at exit."""
    proc.send_signal(sig)
    t0 = time.monotonic()
    try:
        out, _ = proc.communicate(timeout=limit(10))
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
        pytest.fail(f"the bridge did not exit within 10 s of {sig!r}:\n{out}")
    took = time.monotonic() - t0
    m = COUNTERS.search(out)
    assert m, out
    names = (
        "received",
        "published",
        "dropped",
        "refused",
        "buffered",
        "reconnections",
        "in_flight",
        "resent",
        "rejected",
        "duplicates",
    )
    return proc.returncode, took, out, dict(zip(names, map(int, m.groups())))


class Subscriber:
    """A plain NATS subscriber in another process (tests/nats_server.py)."""

    def __init__(self, nats_url, subject="quotes.>"):
        self.proc = subprocess.Popen(
            [sys.executable, str(HERE / "nats_server.py"), "subscribe", nats_url, subject],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        assert self.proc.stdout.readline().strip() == "ready"

    def report(self):
        out, _ = self.proc.communicate("report\n", timeout=limit(20))
        return json.loads(out.splitlines()[-1])

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def scrape(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=2) as r:
            return r.read().decode()
    except OSError:
        return ""


def wait(predicate, timeout, what):
    deadline = time.monotonic() + limit(timeout)
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what() if callable(what) else what}")
        time.sleep(0.05)


async def first(n, nats_url, instruments, timeout=10):
    out = []
    async with asyncio.timeout(limit(timeout)):
        async for quote in quotes(nats_url, instruments):
            out.append(quote)
            if len(out) == n:
                return out


def test_every_quote_reaches_a_subscriber_then_a_late_consumer_gets_the_last_of_each_first():
    count = 3000
    with NatsServer() as nats_srv, ServiceThread(count=count, rate=None) as svc:
        sub = Subscriber(nats_srv.url)
        port = free_port()
        bridge = start_bridge(
            svc, nats_srv.url, "--metrics-port", str(port), "--metrics-addr", "127.0.0.1"
        )
        try:
            svc.wait_quotes_sent(count, timeout=limit(30))
            # The bridge's counters and its client's, through quotra.metrics.
            wanted = {
                f'quotra_bridge_published_total{{client="bridge"}} {count}.0',
                f'quotra_quotes_total{{client="bridge"}} {count}.0',
                'quotra_bridge_dropped_total{client="bridge"} 0.0',
                'quotra_connections_opened_total{client="bridge"} 1.0',
            }
            wait(
                lambda: wanted <= set(scrape(port).splitlines()),
                10,
                f"the metrics to show {wanted}",
            )
            rc, took, log, counters = stop_bridge(bridge)
            # SIGINT: NATS flushed, the upstream closed the client's own way, exit 0.
            assert rc == 0, log
            assert took < limit(5), log
            assert "WebSocket closure initiated by user interrupt." in log
            assert f"upstream client: quotes {count}, quote errors 0, connections opened 1" in log
            assert svc.quotes_sent == count
            assert counters["published"] == count and counters["dropped"] == 0, counters
            got = sub.report()
        finally:
            sub.kill()
            if bridge.poll() is None:
                bridge.kill()
        assert got["count"] == count and got["bad"] == 0, {k: got[k] for k in ("count", "bad")}
        last = got["last"]
        assert sorted(last) == ["quotes.ABC", "quotes.XYZ"]
        for subject, quote in last.items():
            assert list(quote) == list(FIELDS)  # exactly the client's quote dict, in its order
            assert subject == "quotes." + quote["instrument"]

        # A consumer that starts late: the last quote of each instrument, first.
        late = asyncio.run(first(2, nats_srv.url, ["XYZ", "ABC"]))
        assert sorted(late, key=lambda q: q["instrument"]) == [
            last["quotes.ABC"],
            last["quotes.XYZ"],
        ]
        late_one = asyncio.run(first(1, nats_srv.url, ["XYZ"]))
        assert late_one == [last["quotes.XYZ"]]


@pytest.mark.parametrize("storage", ["file", "memory"])
def test_nats_away_at_start_and_mid_stream_the_upstream_lives_on(storage):
    # A memory stream does not survive the restart: the bridge makes it again.
    nats_srv = NatsServer(free_port())
    with ServiceThread(rate=400) as svc:
        # NATS is not there yet: the bridge streams from upstream and retries.
        bridge = start_bridge(svc, nats_srv.url, "--buffer", "100", "--storage", storage)
        try:
            conn = svc.wait_subscribed(["ABC", "XYZ"], timeout=limit(10))
            time.sleep(0.5)
            nats_srv.start()
            (latest,) = asyncio.run(first(1, nats_srv.url, ["ABC"]))
            # Gone mid-stream for a while, back on the same port with the same store.
            nats_srv.stop()
            sent = svc.quotes_sent
            wait(lambda: svc.quotes_sent > sent + 600, 10, "the service to send 600 more quotes")
            nats_srv.start()
            # Publishing resumes: the stream's latest moves on after the restart.
            fresh = asyncio.run(first(3, nats_srv.url, ["ABC"]))
            assert fresh[-1]["exchange_ts_ns"] > latest["exchange_ts_ns"]
            # The upstream connection was never dropped.
            assert [c.id for c in svc.connections] == [conn.id] and conn.is_open
            assert bridge.poll() is None
            rc, took, log, counters = stop_bridge(bridge, signal.SIGTERM)
        finally:
            if bridge.poll() is None:
                bridge.kill()
            nats_srv.close()
    print(log)  # shown by pytest on failure
    assert rc == 0, log
    assert "not reachable" in log and "NATS connection to" in log
    assert "buffer of 100 quotes full, dropped the oldest" in log
    assert counters["dropped"] > 0 and counters["reconnections"] >= 1, counters
    assert counters["received"] == (
        counters["published"]
        + counters["dropped"]
        + counters["buffered"]
        + counters["in_flight"]
        + counters["rejected"]
    )
    assert log.count("Socket opened.") == 1


@pytest.mark.parametrize("name", ["", "A.B", "A*", "FX>", "A B", "A\tB", "NL\n"])
def test_a_name_that_cannot_be_a_subject_token_is_refused(name):
    with pytest.raises(ValueError, match="cannot be a NATS subject token"):
        check_instrument(name)

    async def consume():
        async for _ in quotes("nats://127.0.0.1:1", ["ABC", name]):
            pass

    with pytest.raises(ValueError, match="cannot be a NATS subject token"):
        asyncio.run(consume())  # before anything connects


def test_the_command_line_refuses_a_bad_instrument():
    rc = subprocess.run(
        [sys.executable, "-m", "quotra.bridge", "--instruments", "ABC,A.B"],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=30,
    )
    assert rc.returncode == 2 and "instrument 'A.B' cannot be a NATS subject token" in rc.stderr, (
        rc.stderr
    )


def test_a_quote_whose_instrument_cannot_be_a_token_is_counted_not_published(loop, caplog):
    bridge = Bridge("nats://127.0.0.1:1", loop=loop)
    good = dict.fromkeys(FIELDS, 0) | {"instrument": "ABC", "exchange_ts_ns": 17}
    entries = bridge._encode(
        [
            good | {"instrument": "A.B"},
            good,
            good | {"instrument": None},
            good | {"exchange_ts_ns": 0},
        ]
    )
    assert len(entries) == 2 and bridge.refused == 2
    assert entries[0][0] == b"HPUB quotes.ABC "
    # The identity of a quote is a digest of its content but for its send time;
    # a quote without a time has none.
    assert re.search(rb"\r\nNats-Msg-Id: [0-9a-f]{32}\r\n\r\n", entries[0][1])
    assert b"Nats-Msg-Id" not in entries[1][1]
    twin, other = bridge._encode([good | {"sent_at_ns": 5}, good | {"last_price": 1.5}])
    ids = [e[1].split(b"\r\n")[2] for e in (entries[0], twin, other)]
    assert ids[0] == ids[1] != ids[2]
    assert "quotes of 'A.B' are not published" in caplog.text


def test_a_full_buffer_drops_its_oldest_tenth_and_keeps_the_newest(loop):
    bridge = Bridge("nats://127.0.0.1:1", buffer=10, loop=loop)  # never started: NATS away
    sent = [{"instrument": "ABC", "exchange_ts_ns": i} for i in range(11)]
    for quote in sent:
        loop.run_until_complete(bridge.on_quote(quote))
    assert bridge.dropped == 2 and bridge._pending == sent[2:]
    assert bridge.received == 11 and bridge.buffered == 9


# ---------------------------------------------------------------------------
# The bridge's own NATS connection
# ---------------------------------------------------------------------------

SERVER_BYTES = (
    b'INFO {"server_id":"x","headers":true}\r\n+OK\r\nPING\r\n'
    b"MSG _INBOX.a.1 1 27\r\n"
    b'{"stream":"QUOTES","seq":1}\r\n'
    b"HMSG _INBOX.a.2 1 16 16\r\nNATS/1.0 503\r\n\r\n\r\n"
    b"MSG _INBOX.a.3 1 0\r\n\r\nPONG\r\n"
)


@pytest.mark.parametrize("chunk", [1, 2, 7, 64, len(SERVER_BYTES)])
def test_the_link_reads_the_protocol_however_the_bytes_are_cut(loop, chunk):
    from quotra.bridge.wire import NatsLink

    class Transport:
        written = b""

        def write(self, data):
            self.written += data

    async def feed():
        got = []
        link = NatsLink(lambda subject, headers, payload: got.append((subject, headers, payload)))
        link.connection_made(Transport())
        pong = loop.create_future()
        link._pongs.append(pong)
        for i in range(0, len(SERVER_BYTES), chunk):
            link.data_received(SERVER_BYTES[i : i + chunk])
        return link, got, pong

    link, got, pong = loop.run_until_complete(feed())
    assert got == [
        (b"_INBOX.a.1", None, b'{"stream":"QUOTES","seq":1}'),
        (b"_INBOX.a.2", b"NATS/1.0 503\r\n\r\n", b""),
        (b"_INBOX.a.3", None, b""),
    ]
    assert link.info["server_id"] == "x" and link.transport.written == b"PONG\r\n" and pong.done()
    assert link.is_open and not link._buf


@pytest.mark.parametrize(
    "line",
    [
        b"MSG a 1 -5\r\n",
        b"HMSG a 1 9 4\r\nabcd\r\n",
        b"MSG a 1 x\r\n",
        b"MSG 5\r\n",
        b"WHAT\r\n",
        b"INFO {\r\n",
        b"-ERR" + b"x" * 70000,
        b"MSG a 1 999999999999\r\n",
        b"HMSG a 5 10\r\n12345abcde\r\n",
        b"MSG a 1 1_0\r\n0123456789\r\n",
        b"MSG a 1 +5\r\nabcde\r\n",
        b"MSG a 1 b c 5\r\nabcde\r\n",
        b"MSG a 1 5\r\nabcdefg\r\n",
    ],
)
def test_the_link_gives_up_on_a_server_it_cannot_read(loop, line):
    from quotra.bridge.wire import NatsLink

    class Transport:
        def abort(self):
            pass

    async def feed():
        link = NatsLink(lambda *msg: pytest.fail("a message from unreadable bytes"))
        link.connection_made(Transport())
        link.data_received(line)
        return link

    link = loop.run_until_complete(feed())
    assert not link.is_open and link.error


def test_the_link_against_a_server_publishes_with_an_answer_and_reports_a_refusal(loop):
    from quotra.bridge.wire import LinkError, NatsLink

    async def run(url):
        got = asyncio.Queue()
        link = await NatsLink.open(url, lambda *msg: got.put_nowait(msg))
        link.write(b"SUB in.* 1\r\nHPUB echo in.7 18 20\r\nNATS/1.0\r\nA: b\r\n\r\nhi\r\n")
        # Nobody listens on "echo": the server answers for it, on the reply subject.
        subject, status, _ = await asyncio.wait_for(got.get(), limit(5))
        assert subject == b"in.7" and status.startswith(b"NATS/1.0 503")
        link.write(b"SUB echo 2\r\nPUB echo in.8 2\r\nho\r\n")
        assert await asyncio.wait_for(got.get(), limit(5)) == (b"echo", None, b"ho")
        link.write(b"BOGUS\r\n")  # the server says why and hangs up
        assert await asyncio.wait_for(link.closed, limit(5)) and not link.is_open
        with pytest.raises(LinkError):
            link.write(b"PING\r\n")

    with NatsServer() as srv:
        loop.run_until_complete(run(srv.url))
        with pytest.raises(OSError):
            loop.run_until_complete(NatsLink.open(f"nats://127.0.0.1:{free_port()}", print))


# ---------------------------------------------------------------------------
# In one process: the writer's end, the operator's stream, a consumer's outage
# ---------------------------------------------------------------------------


def quote(i, instrument="ABC"):
    return dict.fromkeys(FIELDS, 0) | {"instrument": instrument, "exchange_ts_ns": i}


async def until(predicate, what, timeout=10):
    async with asyncio.timeout(limit(timeout)):
        while not predicate():
            await asyncio.sleep(0.02)


def test_quotes_waiting_when_the_writer_is_cancelled_are_written_and_counted_in_flight(
    loop, monkeypatch
):
    # The writer's own periodic wake-up put out of reach: a quote into an
    # empty buffer must wake it, or it is never published.
    monkeypatch.setattr("quotra.bridge.publisher.ACK_TIMEOUT", 3600.0)
    with NatsServer() as srv:
        bridge = Bridge(srv.url, loop=loop)
        task = bridge.start()
        loop.run_until_complete(until(lambda: bridge.connected, "connected"))
        sent = [quote(i) for i in range(1, 52)]
        with pytest.raises(StopIteration):
            bridge.on_quote(sent[0]).send(None)
        loop.run_until_complete(until(lambda: bridge.published == 1, "the first quote published"))
        for q in sent[1:]:  # handed over with no loop turn between them and the cancellation
            with pytest.raises(StopIteration):
                bridge.on_quote(q).send(None)
        task.cancel()
        loop.run_until_complete(asyncio.gather(task, return_exceptions=True))
        # Written, and in flight until (if the loop runs on) their acknowledgement is read.
        assert (bridge.buffered, bridge.in_flight + bridge.published, bridge.received) == (
            0,
            51,
            51,
        )
        stored = []

        async def read():
            while len(stored) < len(sent):
                stored[:] = await stored_quotes(srv.url)

        loop.run_until_complete(asyncio.wait_for(read(), limit(10)))
        bridge._link.close()
    assert stored == sent


def test_the_operators_stream_is_left_as_it_is_and_one_that_cannot_take_the_quotes_is_refused(
    loop, caplog
):
    from nats.js.api import StreamConfig

    from quotra.bridge.stream import StreamError

    async def stream_config(url, create=None):
        nc = await nats.connect(url)
        try:
            if create:
                await nc.jetstream().add_stream(create)
            return (await nc.jetstream().stream_info("QUOTES")).config
        finally:
            await nc.close()

    with NatsServer() as srv:
        mine = loop.run_until_complete(
            stream_config(
                srv.url,
                StreamConfig(
                    name="QUOTES",
                    subjects=["other", "quotes.*"],
                    max_msgs_per_subject=5,
                    max_age=60,
                    duplicate_window=7,
                    allow_direct=True,
                ),
            )
        )
        for run in range(2):  # the bridge, then the bridge restarted
            bridge = Bridge(srv.url, loop=loop)
            bridge.start()
            for i in range(3):
                loop.run_until_complete(bridge.on_quote(quote(10 * run + i + 1)))
            assert loop.run_until_complete(bridge.flush(limit(10))) and bridge.published == 3
            loop.run_until_complete(bridge.close())
        assert loop.run_until_complete(stream_config(srv.url)) == mine
        # Subjects that would not capture the quotes: the bridge stops, saying why.
        bridge = Bridge(srv.url, subject_prefix="elsewhere", loop=loop)
        with pytest.raises(StreamError, match=r"captures other, quotes\.\*, not elsewhere\.>"):
            loop.run_until_complete(asyncio.wait_for(bridge.start(), limit(10)))
        with ServiceThread(rate=100) as svc:  # the command line: exit 2, the upstream closed
            proc = start_bridge(svc, srv.url, "--subject-prefix", "elsewhere")
            out, _ = proc.communicate(timeout=limit(20))
        assert (
            proc.returncode == 2
            and "quotra-bridge: stream QUOTES captures other, quotes.*, not elsewhere.>" in out
        )
        assert loop.run_until_complete(stream_config(srv.url)) == mine


def test_a_consumer_resumes_after_a_nats_restart_and_reports_what_retention_removed(loop, caplog):
    got, evicted, reading = [], [], asyncio.Event()
    reading.set()

    async def consume(url):
        async for q in quotes(url, on_evicted=evicted.append):
            got.append((q["exchange_ts_ns"], time.monotonic()))
            await reading.wait()

    async def publish(bridge, numbers):
        for i in numbers:
            await bridge.on_quote(quote(i))
        assert await bridge.flush(limit(10))
        return time.monotonic()

    with NatsServer() as srv:
        bridge = Bridge(srv.url, loop=loop, max_per_subject=150)
        bridge.start()
        loop.run_until_complete(publish(bridge, [1]))
        reader = loop.create_task(consume(srv.url))
        try:
            loop.run_until_complete(until(lambda: got, "the latest quote"))
            loop.run_until_complete(publish(bridge, range(2, 101)))
            loop.run_until_complete(until(lambda: len(got) == 100, "the first hundred"))
            srv.stop()
            srv.start()
            stored_at = loop.run_until_complete(publish(bridge, range(101, 201)))
            loop.run_until_complete(until(lambda: len(got) == 200, "the second hundred"))
            # Back within seconds of the quotes being there again, not after missed heartbeats.
            assert got[100][1] - stored_at < limit(3)
            # A reader that stops while the stream keeps 150 per instrument: it hears of the rest.
            reading.clear()
            loop.run_until_complete(publish(bridge, range(201, 501)))
            reading.set()
            loop.run_until_complete(until(lambda: got[-1][0] == 500, "the last quote"))
        finally:
            reader.cancel()
            loop.run_until_complete(asyncio.gather(reader, return_exceptions=True))
            loop.run_until_complete(bridge.close())
    numbers = [n for n, _ in got]
    assert numbers[:200] == list(range(1, 201)) and numbers == sorted(set(numbers))
    assert sum(evicted) == 500 - len(numbers) > 0
    # Said at most once per few seconds, each line with the count since the last.
    said = [
        int(n)
        for n in re.findall(r"(\d+) quotes were removed by the stream's retention", caplog.text)
    ]
    assert sum(said) == sum(evicted) and 0 < len(said) <= len(evicted)
    assert (
        "Traceback" not in caplog.text and caplog.text.count("NATS consumer: connection lost") == 1
    )


def test_a_connection_that_closes_under_the_writer_is_followed_by_another_after_a_pause(loop):
    from quotra.bridge.wire import NatsLink

    bridge = Bridge("nats://127.0.0.1:1", loop=loop)
    made = []

    async def connect(url):
        link = NatsLink(bridge._on_msg)
        link.close()  # gone before the writer's first command
        made.append(loop.time())
        return link

    bridge._connect = connect
    loop.run_until_complete(bridge.on_quote(quote(1)))
    task = bridge.start()
    loop.run_until_complete(until(lambda: len(made) >= 4, "four connections"))
    task.cancel()
    loop.run_until_complete(asyncio.gather(task, return_exceptions=True))
    # The writer lived on, kept the quote, and backed off: 0.1 s, then 0.2 s, ...
    assert bridge.buffered == 1 and made[3] - made[2] > made[1] - made[0] >= 0.09


ANSWERS = [  # headers, payload -> published, duplicates, rejected, in flight, the connection failed
    (None, b'{"stream":"error","seq":1}', (1, 0, 0, 0, False)),
    (None, b'{"stream":"duplicate","seq":1}', (1, 0, 0, 0, False)),
    (None, b'{"stream":"Q","seq":1,"duplicate":true}', (1, 1, 0, 0, False)),
    (
        None,
        b'{"error":{"code":503,"err_code":10077,"description":"maximum messages exceeded"}}',
        (0, 0, 1, 0, False),
    ),
    (
        None,
        b'{"error":{"code":400,"err_code":10158,"description":"duplicate message id is in process"}}',
        (0, 0, 0, 1, False),
    ),
    (None, b"", (0, 0, 0, 1, True)),
    (None, b"not json", (0, 0, 0, 1, True)),
    (None, b'[{"stream":"Q","seq":1}]', (0, 0, 0, 1, True)),
    (None, b'{"seq":1}', (0, 0, 0, 1, True)),
    (b"NATS/1.0 408 Request Timeout\r\n\r\n", b"", (0, 0, 0, 1, True)),
    (b"NATS/1.0 409\r\n\r\n", b"", (0, 0, 0, 1, True)),
    (b"NATS/1.0 503\r\n\r\n", b"", (0, 0, 0, 1, True)),
]


@pytest.mark.parametrize("headers, payload, outcome", ANSWERS)
def test_an_answer_counts_as_published_only_when_it_is_an_acknowledgement(
    loop, headers, payload, outcome
):
    bridge = Bridge("nats://127.0.0.1:1", loop=loop)
    bridge._inflight[7] = (b"HPUB quotes.ABC ", b"5 5\r\nNATS/1.0\r\n\r\n{}\r\n")
    bridge._on_msg(b"_INBOX.x.7", headers, payload)
    assert (
        bridge.published,
        bridge.duplicates,
        sum(bridge.rejected.values()),
        bridge.in_flight,
        bridge._failure is not None,
    ) == outcome


class SilentAfterPong:
    """A proxy to a NATS server that, on the bridge's publishing connection,
    passes the server's first PONG and then nothing more."""

    def __init__(self, target: int):
        self.target = target
        self.server = None

    async def start(self):
        self.server = await asyncio.start_server(self._handle, "127.0.0.1", 0)
        return f"nats://127.0.0.1:{self.server.sockets[0].getsockname()[1]}"

    async def _handle(self, reader, writer):
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.target)
        mine = asyncio.Event()

        async def up():
            while data := await reader.read(65536):
                if b'"name": "quotra-bridge"' in data:
                    mine.set()
                up_writer.write(data)

        async def down():
            seen = b""
            while data := await up_reader.read(65536):
                seen += data
                if mine.is_set() and b"PONG" in seen:
                    writer.write(data[: data.find(b"PONG") + 6] if b"PONG" in data else b"")
                    await asyncio.Event().wait()  # silent from now on
                writer.write(data)

        try:
            await asyncio.gather(up(), down())
        except (OSError, asyncio.CancelledError):
            pass
        finally:
            writer.close()
            up_writer.close()


def test_a_server_silent_after_its_first_pong_is_left_for_the_next_within_the_bound(loop):
    with NatsServer() as srv:
        silent = SilentAfterPong(srv.port)
        url = loop.run_until_complete(silent.start())
        bridge = Bridge(f"{url},{srv.url}", loop=loop)
        bridge.start()
        for i in range(1, 11):
            loop.run_until_complete(bridge.on_quote(quote(i)))
        try:
            assert loop.run_until_complete(bridge.flush(limit(8))), bridge.snapshot()
            assert (
                bridge.published == 10
                and bridge.reconnections == 0
                and bridge.connect_failures == 1
            )
        finally:
            loop.run_until_complete(bridge.close(0))
            silent.server.close()


@pytest.mark.parametrize(
    "handed, stored, refused",
    [
        # orjson cannot encode these: that quote is refused, the others go on.
        ([quote(1), quote(2) | {"last_price": Decimal("1.5")}, quote(3)], [1, 3], 1),
        ([quote(1) | {5: "key"}, quote(2)], [2], 1),
        # Two different quotes of one instrument with one time are two quotes.
        (
            [
                quote(1),
                quote(1) | {"last_price": 2.0},
                quote(1) | {"last_price": 2.0, "sent_at_ns": 9},
            ],
            [1, 1],
            0,
        ),
    ],
)
def test_what_the_bridge_is_handed_is_stored_once_or_counted(loop, handed, stored, refused):
    with NatsServer() as srv:
        bridge = Bridge(srv.url, loop=loop)
        bridge.start()
        for q in handed:
            loop.run_until_complete(bridge.on_quote(q))
        try:
            assert loop.run_until_complete(bridge.flush(limit(10))), bridge.snapshot()
            got = loop.run_until_complete(stored_quotes(srv.url))
        finally:
            loop.run_until_complete(bridge.close(0))
    assert [q["exchange_ts_ns"] for q in got] == stored
    assert (bridge.refused, bridge.published, bridge.received) == (
        refused,
        len(handed) - refused,
        len(handed),
    )


@pytest.mark.parametrize("batched", [True, False])
def test_what_a_lost_connection_left_unacknowledged_is_stored_before_anything_newer(loop, batched):
    with NatsServer() as srv:
        bridge = Bridge(srv.url, loop=loop)
        bridge._fast = batched
        bridge.start()
        loop.run_until_complete(until(lambda: bridge.connected, "connected"))
        link = bridge._link
        link.write = lambda data: None  # written, never arriving: lost with the connection
        for i in range(1, 101):
            loop.run_until_complete(bridge.on_quote(quote(i, ("ABC", "XYZ")[i % 2])))
        loop.run_until_complete(until(lambda: bridge.in_flight > 0, "quotes in flight"))
        for i in range(101, 201):  # newer quotes, waiting behind them
            loop.run_until_complete(bridge.on_quote(quote(i, ("ABC", "XYZ")[i % 2])))
        link.abort()
        try:
            assert loop.run_until_complete(bridge.flush(limit(10))), bridge.snapshot()
            got = loop.run_until_complete(stored_quotes(srv.url))
        finally:
            loop.run_until_complete(bridge.close(0))
    assert [q["exchange_ts_ns"] for q in got] == list(range(1, 201))
    assert bridge.published == 200 and bridge.resent > 0


def test_quotes_sent_again_after_the_duplicate_window_are_not_stored_twice(loop):
    from nats.js.api import StreamConfig

    async def one_second_window(url):
        nc = await nats.connect(url)
        await nc.jetstream().add_stream(
            StreamConfig(
                name="QUOTES",
                subjects=["quotes.>"],
                duplicate_window=1,
                allow_direct=True,
                allow_batched=True,
            )
        )
        await nc.close()

    with NatsServer() as srv:
        loop.run_until_complete(one_second_window(srv.url))
        bridge = Bridge(srv.url, loop=loop)
        bridge.start()
        loop.run_until_complete(until(lambda: bridge.connected, "connected"))
        bridge._link.transport.pause_reading()  # stored, but the answers never read: sent again
        for i in range(1, 51):
            loop.run_until_complete(bridge.on_quote(quote(i, ("ABC", "XYZ")[i % 2])))
        try:
            loop.run_until_complete(until(lambda: bridge.reconnections, "a reconnection"))
            assert loop.run_until_complete(bridge.flush(limit(10))), bridge.snapshot()
            got = loop.run_until_complete(stored_quotes(srv.url))
        finally:
            loop.run_until_complete(bridge.close(0))
    assert [q["exchange_ts_ns"] for q in got] == list(range(1, 51)) and bridge.published == 50


BATCH_ANSWERS = [  # answers to a batch of 3, in order -> published, rejected, in flight, sent again, failed
    ([(None, b'{"stream":"Q","seq":3,"batch":"%s","count":3}')], (3, 0, 0, 0, False)),
    (
        [
            (
                None,
                b'{"type":"err","seq":2,"error":{"code":503,"err_code":10077,"description":"full"}}',
            ),
            (None, b'{"stream":"Q","seq":1,"batch":"%s","count":1}'),
        ],
        (1, 1, 0, 1, False),
    ),
    # Refused for now (another copy being stored, a temporary error): neither
    # counted nor moved behind the quotes after it; it goes first again, with them.
    (
        [
            (
                None,
                b'{"type":"err","seq":2,"error":{"code":400,"err_code":10158,"description":"in process"}}',
            ),
            (None, b'{"stream":"Q","seq":1,"batch":"%s","count":1}'),
        ],
        (1, 0, 0, 2, False),
    ),
    (
        [
            (
                None,
                b'{"type":"err","seq":1,"error":{"code":503,"err_code":10008,"description":"busy"}}',
            ),
            (None, b'{"stream":"Q","seq":0,"batch":"%s","count":0}'),
        ],
        (0, 0, 0, 3, False),
    ),
    ([(b"NATS/1.0 503\r\n\r\n", b"")], (0, 0, 3, 0, "a batch answered: no responders")),
    # Answers that are not this batch's: a gap ends the link, and nothing after it counts.
    (
        [
            (None, b'{"type":"gap","last_seq":1,"seq":2}'),
            (None, b'{"stream":"Q","seq":9,"batch":"%s","count":9}'),
        ],
        (0, 0, 3, 0, "the server missed messages of a batch"),
    ),
    (
        [(None, b'{"stream":"Q","seq":3,"batch":"%s","count":"3"}')],
        (0, 0, 3, 0, "an unreadable answer"),
    ),
    # Only "the stream takes no batches" turns batches off; an abandoned batch is sent again.
    (
        [
            (
                None,
                b'{"error":{"code":400,"err_code":10206,"description":"batch publish invalid pattern"},"seq":0}',
            )
        ],
        (0, 0, 3, 0, "batch refused: 10206"),
    ),
    (
        [
            (
                None,
                b'{"error":{"code":400,"err_code":10205,"description":"batch publish is disabled"},"seq":0}',
            )
        ],
        (0, 0, 3, 0, "batch refused: 10205"),
    ),
]


@pytest.mark.parametrize("answers, outcome", BATCH_ANSWERS)
def test_a_batch_is_published_as_far_as_its_answers_say(loop, answers, outcome):
    class Link:
        def write(self, data):
            pass

        def abort(self):
            pass

    bridge = Bridge("nats://127.0.0.1:1", loop=loop)
    bridge._inbox = b"_INBOX.x."
    bridge._write_batch(Link(), [(b"HPUB quotes.ABC ", b"%d" % i) for i in range(3)])
    (bid,) = bridge._batches
    for headers, payload in answers:
        seq = re.search(rb'"seq":(\d+)', payload)
        n = int(seq.group(1)) if seq and b'"type"' in payload else 1
        bridge._on_msg(
            b"_INBOX.x.%s.3.fail.%d.1.$FI" % (bid, n), headers, payload.replace(b"%s", bid)
        )
    failure = bridge._failure or False
    assert (
        bridge.published,
        sum(bridge.rejected.values()),
        bridge.in_flight,
        len(bridge._retry),
        failure if not failure else failure.startswith(outcome[4]) and outcome[4],
    ) == outcome
    # What goes again is in its order, before anything newer.
    again = [int(body) for _, body in bridge._retry]
    assert again == list(range(3 - len(again), 3)), again
    assert (
        bid.startswith(bridge._batch_tag) and len(bridge._batch_tag) == 16
    )  # unique to the connection
    assert bridge._fast == (b"10205" not in answers[0][1])


def test_an_error_of_the_writer_is_logged_with_its_traceback_and_publishing_goes_on(loop, caplog):
    with NatsServer() as srv:
        bridge = Bridge(srv.url, loop=loop)
        write = bridge._write

        def fails_once(link, entries):
            bridge._write = write
            raise RuntimeError("a fault of the writer")

        bridge._write = fails_once
        bridge.start()
        for i in range(1, 11):
            loop.run_until_complete(bridge.on_quote(quote(i)))
        try:
            assert loop.run_until_complete(bridge.flush(limit(10))), bridge.snapshot()
        finally:
            loop.run_until_complete(bridge.close(0))
    assert bridge.published == 10 and bridge.reconnections == 1
    assert "RuntimeError: a fault of the writer" in caplog.text and "Traceback" in caplog.text


def test_a_message_that_is_not_json_is_skipped_and_counted_by_every_reader(loop, caplog):
    # The last message of quotes.ABC, what a new reader gets first.
    async def run(url):
        nc = await nats.connect(url)
        js = nc.jetstream()
        await js.add_stream(name="QUOTES", subjects=["quotes.>"])
        for subject, data in (
            ("quotes.XYZ", json.dumps(quote(1, "XYZ"))),
            ("quotes.ABC", "[1, 2]"),
            ("quotes.XYZ", json.dumps(quote(2, "XYZ"))),
            ("quotes.ABC", "not json"),
        ):
            await js.publish(subject, data.encode())
        readers = [aiter(quotes(url)), aiter(quotes(url, ["ABC", "XYZ"], metrics_name="reader"))]
        try:
            firsts = [await asyncio.wait_for(anext(r), limit(10)) for r in readers]
            await js.publish("quotes.ABC", json.dumps(quote(3)).encode())
            nexts = [await asyncio.wait_for(anext(r), limit(10)) for r in readers]
            from prometheus_client import REGISTRY

            assert (
                REGISTRY.get_sample_value("quotra_consumer_skipped_total", {"client": "reader"})
                == 1
            )
            return firsts, nexts
        finally:
            for r in readers:
                await r.aclose()
            await nc.close()

    with NatsServer() as srv:
        firsts, nexts = loop.run_until_complete(run(srv.url))
    assert [q["exchange_ts_ns"] for q in firsts + nexts] == [2, 2, 3, 3]
    assert caplog.text.count("is not a JSON object: skipped") == 2, caplog.text


def test_a_reader_waiting_for_nats_says_so_once_and_once_when_it_is_back(loop, caplog):
    port = free_port()
    url = f"nats://reader:secret@127.0.0.1:{port}"
    srv = NatsServer(port)

    async def read_one():
        async for q in quotes(url):
            return q

    reading = loop.create_task(read_one())
    try:
        loop.run_until_complete(asyncio.sleep(1.5))
        srv.start()
        loop.run_until_complete(
            until(lambda: "connected to" in caplog.text, "the reader to connect")
        )
    finally:
        reading.cancel()
        loop.run_until_complete(asyncio.gather(reading, return_exceptions=True))
        srv.close()
    warnings = [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
    assert warnings == [
        "NATS consumer: cannot reach NATS (connection refused); "
        f"waiting for NATS at nats://***@127.0.0.1:{port}",
        f"NATS consumer: connected to 127.0.0.1:{port}",
    ], warnings


def test_quotes_of_a_denied_instrument_are_counted_by_instrument_before_and_after_the_denial(
    loop,
):
    config = """authorization { users = [
      {user: bridge, password: pw, permissions: {
        publish: {allow: ["quotes.ABC", "$JS.API.>", "_INBOX.>"]}, subscribe: {allow: ["_INBOX.>"]}}}
    ]}
    """

    async def publish(url):
        bridge = Bridge(url)
        bridge.start()
        await until(lambda: bridge.connected, "connected")
        for i in range(1, 21):  # some sent before the server's refusal comes back
            await bridge.on_quote(quote(i, ("ABC", "XYZ")[i % 2]))
        await until(lambda: "XYZ" in bridge._denied, "the refusal")
        for i in range(21, 41):  # and some after it
            await bridge.on_quote(quote(i, ("ABC", "XYZ")[i % 2]))
        flushed = await bridge.flush(limit(10))
        await bridge.close(0)
        return flushed, bridge.snapshot()

    with NatsServer(config=config) as srv:
        flushed, snap = loop.run_until_complete(publish(srv.url.replace("//", "//bridge:pw@")))
    assert flushed and snap["refused_by_instrument"] == {"XYZ": 20} == {"XYZ": snap["refused"]}
    assert snap["published"] == 20, snap
