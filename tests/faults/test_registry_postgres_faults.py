"""PostgreSQL registry faults: each is a RegistryError that names the host, the
database and the cause, never a key or the password, within REGISTRY_TIMEOUT."""

from __future__ import annotations

import contextlib
import os
import re
import signal
import socket
import struct
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import closing, contextmanager

import pytest

from fault_keys import ANON, ROLE, assert_no_key
from pg_cluster import READER, READER_PASSWORD, Cluster, free_port
from vaxo_ortane.util.supabase import RegistryError, supa_client

DB = "faults"
NAMES = [f"M-{i}" for i in range(1, 2001)]
# The protocol's encryption requests, asked before the start-up message.
SSL_REQUEST = struct.pack("!I", 80877103)
GSSENC_REQUEST = struct.pack("!I", 80877104)


@pytest.fixture(scope="module")
def registry(pg_cluster: Cluster) -> Cluster:
    pg_cluster.create_registry(DB, [(i, f"M-{i}", f"X{i}", f"S{i}", "E", True) for i in range(1, 101)])
    return pg_cluster


def fail(url: str, table: str = "meter_registry") -> str:
    """The error of opening ``url`` and running the job's query on it; checked for secrets."""
    client = None
    with pytest.raises(RegistryError) as raised:
        client = supa_client(url, ANON, ROLE)
        with closing(client):
            client.table(table).select("*").in_("name", NAMES).neq("prepay_enabled", False).execute()
    texts = [str(raised.value), repr(raised.value), repr(client)]
    assert_no_key(*texts)
    assert not any(READER_PASSWORD in t for t in texts), "the password leaked"
    return str(raised.value)


@contextmanager
def table_locked(cluster: Cluster) -> Iterator[None]:
    """The registry table locked by another session, so the job's query waits."""
    with cluster.admin(DB) as admin:
        admin.autocommit = False
        admin.execute("LOCK TABLE meter_registry IN ACCESS EXCLUSIVE MODE")
        try:
            yield
        finally:
            admin.rollback()


def when_reader_waits(cluster: Cluster, action: Callable[[int], None]) -> threading.Thread:
    """Run ``action(backend pid)`` once the reader's query waits on the lock."""

    def watch() -> None:
        with cluster.admin() as admin:
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                row = admin.execute(
                    "SELECT pid FROM pg_stat_activity WHERE usename = %s AND wait_event_type = 'Lock'", [READER]
                ).fetchone()
                if row:
                    action(row[0])
                    return
                time.sleep(0.02)

    thread = threading.Thread(target=watch, daemon=True)
    thread.start()
    return thread


@contextmanager
def option_dropping_pooler(server_port: int) -> Iterator[int]:
    """A loopback pooler that passes a session through without its start-up options."""
    sockets: list[socket.socket] = []

    def pump(source: socket.socket, sink: socket.socket) -> None:
        with contextlib.suppress(OSError):
            while data := source.recv(65536):
                sink.sendall(data)
        for s in (source, sink):
            with contextlib.suppress(OSError):
                s.shutdown(socket.SHUT_RDWR)

    def serve(client: socket.socket) -> None:
        while True:
            (length,) = struct.unpack("!I", client.recv(4, socket.MSG_WAITALL))
            packet = client.recv(length - 4, socket.MSG_WAITALL)
            if packet[:4] not in (SSL_REQUEST, GSSENC_REQUEST):
                break
            client.sendall(b"N")  # no encryption: plain start-up follows
        fields = packet[4:].split(b"\0")
        pairs = [(k, v) for k, v in zip(fields[0:-2:2], fields[1:-1:2], strict=True) if k != b"options"]
        body = packet[:4] + b"".join(k + b"\0" + v + b"\0" for k, v in pairs) + b"\0"
        server = socket.create_connection(("127.0.0.1", server_port))
        sockets.append(server)
        server.sendall(struct.pack("!I", len(body) + 4) + body)
        threading.Thread(target=pump, args=(server, client), daemon=True).start()
        pump(client, server)

    def accept() -> None:
        with contextlib.suppress(OSError):
            while True:
                client, _ = listener.accept()
                sockets.append(client)
                threading.Thread(target=serve, args=(client,), daemon=True).start()

    with socket.create_server(("127.0.0.1", 0)) as listener:
        sockets.append(listener)
        threading.Thread(target=accept, daemon=True).start()
        try:
            yield listener.getsockname()[1]
        finally:
            for s in sockets:
                with contextlib.suppress(OSError):
                    s.shutdown(socket.SHUT_RDWR)
                s.close()


