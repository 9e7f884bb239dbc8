"""The registry client on both backends: same rows, every row, no key in errors."""

from __future__ import annotations

import os
import threading
import time
from contextlib import closing
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from fleet_data import ANON, ROLE, meters, registry_rows
from vaxo_ortane.mediator.sample_fleet import SampleMeter, write_registry
from vaxo_ortane.util.supabase import Client, RegistryError, supa_client


def job_query(client: Client, names: list[str]) -> list[dict[str, Any]]:
    response = client.table("meter_registry").select("*").in_("name", names).neq("prepay_enabled", False).execute()
    assert isinstance(response.data, list) and response.data is response.data
    return response.data


def expected(fleet: list[SampleMeter], names: list[str]) -> list[int]:
    return sorted(m.id for m in fleet if m.name in set(names) and m.prepay_enabled is True)


class TestEmbedded:
    def test_rows_are_plain_dicts_with_bools_ordered_by_id(self, sqlite_registry: Any) -> None:
        fleet = meters(60)
        path = sqlite_registry(list(reversed(fleet)))
        rows = job_query(supa_client(f"sqlite://{path}", "a", "r"), [m.name for m in fleet])
        assert [r["id"] for r in rows] == expected(fleet, [m.name for m in fleet])
        assert all(type(r) is dict and r["prepay_enabled"] is True for r in rows)
        assert set(rows[0]) == {"id", "name", "meter_id", "serial", "esco", "prepay_enabled"}

    def test_null_setting_is_not_selected_by_neq(self, sqlite_registry: Any) -> None:
        fleet = [SampleMeter(id=1, name="n", meter_id="m", serial="s", esco="E", prepay_enabled=None)]
        path = sqlite_registry(fleet)
        assert job_query(supa_client(f"sqlite://{path}", "a", "r"), ["n"]) == []

    def test_long_name_list_is_split_without_losing_or_repeating_rows(self, sqlite_registry: Any) -> None:
        fleet = meters(2500)
        path = sqlite_registry(fleet)
        names = [m.name for m in fleet] * 2  # repeats too: each row must come once
        rows = job_query(supa_client(f"sqlite://{path}", "a", "r"), names)
        assert [r["id"] for r in rows] == expected(fleet, names)

    @pytest.mark.parametrize("slashes", ["//", "///"], ids=["sqlite:///ABS", "sqlite:////ABS"])
    def test_absolute_path_forms_open_the_file(self, sqlite_registry: Any, slashes: str) -> None:
        path = sqlite_registry(meters(3))
        client = supa_client(f"sqlite:{slashes}{path}", "a", "r")
        assert [r["name"] for r in job_query(client, ["M-00002"])] == ["M-00002"]
        assert repr(client) == f"<registry client sqlite:{path}>"

    def test_relative_url_and_column_selection(self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
        write_registry(tmp_path / "reg.db", meters(3))
        monkeypatch.chdir(tmp_path)
        rows = (
            supa_client("sqlite:reg.db", "a", "r")
            .table("meter_registry")
            .select("name")
            .in_("name", ["M-00002"])
            .execute()
            .data
        )
        assert rows == [{"name": "M-00002"}]

    def test_registry_is_never_written(self, sqlite_registry: Any) -> None:
        path = sqlite_registry(meters(5))
        before = (path.read_bytes(), path.stat().st_mtime_ns)
        job_query(supa_client(f"sqlite://{path}", "a", "r"), ["M-00001"])
        assert (path.read_bytes(), path.stat().st_mtime_ns) == before
        assert not Path(f"{path}-journal").exists() and not Path(f"{path}-wal").exists()

    def test_missing_file_is_reported_and_not_created(self, tmp_path: Path) -> None:
        missing = tmp_path / "nope.db"
        with pytest.raises(RegistryError, match=r"nope.db.*does not exist"):
            supa_client(f"sqlite://{missing}", ANON, ROLE)
        assert not missing.exists()

    def test_file_that_is_not_sqlite(self, tmp_path: Path) -> None:
        bad = tmp_path / "bad.db"
        bad.write_text("not a database " * 100)
        with pytest.raises(RegistryError, match="cannot be read as SQLite"):
            supa_client(f"sqlite://{bad}", ANON, ROLE)

    def test_unknown_table_or_column(self, sqlite_registry: Any) -> None:
        client = supa_client(f"sqlite://{sqlite_registry(meters(2))}", "a", "r")
        with pytest.raises(RegistryError, match="'nope' not found"):
            client.table("nope").select("*").execute()
        with pytest.raises(RegistryError, match="column 'colour'"):
            client.table("meter_registry").select("*").neq("colour", "red").execute()


@pytest.mark.parametrize("url", ["ftp://h/x", "mysql://u:p@h/db", "meter_registry", "  "])
def test_unsupported_url_is_named_without_keys(url: str) -> None:
    with pytest.raises(RegistryError) as raised:
        supa_client(url, ANON, ROLE)
    assert "SUPABASE_URL" in str(raised.value)
    assert ANON not in str(raised.value) and ROLE not in str(raised.value)


@pytest.mark.parametrize(
    "url, said",
    [
        ("role-K3Y-a4d2b8:x", "does not start with a supported scheme"),
        ("eyJhbGciOiJIUzI1NiJ9:rest", "does not start with a supported scheme"),
        ("abc:def", "does not start with a supported scheme"),
        ("MySQL://db/registry", "has the scheme 'mysql:'"),
        ("ftp://h/x", "has the scheme 'ftp:'"),
    ],
)
def test_only_well_known_schemes_are_named_back(url: str, said: str) -> None:
    with pytest.raises(RegistryError) as raised:
        supa_client(url, ANON, ROLE)
    assert said in str(raised.value)
    if "does not" in said:  # whatever stood before the colon may be a key
        assert url.partition(":")[0].lower() not in str(raised.value).lower()


class TestHosted:
    def test_5000_rows_behind_a_1000_row_cap_all_arrive(self, postgrest: Any) -> None:
        fleet = [
            SampleMeter(id=i, name=f"M-{i:05d}", meter_id=f"MID{i}", serial=f"S{i}", esco="E") for i in range(1, 5001)
        ]
        server = postgrest(registry_rows(fleet), max_rows=1000)
        rows = job_query(supa_client(server.url, ANON, ROLE), [m.name for m in fleet])
        assert len(rows) == 5000
        assert [r["id"] for r in rows] == list(range(1, 5001))
        assert all(type(r) is dict and r["prepay_enabled"] is True for r in rows)
        assert max(len(r.request_line) for r in server.requests) <= 4096
        assert len(server.requests) > 5  # split into several in_ lists, each paged
        for request in server.requests:
            assert request.headers["apikey"] == [ANON]
            assert request.headers["authorization"] == [f"Bearer {ROLE}"]
            assert request.request_line.startswith("GET /rest/v1/meter_registry?")

    def test_server_cap_below_page_size_still_yields_every_row(
        self, postgrest: Any, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        monkeypatch.setenv("REGISTRY_PAGE_SIZE", "1000")
        fleet = meters(2345)
        server = postgrest(registry_rows(fleet), max_rows=300)
        names = [m.name for m in fleet]
        rows = job_query(supa_client(server.url, ANON, ROLE), names)
        assert [r["id"] for r in rows] == expected(fleet, names)

    def test_names_with_reserved_characters_match_exactly(self, postgrest: Any) -> None:
        odd = ["a,b", 'q"uote', "p(ar)en", "back\\slash", "colon:x", "ünï cödé", "a"]
        fleet = [SampleMeter(id=i, name=n, meter_id=f"m{i}", serial=f"s{i}", esco="E") for i, n in enumerate(odd, 1)]
        server = postgrest(registry_rows(fleet))
        rows = job_query(supa_client(server.url, ANON, ROLE), odd[:-1])
        assert [r["name"] for r in rows] == odd[:-1]

    def test_refused_keys_give_an_error_without_them(self, postgrest: Any) -> None:
        server = postgrest(registry_rows(meters(3)))
        with pytest.raises(RegistryError, match="refused") as raised:
            job_query(supa_client(server.url, "wrong-anon-123", "wrong-role-456"), ["M-00001"])
        assert "wrong-anon-123" not in str(raised.value) and "wrong-role-456" not in str(raised.value)

    def test_server_ignoring_offset_is_an_error_not_an_endless_loop(self, postgrest: Any) -> None:
        server = postgrest(registry_rows(meters(50)), max_rows=10, ignore_offset=True)
        with pytest.raises(RegistryError, match="order"):
            job_query(supa_client(server.url, ANON, ROLE), [f"M-{i:05d}" for i in range(1, 51)])

    @pytest.mark.parametrize("bad_key", ["two\nlines", "tab\there", ""])
    def test_key_unfit_for_a_header_is_refused_unechoed(self, bad_key: str) -> None:
        with pytest.raises(RegistryError, match="SUPABASE_ANON_KEY") as raised:
            supa_client("https://registry.example", bad_key, ROLE)
        assert bad_key == "" or bad_key not in str(raised.value)

    def test_unreachable_and_silent_servers_fail_in_bounded_time(self, monkeypatch: pytest.MonkeyPatch) -> None:
        monkeypatch.setenv("REGISTRY_TIMEOUT", "0.5")
        release = threading.Event()

        class Silent(BaseHTTPRequestHandler):
            def do_GET(self) -> None:
                release.wait(10)

        server = ThreadingHTTPServer(("127.0.0.1", 0), Silent)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            started = time.monotonic()
            url = f"http://user:secretpw@127.0.0.1:{server.server_address[1]}"
            with pytest.raises(RegistryError, match="could not be reached") as raised:
                job_query(supa_client(url, ANON, ROLE), ["x"])
            assert time.monotonic() - started < 3
            assert "secretpw" not in str(raised.value)
        finally:
            release.set()
            server.shutdown()
            server.server_close()
        with pytest.raises(RegistryError, match="could not be reached"):
            job_query(supa_client(f"http://127.0.0.1:{server.server_address[1]}", ANON, ROLE), ["x"])


names_strategy = st.lists(
    st.text(alphabet=st.sampled_from('ab,"()\\: é'), min_size=1, max_size=6), min_size=1, max_size=12, unique=True
)


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    names=names_strategy,
    settings_=st.lists(st.sampled_from([True, False, None]), min_size=12, max_size=12),
    picked=st.lists(st.integers(0, 11), max_size=12),
)
def test_all_backends_select_the_same_rows(
    tmp_path_factory: pytest.TempPathFactory,
    postgrest: Any,
    postgres_registry: Any,
    names: list[str],
    settings_: list[Any],
    picked: list[int],
) -> None:
    fleet = [
        SampleMeter(id=i + 1, name=n, meter_id=f"m{i}", serial=f"s{i}", esco="E", prepay_enabled=settings_[i])
        for i, n in enumerate(names)
    ]
    path = tmp_path_factory.mktemp("reg") / "r.db"
    write_registry(path, fleet)
    wanted = [names[i % len(names)] for i in picked] + ["not-a-meter"]
    with closing(supa_client(f"sqlite://{path}", "a", "r")) as client:
        embedded = job_query(client, wanted)
    with closing(supa_client(postgrest(registry_rows(fleet)).url, ANON, ROLE)) as client:
        hosted = job_query(client, wanted)
    with closing(supa_client(postgres_registry(fleet), ANON, ROLE)) as client:
        database = job_query(client, wanted)
    assert embedded == hosted == database
    assert [r["id"] for r in embedded] == expected(fleet, wanted)


def test_embedded_start_up_does_not_load_http_stack(sqlite_registry: Any) -> None:
    import subprocess
    import sys

    path = sqlite_registry(meters(2))
    code = (
        "import sys; from vaxo_ortane.util.supabase import supa_client; "
        f"supa_client('sqlite://{path}', 'a', 'r'); "
        "print(sorted(m for m in ('postgrest', 'httpx') if m in sys.modules))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=os.environ)
    assert out.stdout.strip() == "[]", out.stderr
