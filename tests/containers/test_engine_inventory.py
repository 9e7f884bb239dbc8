"""Mediator containers found through a real engine's labels (MEDIATOR_INVENTORY=docker:...)."""

from __future__ import annotations

import contextlib
import json
import re
import socket
import threading
from collections.abc import Iterator
from pathlib import Path
from typing import Any
from urllib.parse import parse_qs

import pytest

from vaxo_ortane.orchestrate.adapter.factory import InventoryError, get_instance
from vaxo_ortane.orchestrate.local_engine import MEDIATOR_IMAGE, MEDIATOR_PORT, PrivatePodman, host_mounts


def labels(esco: str, meter_id: object, serial: object, port: object = MEDIATOR_PORT) -> dict[str, str]:
    return {
        "ortane.esco": esco,
        "ortane.meter.id": str(meter_id),
        "ortane.meter.serial": str(serial),
        "ortane.mediator.port": str(port),
    }


def sleeper(
    engine: PrivatePodman, name: str, label_set: dict[str, str], publish: bool = True, running: bool = True
) -> Any:
    """A labelled container that only sleeps: the adapter never talks to the mediator."""
    options: dict[str, Any] = {"network_mode": engine.network_mode} if engine.network_mode else {}
    if publish:
        options["ports"] = {f"{MEDIATOR_PORT}/tcp": ("127.0.0.1", None)}
    container = engine.client.containers.create(
        MEDIATOR_IMAGE,
        ["/usr/bin/sleep", "infinity"],
        name=name,
        labels=label_set,
        volumes=host_mounts(),
        **options,
    )
    if running:
        container.start()
    container.reload()
    return container


def host_port(container: Any) -> str:
    return str(container.ports[f"{MEDIATOR_PORT}/tcp"][0]["HostPort"])


def use_engine(monkeypatch: pytest.MonkeyPatch, address: str) -> None:
    monkeypatch.setenv("MEDIATOR_INVENTORY", f"docker:{address}")


@pytest.fixture(scope="module")
def fleet(engine: PrivatePodman) -> Iterator[dict[str, Any]]:
    made = {
        "served": sleeper(engine, "med-served", labels("ESCO_A", 1, "SN-1")),
        "other-esco": sleeper(engine, "med-other-esco", labels("ESCO_B", 2, "SN-2")),
        "stopped": sleeper(engine, "med-stopped", labels("ESCO_A", 3, "SN-3")),
        "dup-1": sleeper(engine, "med-dup-1", labels("ESCO_A", 4, "SN-4")),
        "dup-2": sleeper(engine, "med-dup-2", labels("ESCO_A", 4, "SN-4")),
        "bad-port": sleeper(engine, "med-bad-port", labels("ESCO_A", 5, "SN-5", port="http")),
        "unpublished": sleeper(engine, "med-unpublished", labels("ESCO_A", 6, "SN-6"), publish=False),
        "replaced-old": sleeper(engine, "med-replaced-old", labels("ESCO_A", 7, "SN-7"), running=False),
        "replaced-new": sleeper(engine, "med-replaced-new", labels("ESCO_A", 7, "SN-7")),
        "unlabelled": sleeper(
            engine,
            "med-unlabelled",
            {"ortane.meter.id": "8", "ortane.meter.serial": "SN-8", "ortane.mediator.port": "8080"},
        ),
        "numeric": sleeper(engine, "med-numeric", labels("ESCO_A", " 9 ", 1009)),
    }
    made["stopped"].stop(timeout=0)
    yield made
    for container in made.values():
        container.remove(force=True)


