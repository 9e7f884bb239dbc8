"""The mediator client against the local mediator service, over real HTTP."""

from __future__ import annotations

import json
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from pathlib import Path

import httpx
import pytest

from vaxo_ortane.mediator.client import MediatorSettings, OrtaneMediatorClient
from vaxo_ortane.mediator.mediator_client_exception import MediatorClientException
from vaxo_ortane.mediator.sim import MediatorSim, MeterBehaviour

FAST = MediatorSettings(connect_timeout=0.5, read_timeout=0.5, retries=2, backoff=0.01)


@pytest.fixture
def sim() -> Iterator[MediatorSim]:
    meters = {
        "ok": MeterBehaviour(),
        "a/../b": MeterBehaviour(),
        "..": MeterBehaviour(),
        "down": MeterBehaviour(fail_status=503),
        "blip": MeterBehaviour(fail_status=503, fail_times=2),
        "busy": MeterBehaviour(fail_status=429, fail_times=1),
        "bad": MeterBehaviour(fail_status=400),
        "hang": MeterBehaviour(hang=True),
        "slow": MeterBehaviour(latency=0.2),
        **{f"m{i}": MeterBehaviour() for i in range(40)},
    }
    with MediatorSim(meters) as service:
        yield service


def write(address: str, meter_id: str, settings: MediatorSettings = FAST) -> None:
    OrtaneMediatorClient(mediator_address=address, meter_id=meter_id, settings=settings).prepay_enabled_write(False)


