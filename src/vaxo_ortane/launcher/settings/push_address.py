"""``PUSHGATEWAY_URL`` read before the run: where the metrics go, and as whom.

``http://HOST:PORT[/PATH]`` or ``https://...``; a bare ``HOST:PORT`` means http,
as prometheus_client takes it. A user and password in the address
(``http://USER:PASSWORD@HOST:PORT``, percent-encoded where needed) are taken out
of it and sent as basic auth: what the push connects to, and what any message
shows, is the address without them.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from urllib.parse import unquote, urlsplit

from vaxo_ortane.util import numbers

SCHEMES = ("http", "https")


@dataclass(frozen=True)
class PushAddress:
    url: str
    username: str | None = field(default=None, repr=False)
    password: str | None = field(default=None, repr=False)


def _shown(raw: str) -> str:
    # Only what follows the last "@": a password with an unencoded "/" or "@" would
    # mislead any parser about where the credentials end.
    head, at, tail = raw.rpartition("@")
    if not at:
        return numbers.shown(raw)
    scheme = head.partition("://")[0] + "://" if "://" in head else ""
    return numbers.shown(f"{scheme}(credentials not shown)@{tail}")


def parse(variable: str, raw: str) -> PushAddress | None:
    """The address ``variable`` holds as ``raw``; None when blank. Raises ValueError naming it."""
    raw = raw.strip()
    if not raw:
        return None
    scheme, sep, _ = raw.partition("://")
    text = raw if sep else f"http://{raw}"
    reason = ""
    try:
        parts = urlsplit(text)
        parts.port  # noqa: B018  # raises for a port that is not a number from 0 to 65535
    except ValueError:
        reason = "its host or port cannot be read"  # the parser's own text may quote a piece of a password
    else:
        if sep and scheme.lower() not in SCHEMES:
            reason = "the scheme must be http or https"
        elif not parts.hostname:
            reason = "it names no host"
        elif "@" in parts.path:
            reason = "an '@' after the host: percent-encode a '/' or '@' in the password"
        elif parts.query or parts.fragment or any(c.isspace() or not c.isprintable() for c in raw):
            reason = "it holds a query, a fragment, a blank or a control character"
    if reason:
        raise ValueError(
            f"{variable}={_shown(raw)} is not a Pushgateway address ({reason}): give http://HOST:PORT, "
            "or http://USER:PASSWORD@HOST:PORT for basic auth"
        )
    host = parts.netloc.rpartition("@")[2]
    url = f"{parts.scheme}://{host}{parts.path}"
    if parts.username is None:
        return PushAddress(url)
    return PushAddress(url, unquote(parts.username), unquote(parts.password or ""))