class TestLabelsAndAddresses:
    @pytest.mark.parametrize(
        "esco, meter_id, serial, expected",
        [
            ("ESCO_A", 1, "SN-1", "served"),
            (None, 1, "SN-1", "served"),
            (None, 2, "SN-2", "other-esco"),
            ("ESCO_A", 2, "SN-2", None),  # another ESCO's container is not asked for
            ("ESCO_A", 1, "SN-999", None),  # serial label disagrees with the registry
            ("ESCO_A", 3, "SN-3", None),  # container exists but is stopped
            ("ESCO_A", 7, "SN-7", "replaced-new"),  # a stopped twin is no duplicate
            ("ESCO_A", 8, "SN-8", None),  # no ortane.esco label: not a mediator container
            (None, 8, "SN-8", None),
            ("ESCO_A", "9", "1009", "numeric"),  # ids and serials match as text
            ("ESCO_A", 9, 1009, "numeric"),
            ("ESCO_A", 99, "SN-99", None),
            ("ESCO_A", None, None, None),
            ("ESCO_A", True, "SN-1", None),
        ],
    )
    def test_lookup(
        self,
        fleet: dict[str, Any],
        engine: PrivatePodman,
        monkeypatch: pytest.MonkeyPatch,
        esco: str | None,
        meter_id: object,
        serial: object,
        expected: str | None,
    ) -> None:
        use_engine(monkeypatch, engine.address)
        answer = get_instance(esco=esco).mediator_address(meter_id, serial)
        if expected is None:
            assert answer is None
        else:
            assert answer == f"http://127.0.0.1:{host_port(fleet[expected])}"
            assert type(answer) is str

    def test_two_running_containers_for_one_meter_name_both(
        self, fleet: dict[str, Any], engine: PrivatePodman, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        use_engine(monkeypatch, engine.address)
        containers = get_instance(esco="ESCO_A")
        with pytest.raises(
            InventoryError,
            match=r"meter id 4 is claimed by 2 running mediator containers: "
            r"med-dup-1 \(\w{12}\) and med-dup-2 \(\w{12}\)",
        ):
            containers.mediator_address(4, "SN-4")
        assert containers.mediator_address(1, "SN-1") is not None  # the other meters are unaffected

    def test_container_that_cannot_be_addressed_is_an_error_naming_it(
        self, fleet: dict[str, Any], engine: PrivatePodman, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        use_engine(monkeypatch, engine.address)
        containers = get_instance(esco="ESCO_A")
        with pytest.raises(InventoryError, match=r"med-bad-port .*no usable ortane.mediator.port label \('http'\)"):
            containers.mediator_address(5, "SN-5")
        # slirp4netns gives the container no address the engine reports
        with pytest.raises(InventoryError, match=r"med-unpublished .*publishes no host port for 8080"):
            containers.mediator_address(6, "SN-6")

    def test_concurrent_lookups_from_five_threads_agree(
        self, fleet: dict[str, Any], engine: PrivatePodman, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        use_engine(monkeypatch, engine.address)
        containers = get_instance(esco=None)
        expected = {
            1: f"http://127.0.0.1:{host_port(fleet['served'])}",
            2: f"http://127.0.0.1:{host_port(fleet['other-esco'])}",
            3: None,
        }
        wrong: list[object] = []
        start = threading.Barrier(5)

        def look() -> None:
            start.wait()
            for i in range(3000):
                meter = 1 + i % 3
                answer = containers.mediator_address(meter, f"SN-{meter}")
                if answer != expected[meter]:
                    wrong.append((meter, answer))

        threads = [threading.Thread(target=look) for _ in range(5)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert wrong == []


def test_bridge_network_address_is_the_one_the_engine_reports(
    bridged_engine: PrivatePodman, monkeypatch: pytest.MonkeyPatch
) -> None:
    container = sleeper(bridged_engine, "med-bridged", labels("ESCO_A", 1, "SN-1"), publish=False)
    published = sleeper(bridged_engine, "med-bridged-published", labels("ESCO_A", 2, "SN-2"))
    # bound on every address (inside this engine's own namespace): reached on the engine's host
    everywhere = bridged_engine.client.containers.create(
        MEDIATOR_IMAGE,
        ["/usr/bin/sleep", "infinity"],
        labels=labels("ESCO_A", 3, "SN-3"),
        volumes=host_mounts(),
        ports={f"{MEDIATOR_PORT}/tcp": None},
    )
    everywhere.start()
    everywhere.reload()
    try:
        assert everywhere.ports[f"{MEDIATOR_PORT}/tcp"][0]["HostIp"] in ("", "0.0.0.0")
        (network,) = container.attrs["NetworkSettings"]["Networks"].values()
        assert network["IPAddress"]
        use_engine(monkeypatch, bridged_engine.address)
        containers = get_instance(esco="ESCO_A")
        assert containers.mediator_address(1, "SN-1") == f"http://{network['IPAddress']}:{MEDIATOR_PORT}"
        # a published port wins over the network address
        assert containers.mediator_address(2, "SN-2") == f"http://127.0.0.1:{host_port(published)}"
        assert containers.mediator_address(3, "SN-3") == f"http://127.0.0.1:{host_port(everywhere)}"
    finally:
        for c in (container, published, everywhere):
            c.remove(force=True)


class CountingProxy:
    """A unix socket in front of the engine's that records each request's target."""

    REQUEST = re.compile(rb"(?m)^([A-Z]+) (\S+) HTTP/1\.[01]\r$")

    def __init__(self, target: Path, path: Path) -> None:
        self.target, self.path = target, path
        self.requests: list[str] = []
        self.server = socket.socket(socket.AF_UNIX)
        self.server.bind(str(path))
        self.server.listen()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self) -> None:
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            upstream = socket.socket(socket.AF_UNIX)
            upstream.connect(str(self.target))
            threading.Thread(target=self._pipe, args=(client, upstream, True), daemon=True).start()
            threading.Thread(target=self._pipe, args=(upstream, client, False), daemon=True).start()

    def _pipe(self, source: socket.socket, sink: socket.socket, record: bool) -> None:
        try:
            while data := source.recv(65536):
                if record:
                    self.requests += [m[2].decode() for m in self.REQUEST.finditer(data) if m[1] == b"GET"]
                sink.sendall(data)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the other direction closed first
        finally:
            source.close()

    def close(self) -> None:
        self.server.close()


def test_one_filtered_list_serves_every_lookup_of_the_run(
    fleet: dict[str, Any], engine: PrivatePodman, monkeypatch: pytest.MonkeyPatch, tmp_path: Path
) -> None:
    proxy = CountingProxy(engine.socket, tmp_path / "proxy.sock")
    try:
        use_engine(monkeypatch, f"unix://{proxy.path}")
        containers = get_instance(esco="ESCO_A")
        for meter in range(1, 10):
            with contextlib.suppress(InventoryError):
                containers.mediator_address(meter, f"SN-{meter}")
    finally:
        proxy.close()
    (request,) = proxy.requests
    path, _, query = request.partition("?")
    assert path == "/v1.41/containers/json"
    assert json.loads(parse_qs(query)["filters"][0]) == {"label": ["ortane.esco=ESCO_A"], "status": ["running"]}


def test_containers_changed_after_start_are_not_seen_until_the_next_run(
    clean: PrivatePodman, monkeypatch: pytest.MonkeyPatch
) -> None:
    first = sleeper(clean, "med-moving-1", labels("ESCO_C", 1, "SN-1"))
    use_engine(monkeypatch, clean.address)
    containers = get_instance(esco="ESCO_C")
    first.stop(timeout=0)
    second = sleeper(clean, "med-moving-2", labels("ESCO_C", 1, "SN-1"))
    assert containers.mediator_address(1, "SN-1") == f"http://127.0.0.1:{host_port(first)}"
    assert get_instance(esco="ESCO_C").mediator_address(1, "SN-1") == f"http://127.0.0.1:{host_port(second)}"


class TestUnreachableEngine:
    @pytest.mark.parametrize(
        "setting, docker_host, shown",
        [
            ("docker:unix://{tmp}/absent.sock", None, "unix://{tmp}/absent.sock"),
            ("docker:", "unix://{tmp}/absent.sock", "unix://{tmp}/absent.sock"),
            ("docker:unix://{tmp}/dead.sock", None, "unix://{tmp}/dead.sock"),  # a socket nobody listens on
            ("docker:tcp://ops:hunter2-secret@127.0.0.1:9", None, "tcp://ops@127.0.0.1:9"),
        ],
    )
    def test_stops_at_start_naming_the_engine_and_no_secret(
        self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, setting: str, docker_host: str | None, shown: str
    ) -> None:
        dead = socket.socket(socket.AF_UNIX)
        dead.bind(str(tmp_path / "dead.sock"))
        dead.close()
        monkeypatch.setenv("MEDIATOR_INVENTORY", setting.format(tmp=tmp_path))
        if docker_host is None:
            monkeypatch.delenv("DOCKER_HOST", raising=False)
        else:
            monkeypatch.setenv("DOCKER_HOST", docker_host.format(tmp=tmp_path))
        with pytest.raises(InventoryError) as caught:
            get_instance(esco="ESCO_A")
        text = str(caught.value)
        assert f"container engine {shown.format(tmp=tmp_path)} cannot be reached (" in text
        assert "hunter2" not in text

    def test_unknown_engine_address_form(self, monkeypatch: pytest.MonkeyPatch) -> None:
        monkeypatch.setenv("MEDIATOR_INVENTORY", "docker:ftp://u:hunter2@engine.internal")
        with pytest.raises(
            InventoryError, match=r"names the engine 'ftp://u@engine.internal'; expected docker:"
        ) as caught:
            get_instance()
        assert "hunter2" not in str(caught.value)
