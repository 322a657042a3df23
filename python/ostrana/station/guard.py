"""Who may talk to the station: the Host of every request must be one of the station's own names
(a page of another site that a DNS name was turned to this address gets nothing), every POST must
come from the station's own page (its Origin) with a JSON body (a form of another site cannot send
one without the browser asking first), and off the loopback every /api/ request needs the token."""

from __future__ import annotations

import hashlib
import hmac
import ipaddress
import socket
from urllib.parse import urlsplit

from aiohttp import web

LOGIN_PATH = "/api/login"


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def needs_token(listen: str) -> bool:
    """Every address but the loopback's usual names needs the token, another one of the loopback
    range (127.0.0.2) too: only the default set-up is left without it."""
    return listen not in ("127.0.0.1", "::1", "localhost")


def is_any_address(host: str) -> bool:
    return host in ("0.0.0.0", "::", "")


def station_names(listen: str, extra: list) -> set:
    """The host names the station answers to: the listen address, the loopback names when it
    listens there, this machine's names when it listens on every address, and --allow-host."""
    names = {listen.lower().strip("[]")}
    if is_loopback(listen):
        names |= {"localhost", "127.0.0.1", "::1"}
    if is_any_address(listen):
        names.discard(listen)
        names |= {"localhost", "127.0.0.1", "::1"}
        for name in {socket.gethostname(), socket.getfqdn()}:
            if name:
                names.add(name.lower())
                try:
                    names |= {info[4][0] for info in socket.getaddrinfo(name, None)}
                except OSError:
                    pass
        names |= _outward_addresses()
    names |= {n.lower().strip("[]") for n in extra if n}
    return names


def _outward_addresses() -> set:
    """The addresses this machine reaches the network by (a host name often resolves only to a
    loopback address): the source address a datagram socket would use; nothing is sent."""
    found = set()
    for family, target in ((socket.AF_INET, ("192.0.2.1", 9)), (socket.AF_INET6, ("2001:db8::1", 9))):
        try:
            with socket.socket(family, socket.SOCK_DGRAM) as probe:
                probe.connect(target)
                found.add(probe.getsockname()[0])
        except OSError:
            continue
    return found


def split_authority(authority: str, default_port: int):
    """("name", port) of a Host header or an Origin's netloc; None when it cannot be read."""
    try:
        parts = urlsplit("//" + authority)
        host = (parts.hostname or "").lower()
        port = parts.port if parts.port is not None else default_port
    except ValueError:
        return None
    if not host:
        return None
    return host, port


def _refuse(status: int, error: str) -> web.Response:
    return web.json_response({"error": error}, status=status)


class Guard:
    def __init__(self, *, listen: str, names: set, token: str | None):
        self.listen = listen
        self.names = names
        self.token = token
        self.port = None  # set once the socket is bound

    @property
    def cookie_name(self) -> str:
        # Cookies do not tell ports apart: two stations of one machine each keep their own.
        return "ostrana_station_%s" % self.port

    def _host_ok(self, request):
        found = split_authority(request.headers.get("Host", ""), 80)
        if found is None or found[0] not in self.names or found[1] != self.port:
            return None
        return found

    def _cookie_value(self) -> str:
        # A digest of the token: any --token is a valid cookie value, and the cookie jar does not
        # hold the token itself.
        return hashlib.sha256(("ostrana station cookie\0" + self.token).encode()).hexdigest()

    def token_ok(self, request) -> bool:
        if self.token is None:
            return True
        auth = request.headers.get("Authorization", "")
        if auth.startswith("Bearer "):
            return hmac.compare_digest(auth[len("Bearer "):].strip().encode(), self.token.encode())
        cookie = request.cookies.get(self.cookie_name)
        return cookie is not None and hmac.compare_digest(cookie.encode(), self._cookie_value().encode())

    @web.middleware
    async def middleware(self, request, handler):
        host = self._host_ok(request)
        if host is None:
            return _refuse(403, "this station answers only to its own address (%s): open the page by that "
                                "name, or start the station with --allow-host NAME"
                           % ", ".join(sorted(self.names)))
        if request.method not in ("GET", "HEAD"):
            origin = request.headers.get("Origin")
            parts = urlsplit(origin) if origin else None
            seen = split_authority(parts.netloc, 80) if parts and parts.scheme == "http" else None
            if seen is None or seen != host:
                return _refuse(403, "a change is taken only from the station's own page: open "
                                    "http://%s:%d/ and use its buttons" % (host[0], self.port))
            if request.content_type != "application/json":
                return _refuse(403, "send the request as JSON (Content-Type: application/json), "
                                    "as the station's page does")
        if request.path.startswith("/api/") and request.path != LOGIN_PATH and not self.token_ok(request):
            return _refuse(401, "this station needs its token (printed when it started): enter it on the page, "
                                "or send it as 'Authorization: Bearer TOKEN'")
        response = await handler(request)
        return response

    def login(self, response: web.StreamResponse, given) -> bool:
        """Sets the token cookie when `given` is the token."""
        if self.token is None:
            return True
        if not isinstance(given, str) or not hmac.compare_digest(given.encode(), self.token.encode()):
            return False
        # HttpOnly: no script reads it; SameSite=Strict: no other site's request carries it. Not
        # Secure: the station serves plain HTTP, where a Secure cookie would never be sent back.
        response.set_cookie(self.cookie_name, self._cookie_value(), httponly=True, samesite="Strict", path="/")
        return True


@web.middleware
async def page_headers(request, handler):
    """The page runs only its own files and is shown in no frame of another site."""
    response = await handler(request)
    response.headers.setdefault("Content-Security-Policy",
                                "default-src 'self'; frame-ancestors 'none'; form-action 'self'")
    response.headers.setdefault("X-Content-Type-Options", "nosniff")
    response.headers.setdefault("Referrer-Policy", "no-referrer")
    response.headers.setdefault("Cache-Control", "no-store")
    return response
