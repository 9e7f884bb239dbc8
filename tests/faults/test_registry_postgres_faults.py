"""PostgreSQL registry faults: each is a RegistryError that names the host, the
database and the cause, never a key or the password, within REGISTRY_TIMEOUT."""

from __future__ import annotations

import os
import re
import signal
import socket
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import closing, contextmanager
from typing import Any

import psycopg
import pytest
from fault_keys import ANON, ROLE, assert_no_key
from pg_cluster import READER, READER_PASSWORD, Cluster

from vaxo_ortane.util.supabase import RegistryError, supa_client

DB = "faults"
NAMES = [f"M-{i}" for i in range(1, 2001)]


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


class TestConnecting:
    @pytest.mark.parametrize(
        "change, cause",
        [
            (lambda c, url: url.replace(f":{c.port}/", f":{free_port()}/"),
             r"cannot connect: Connection refused; is the server running"),
            (lambda c, url: c.url(DB, password="wrong-pw-x81"),
             r'cannot connect: password authentication failed for user "registry_reader"; check the user and the password'),
            (lambda c, url: c.url("no_such_db"),
             r'cannot connect: database "no_such_db" does not exist; check the database name'),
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

    # libpq's own parse errors quote the URL, password included.
    @pytest.mark.parametrize(
        "url",
        ["postgresql://user:pw-in-url@[::1/db", "postgresql://user:pw-in-url@h/db?pw-in-url=1",
         "postgresql://pw-in-url%zz:x@h/db"],
        ids=["open-bracket", "unknown-parameter", "bad-percent"],
    )
    def test_unparsable_url_is_refused_without_echo(self, url: str) -> None:
        error = fail(url)
        assert "not a valid postgresql:// URL" in error and "pw-in-url" not in error


class TestQuerying:
    def test_missing_table(self, registry: Cluster) -> None:
        error = fail(registry.url(DB), table="meter_registy")
        assert error.startswith(f"registry database postgresql://127.0.0.1:{registry.port}/{DB}: ")
        assert "registry table 'meter_registy' not found" in error

    def test_statement_time_out_cancels_in_registry_timeout(
        self, registry: Cluster, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        monkeypatch.setenv("REGISTRY_TIMEOUT", "0.5")
        with table_locked(registry):
            started = time.monotonic()
            error = fail(registry.url(DB))
            waited = time.monotonic() - started
        assert 0.4 < waited < 3
        assert re.search(r"query on 'meter_registry' was cancelled after 0\.5 s \(.*statement timeout\); REGISTRY_TIMEOUT", error), error

    def test_server_gone_mid_query(self, registry: Cluster, monkeypatch: pytest.MonkeyPatch) -> None:
        monkeypatch.setenv("REGISTRY_TIMEOUT", "20")
        with table_locked(registry):
            with registry.admin() as killer:
                watcher = when_reader_waits(registry, lambda pid: killer.execute("SELECT pg_terminate_backend(%s)", [pid]))
                started = time.monotonic()
                error = fail(registry.url(DB))
                watcher.join()
        assert time.monotonic() - started < 10
        assert f"postgresql://127.0.0.1:{registry.port}/{DB}: the server closed the connection during the query on 'meter_registry'" in error

    def test_stalled_server_is_cut_off_after_registry_timeout(
        self, registry: Cluster, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        monkeypatch.setenv("REGISTRY_TIMEOUT", "2")
        stopped: list[int] = []

        def stop(pid: int) -> None:
            os.kill(pid, signal.SIGSTOP)  # its own statement time-out can no longer fire
            stopped.append(pid)

        with table_locked(registry):
            watcher = when_reader_waits(registry, stop)
            started = time.monotonic()
            try:
                error = fail(registry.url(DB))
                waited = time.monotonic() - started
            finally:
                watcher.join()
                for pid in stopped:
                    os.kill(pid, signal.SIGCONT)
        assert stopped, "the reader never waited on the lock"
        assert 2.5 < waited < 6
        assert "no answer within 3 s; the server or the network has stalled" in error


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def test_reader_can_still_query_after_the_faults(registry: Cluster) -> None:
    # The stalled and terminated sessions must not leave the table locked or the server hurt.
    with closing(supa_client(registry.url(DB), ANON, ROLE)) as client:
        rows = client.table("meter_registry").select("id").in_("name", ["M-1", "M-2"]).execute().data
    assert rows == [{"id": 1}, {"id": 2}]
    with psycopg.connect(registry.url(DB)) as conn:
        assert conn.execute("SELECT 1").fetchone() == (1,)
