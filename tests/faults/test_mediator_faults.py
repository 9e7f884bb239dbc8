"""Mediator faults: each write fails with a MediatorClientException naming the
meter, the address and the cause, within its time-outs; unusable addresses are
refused before any request, by the inventory as by the client."""

from __future__ import annotations

import os
import socket
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import pytest

from fault_servers import answer, http, keep_alive_then_silent, silent, trickle
from vaxo_ortane.mediator.client import MediatorSettings, OrtaneMediatorClient
from vaxo_ortane.mediator.mediator_client_exception import MediatorClientException
from vaxo_ortane.orchestrate.adapter.factory import InventoryError, get_instance

FAST = MediatorSettings(connect_timeout=0.5, read_timeout=1.0, retries=2, backoff=0.01)


@pytest.mark.parametrize(
    "reply, status, cause, connections",
    [
        (answer(http(200, "OK", "text/plain")), 200, "HTTP 200 but the answer is not JSON ('OK')", 1),
        (answer(http(200, b"")), 200, "HTTP 200 but the answer is not JSON (empty body)", 1),
        (
            answer(http(200, {"meter_id": "M-1", "value": True})),
            200,
            'HTTP 200 but the answer does not confirm value false: {"meter_id": "M-1", "value": true}',
            1,
        ),
        (answer(http(200, [False])), 200, "HTTP 200 but the answer does not confirm value false: [false]", 1),
        (answer(http(200, {"meter_id": "M-2", "value": False})), 200, "HTTP 200 but the answer is for meter 'M-2'", 1),
        (
            answer(b'HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n{"meter_id": "M-1", "val'),
            None,
            "RemoteProtocolError: peer closed connection without sending complete message body (received 24 bytes, expected 60) after 3 attempt(s)",
            3,
        ),
        (
            answer(b"HTTP/1.1 200 OK\r\nContent-Le"),
            None,
            "RemoteProtocolError: Server disconnected without sending a response. after 3 attempt(s)",
            3,
        ),
        (silent, None, "no answer within 1 s (ReadTimeout) after 1 attempt(s)", 1),
    ],
    ids=[
        "200-text",
        "200-empty",
        "200-other-value",
        "200-not-an-object",
        "200-other-meter",
        "closed-mid-body",
        "closed-mid-headers",
        "never-answers",
    ],
)
def test_faulty_mediator_fails_the_write_with_its_cause(
    raw_server: Any, reply: Any, status: int | None, cause: str, connections: int
) -> None:
    server = raw_server(reply)
    client = OrtaneMediatorClient(mediator_address=server.address, meter_id="M-1", settings=FAST)
    started = time.monotonic()
    with pytest.raises(MediatorClientException) as raised:
        client.prepay_enabled_write(False)
    elapsed = time.monotonic() - started
    exc = raised.value
    assert str(exc) == f"prepay_enabled write for meter 'M-1' via {server.address} failed: {cause}"
    assert (exc.meter_id, exc.address, exc.status) == ("M-1", server.address, status)
    # A confirmed-wrong answer is final; a cut connection is tried again; a silent one is not.
    assert server.connections == connections
    assert elapsed < 2 * FAST.read_timeout - 0.1  # a second read time-out would pass 2 s


CONFIRMATION = http(200, {"meter_id": "M-1", "value": False}) + b" " * 200
HEAD_LENGTH = CONFIRMATION.index(b"\r\n\r\n") + 4


@pytest.mark.parametrize("retries", [0, 2])
@pytest.mark.parametrize(
    "reply",
    [trickle(CONFIRMATION, 0.05), trickle(CONFIRMATION, 0.05, at_once=HEAD_LENGTH)],
    ids=["whole-answer", "body-only"],
)
def test_trickling_mediator_is_cut_off_at_the_deadline(raw_server: Any, reply: Any, retries: int) -> None:
    # Trickled in full, the answer would take more than 12 s and would confirm the write.
    settings = MediatorSettings(connect_timeout=0.5, read_timeout=1.0, retries=retries, backoff=0.01)
    server = raw_server(reply)
    client = OrtaneMediatorClient(mediator_address=server.address, meter_id="M-1", settings=settings)
    started = time.monotonic()
    with pytest.raises(
        MediatorClientException, match=r"no (whole )?answer within [\d.]+ s \(ReadTimeout\) after 1 attempt"
    ) as raised:
        client.prepay_enabled_write(False)
    elapsed = time.monotonic() - started
    assert raised.value.status is None and server.connections == 1
    # Cut off at the one attempt's deadline, far inside the bound on a write with retries.
    assert settings.deadline - 0.05 <= elapsed < settings.deadline + 0.5