class TestConnecting:
    @pytest.mark.parametrize(
        "change, cause",
        [
            (
                lambda c, url: url.replace(f":{c.port}/", f":{free_port()}/"),
                r"cannot connect: Connection refused; is the server running",
            ),
            (
                lambda c, url: c.url(DB, password="wrong-pw-x81"),
                r'cannot connect: password authentication failed for user "registry_reader"; check the user and the password',
            ),
            (
                lambda c, url: c.url("no_such_db"),
                r'cannot connect: database "no_such_db" does not exist; check the database name',
            ),
        ],
        ids=["refused", "auth-failed", "database-missing"],
    )
    def test_connection_fault_names_host_database_and_cause(
        self, registry: Cluster, change: Callable[[Cluster, str], str], cause: str
    ) -> None:
        url = change(registry, registry.url(DB))
        error = fail(url)
        port = re.search(r":(\d+)/", url).group(1)  # type: ignore[union-attr]
        dbname = url.rsplit("/", 1)[1]
        assert error.startswith(f"registry database postgresql://127.0.0.1:{port}/{dbname}: "), error
        assert re.search(cause, error), error
        assert "wrong-pw-x81" not in error

    def test_silent_server_fails_within_the_connect_time_out(self, monkeypatch: pytest.MonkeyPatch) -> None:
        monkeypatch.setenv("REGISTRY_TIMEOUT", "0.5")
        with socket.socket() as listener:  # accepts, then never answers
            listener.bind(("127.0.0.1", 0))
            listener.listen()
            port = listener.getsockname()[1]
            started = time.monotonic()
            error = fail(f"postgresql://{READER}:pw-silent@127.0.0.1:{port}/{DB}")
            assert time.monotonic() - started < 5
        assert "cannot connect: no answer within 2 s; REGISTRY_TIMEOUT sets the wait" in error
        assert "pw-silent" not in error

    def test_pooler_that_drops_start_up_options_is_refused(self, registry: Cluster) -> None:
        with option_dropping_pooler(registry.port) as port:
            error = fail(registry.url(DB).replace(f":{registry.port}/", f":{port}/"))
        assert "the connection could not be made read-only (a pooler that drops start-up options?)" in error

    # libpq's own parse errors quote the URL, password included.
    @pytest.mark.parametrize(
        "url",
        [
            "postgresql://user:pw-in-url@[::1/db",
            "postgresql://user:pw-in-url@h/db?pw-in-url=1",
            "postgresql://pw-in-url%zz:x@h/db",
        ],
        ids=["open-bracket", "unknown-parameter", "bad-percent"],
    )
    def test_unparsable_url_is_refused_without_echo(self, url: str) -> None:
        error = fail(url)
        assert "not a valid postgresql:// URL" in error and "pw-in-url" not in error


class TestQuerying:
    # The second is only ever a name: quoted, it cannot end the statement early.
    @pytest.mark.parametrize("table", ["meter_registy", 'meter_registry" WHERE false; --'])
    def test_missing_table(self, registry: Cluster, table: str) -> None:
        error = fail(registry.url(DB), table=table)
        assert error.startswith(f"registry database postgresql://127.0.0.1:{registry.port}/{DB}: ")
        assert f"registry table {table!r} not found" in error

    @pytest.mark.parametrize(
        "timeout, act, waited, cause",
        [
            (
                "0.5",
                None,
                (0.4, 3),
                r"the query on 'meter_registry' was cancelled after 0\.5 s \(.*statement timeout\); REGISTRY_TIMEOUT",
            ),
            (
                "20",
                "terminate",
                (0, 10),
                r"the server closed the connection during the query on 'meter_registry': terminating",
            ),
            # A stopped backend cannot fire its own statement time-out: the client must give up.
            ("2", "stop", (2.5, 6), r"no answer within 3 s; the server or the network has stalled"),
        ],
        ids=["statement-time-out", "server-gone", "server-stalled"],
    )
    def test_query_fault_ends_in_bounded_time_with_its_cause(
        self,
        registry: Cluster,
        monkeypatch: pytest.MonkeyPatch,
        timeout: str,
        act: str | None,
        waited: tuple[float, float],
        cause: str,
    ) -> None:
        monkeypatch.setenv("REGISTRY_TIMEOUT", timeout)
        stopped: list[int] = []

        def act_on(pid: int) -> None:
            if act == "terminate":
                with registry.admin() as admin:
                    admin.execute("SELECT pg_terminate_backend(%s)", [pid])
            else:
                os.kill(pid, signal.SIGSTOP)
                stopped.append(pid)

        with table_locked(registry):  # the job's query waits on the lock
            watcher = when_reader_waits(registry, act_on) if act else None
            started = time.monotonic()
            try:
                error = fail(registry.url(DB))
            finally:
                seconds = time.monotonic() - started
                if watcher:
                    watcher.join()
                for pid in stopped:
                    os.kill(pid, signal.SIGCONT)
        assert act != "stop" or stopped, "the reader never waited on the lock"
        assert waited[0] < seconds < waited[1]
        assert error.startswith(f"registry database postgresql://127.0.0.1:{registry.port}/{DB}: ")
        assert re.search(cause, error), error