class TestWrites:
    def test_write_sets_the_meter_and_reads_back(self, sim: MediatorSim) -> None:
        write(sim.address, "ok")
        assert sim.value("ok") is False
        assert httpx.get(f"{sim.address}/meters/ok/prepay_enabled").json()["value"] is False
        OrtaneMediatorClient(mediator_address=sim.address + "/", meter_id="ok", settings=FAST).prepay_enabled_write(
            True
        )
        assert sim.value("ok") is True

    @pytest.mark.parametrize("meter_id", ["a/../b", ".."])
    def test_meter_id_cannot_escape_its_path(self, sim: MediatorSim, meter_id: str) -> None:
        write(sim.address, meter_id)
        assert sim.value(meter_id) is False and sim.value("ok") is True

    def test_transient_5xx_and_429_are_retried(self, sim: MediatorSim) -> None:
        write(sim.address, "blip")
        write(sim.address, "busy")
        assert (sim.value("blip"), sim.writes("blip"), sim.value("busy"), sim.writes("busy")) == (False, 3, False, 2)

    def test_five_threads_share_the_pool(self, sim: MediatorSim) -> None:
        errors: list[BaseException] = []

        def work(k: int) -> None:
            try:
                for i in range(k, 40, 5):
                    write(sim.address, f"m{i}")
            except BaseException as exc:
                errors.append(exc)

        threads = [threading.Thread(target=work, args=(k,)) for k in range(5)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == [] and all(sim.value(f"m{i}") is False for i in range(40))


class TestFailures:
    def test_persistent_5xx_fails_after_bounded_attempts(self, sim: MediatorSim) -> None:
        with pytest.raises(MediatorClientException) as raised:
            write(sim.address, "down")
        exc = raised.value
        assert (exc.meter_id, exc.address, exc.status) == ("down", sim.address, 503)
        assert "down" in str(exc) and sim.address in str(exc) and "HTTP 503" in str(exc)
        assert sim.writes("down") == FAST.retries + 1

    def test_client_error_is_not_retried(self, sim: MediatorSim) -> None:
        with pytest.raises(MediatorClientException, match="HTTP 400"):
            write(sim.address, "bad")
        assert sim.writes("bad") == 1

    def test_unknown_meter_is_404(self, sim: MediatorSim) -> None:
        with pytest.raises(MediatorClientException) as raised:
            write(sim.address, "ghost")
        assert raised.value.status == 404

    def test_silent_mediator_costs_one_read_timeout(self, sim: MediatorSim) -> None:
        settings = MediatorSettings(connect_timeout=0.5, read_timeout=1.0, retries=3, backoff=0.01)
        started = time.monotonic()
        with pytest.raises(MediatorClientException, match="no answer within 1 s") as raised:
            write(sim.address, "hang", settings)
        assert 1.0 <= time.monotonic() - started < 2.0
        assert raised.value.status is None

    def test_refused_connection_is_retried_then_reported(self) -> None:
        with pytest.raises(MediatorClientException, match=r"ConnectError.*after 3 attempt") as raised:
            write("http://127.0.0.1:9", "ok")
        assert raised.value.status is None and raised.value.address == "http://127.0.0.1:9"

    @pytest.mark.parametrize("address", ["ftp://h/x", "127.0.0.1:8000", "http://h/?q=1", "http:///nohost"])
    def test_only_http_addresses(self, address: str) -> None:
        with pytest.raises(MediatorClientException, match="mediator address"):
            OrtaneMediatorClient(mediator_address=address, meter_id="m")

    def test_credentials_in_address_stay_out_of_errors(self) -> None:
        with pytest.raises(MediatorClientException) as raised:
            write("http://ops:hunter2@127.0.0.1:9", "ok")
        assert "hunter2" not in str(raised.value) and "hunter2" not in raised.value.address


def test_a_write_and_its_log_record_load_no_httpx_nor_rich(sim: MediatorSim) -> None:
    # httpx is the hosted registry's transport, rich a terminal's (structlog would load it);
    # loading either costs every run tens of ms.
    code = (
        "import sys; from vaxo_ortane.mediator.client import OrtaneMediatorClient; "
        "from vaxo_ortane.util.logging import get_logger; "
        "import vaxo_ortane.orchestrate.adapter.factory; "
        "OrtaneMediatorClient(mediator_address=sys.argv[1], meter_id='ok').prepay_enabled_write(False); "
        "get_logger('x').info('prepay disabled'); "
        "print(sorted(m for m in ('httpx', 'httpcore', 'h11', 'rich') if m in sys.modules))"
    )
    done = subprocess.run([sys.executable, "-c", code, sim.address], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout.strip()) == (0, "[]"), done.stderr
    assert sim.value("ok") is False


def test_settings_come_from_the_environment() -> None:
    env = {"MEDIATOR_CONNECT_TIMEOUT": "1.5", "MEDIATOR_READ_TIMEOUT": "4", "MEDIATOR_RETRIES": "0"}
    assert MediatorSettings.from_env(env) == MediatorSettings(1.5, 4.0, 0, 0.25)
    with pytest.raises(ValueError, match="MEDIATOR_READ_TIMEOUT"):
        MediatorSettings.from_env({"MEDIATOR_READ_TIMEOUT": "-1"})


class TestSimulator:
    def test_protocol_errors(self, sim: MediatorSim) -> None:
        url = f"{sim.address}/meters/ok/prepay_enabled"
        assert httpx.put(url, json={"value": "no"}).status_code == 400
        assert httpx.put(url, content=b"{").status_code == 400
        assert httpx.post(url, json={"value": False}).status_code == 405
        assert httpx.get(f"{sim.address}/elsewhere").status_code == 404
        assert sim.value("ok") is True

    def test_pipelined_requests_are_answered_in_order_after_their_latency(self, sim: MediatorSim) -> None:
        # The first request's body must be consumed even though it is refused, or
        # the second would be read from the middle of it.
        body = b'{"value": false}'
        put = "PUT /meters/{}/prepay_enabled HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n"
        requests = put.format("ghost", len(body)).encode() + body + put.format("slow", len(body)).encode() + body
        port = int(sim.address.rpartition(":")[2])
        with socket.create_connection(("127.0.0.1", port), timeout=5) as conn:
            started = time.monotonic()
            conn.sendall(requests)
            received = b""
            while received.count(b"HTTP/1.1 ") < 2 or not received.endswith(b"}"):
                received += conn.recv(65536)
            elapsed = time.monotonic() - started
        first, second = received.split(b"HTTP/1.1 ")[1:]
        assert first.startswith(b"404") and second.startswith(b"200") and b'"value": false' in second
        assert elapsed >= 0.2 and sim.value("slow") is False and sim.writes("slow") == 1

    def test_console_script_serves_and_stops_on_sigterm(self, tmp_path: Path) -> None:
        config = tmp_path / "meters.toml"
        config.write_text('[meters."M-1"]\nprepay_enabled = true\n')
        script = Path(sys.executable).parent / "vaxo-mediator-sim"
        command = [str(script)] if script.exists() else [sys.executable, "-m", "vaxo_ortane.mediator.sim"]
        process = subprocess.Popen(
            [*command, "--config", str(config)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        try:
            assert process.stdout is not None
            address = process.stdout.readline().strip().removeprefix("listening on ")
            assert address.startswith("http://127.0.0.1:")
            for _ in range(2):
                put = httpx.put(
                    f"{address}/meters/M-1/prepay_enabled", json={"value": False}, headers={"Idempotency-Key": "k"}
                )
                assert put.status_code == 200
            assert httpx.get(f"{address}/meters/M-1/prepay_enabled").json() == {"meter_id": "M-1", "value": False}
        finally:
            process.terminate()
            _, err = process.communicate(timeout=10)
            assert process.returncode == 0
        # The truth a drill counts against: one write applied, one repeated key answered.
        assert json.loads(err.splitlines()[-1]) == {"applied": {"M-1": 1}, "repeated_keys": {"M-1": 1}}