def test_silence_on_a_kept_alive_connection_is_an_answer_time_out(raw_server: Any) -> None:
    # The second write reuses the connection: it is not a connect time-out, and not retried.
    server = raw_server(keep_alive_then_silent)
    client = OrtaneMediatorClient(mediator_address=server.address, meter_id="M-1", settings=FAST)
    client.prepay_enabled_write(False)
    with pytest.raises(MediatorClientException, match=r"no answer within 1 s \(ReadTimeout\) after 1 attempt"):
        client.prepay_enabled_write(False)
    assert server.connections == 1


def test_a_stalled_tls_handshake_is_a_connect_time_out_tried_again() -> None:
    # Never accepted: the kernel completes the TCP handshake, and no TLS ever answers.
    with socket.create_server(("127.0.0.1", 0)) as listener:
        address = f"https://127.0.0.1:{listener.getsockname()[1]}"
        client = OrtaneMediatorClient(mediator_address=address, meter_id="M-1", settings=FAST)
        with pytest.raises(MediatorClientException, match=r"no connect within 0.5 s \(ConnectTimeout\) after 3"):
            client.prepay_enabled_write(False)


@pytest.mark.parametrize("no_proxy, via_proxy", [("", True), ("localhost,127.0.0.1", False)])
def test_proxy_comes_from_the_environment(raw_server: Any, no_proxy: str, via_proxy: bool) -> None:
    confirm = answer(http(200, {"meter_id": "M-1", "value": False}))
    proxy, mediator = raw_server(confirm), raw_server(confirm)
    code = (
        "import sys; from vaxo_ortane.mediator.client import OrtaneMediatorClient; "
        "OrtaneMediatorClient(mediator_address=sys.argv[1], meter_id='M-1').prepay_enabled_write(False)"
    )
    # Upper case on purpose: libcurl alone would ignore HTTP_PROXY.
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()} | {
        "HTTP_PROXY": proxy.address,
        "NO_PROXY": no_proxy,
    }
    done = subprocess.run(
        [sys.executable, "-c", code, mediator.address], env=env, capture_output=True, text=True, timeout=30
    )
    assert done.returncode == 0, done.stderr
    assert (proxy.connections, mediator.connections) == ((1, 0) if via_proxy else (0, 1))


BAD_ADDRESSES = [
    "http://h:abc",
    "http://h:99999",
    "http://[::1",
    "http://ops:pw-9f2@[::1:80",
    "http://h/x?y=1",
    "http://exa mple",
]


@pytest.mark.parametrize("address", BAD_ADDRESSES)
def test_unusable_address_is_refused_by_the_client_before_any_request(address: str) -> None:
    with pytest.raises(
        MediatorClientException, match=r"mediator address .* (URL with a host and a valid port|query)"
    ) as raised:
        OrtaneMediatorClient(mediator_address=address, meter_id="M-1").prepay_enabled_write(False)
    assert "pw-9f2" not in str(raised.value) and "pw-9f2" not in raised.value.address


@pytest.mark.parametrize("address", [*BAD_ADDRESSES, "http://ops:pw-9f2@mediator:8080"])
def test_unusable_address_stops_the_inventory_naming_file_and_entry(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, address: str
) -> None:
    path = tmp_path / "inventory.toml"
    path.write_text(f'[[mediator]]\nesco = "E"\nid = 1\nserial = "S1"\naddress = "{address}"\n')
    monkeypatch.setenv("MEDIATOR_INVENTORY", str(path))
    with pytest.raises(InventoryError, match=r"inventory\.toml: mediator entry 1 \(id 1\): address must be") as raised:
        get_instance(esco="E")
    assert "pw-9f2" not in str(raised.value)
