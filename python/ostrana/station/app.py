"""The station's HTTP side: the page, its JSON API and the server-sent events that keep it live."""

from __future__ import annotations

import asyncio
import json
import os

from aiohttp import web

from .guard import page_headers
from .record import rows_as_csv, rows_as_json_lines

STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
EVENT_GAP_SECONDS = 0.2  # at most five state events a second to each page
KEEPALIVE_SECONDS = 15.0
HISTORY_STATUSES = ("running", "passed", "failed", "interrupted")


def _error(status: int, text: str) -> web.Response:
    return web.json_response({"error": text}, status=status)


class Station:
    """What the handlers share: the runner, the record, the image folder, the guard."""

    def __init__(self, *, name, runner, record, folder, guard):
        self.name = name
        self.runner = runner
        self.record = record
        self.folder = folder
        self.guard = guard
        self.version = 0
        self.changed = asyncio.Event()
        self.closing = False

    def close(self) -> None:
        """Ends the event streams, so that the server need not wait for them."""
        self.closing = True
        self.changed.set()

    def touch(self) -> None:
        self.version += 1
        self.changed.set()

    def state(self) -> dict:
        try:
            names = self.folder.names()
        except OSError as e:
            names = []
            print("station: the image folder cannot be read: %s" % e)
        return {"station": self.name, "images": self.runner.images, "image_names": names,
                "ports": self.runner.state(), "counters": self.runner.counters(), "auto": self.runner.auto,
                "token_needed": self.guard.token is not None}


async def _json_body(request) -> dict:
    try:
        body = await request.json()
    except ValueError:
        raise web.HTTPBadRequest(text=json.dumps({"error": "the body is not JSON: send an object"}),
                                 content_type="application/json")
    if not isinstance(body, dict):
        raise web.HTTPBadRequest(text=json.dumps({"error": "send a JSON object"}), content_type="application/json")
    return body


def make_app(station: Station) -> web.Application:
    app = web.Application(middlewares=[page_headers, station.guard.middleware], client_max_size=64 * 1024)
    routes = web.RouteTableDef()

    @routes.get("/")
    async def page(request):
        return web.FileResponse(os.path.join(STATIC, "index.html"))

    @routes.get("/favicon.ico")
    async def favicon(request):
        return web.Response(status=204)  # no icon: the browser asks, and is told so quietly

    @routes.get("/api/state")
    async def state(request):
        return web.json_response(station.state())

    @routes.get("/api/events")
    async def events(request):
        response = web.StreamResponse(headers={"Content-Type": "text/event-stream", "Cache-Control": "no-store",
                                               "X-Accel-Buffering": "no"})
        await response.prepare(request)
        sent = -1
        try:
            while not station.closing:
                if station.version != sent:
                    sent = station.version
                    data = json.dumps(station.state())
                    await response.write(("event: state\ndata: %s\n\n" % data).encode())
                    await asyncio.sleep(EVENT_GAP_SECONDS)
                    continue
                station.changed.clear()
                try:
                    await asyncio.wait_for(station.changed.wait(), KEEPALIVE_SECONDS)
                except asyncio.TimeoutError:
                    await response.write(b": keepalive\n\n")
        except (ConnectionResetError, asyncio.CancelledError):
            pass
        return response

    @routes.post("/api/images")
    async def images(request):
        body = await _json_body(request)
        loader, firmware = body.get("loader"), body.get("firmware")
        if not isinstance(loader, str) or not isinstance(firmware, str):
            return _error(400, "give both images by name: {\"loader\": NAME, \"firmware\": NAME}")
        if any(t["running"] for t in station.runner.tiles.values()):
            return _error(409, "ports are flashing: stop them or let them end before changing the images")
        from .images import ImageRefused
        try:
            chosen = await asyncio.get_running_loop().run_in_executor(None, station.folder.choose, loader,
                                                                      firmware)
        except ImageRefused as e:
            return _error(400, str(e))
        station.runner.images = chosen
        station.touch()
        return web.json_response(chosen)

    def _port_of(body):
        port = body.get("port")
        if port is not None and not isinstance(port, (str, int)):
            raise web.HTTPBadRequest(text=json.dumps({"error": "give the port as its name, e.g. \"5\""}),
                                     content_type="application/json")
        return None if port is None else str(port)

    @routes.post("/api/start")
    async def start(request):
        port = _port_of(await _json_body(request))
        runner = station.runner
        if port is None:
            if not runner.images or not runner.images.get("ok"):
                return _error(409, "choose the loader and firmware images first (and use images that pass "
                                   "their check)")
            return web.json_response({"started": runner.start_all()})
        if port not in runner.tiles:
            return _error(404, "there is no port %s: choose one of the tiles" % port)
        why = runner.start(port)
        if why:
            return _error(409, why)
        return web.json_response({"started": [port]})

    @routes.post("/api/stop")
    async def stop(request):
        port = _port_of(await _json_body(request))
        if port is None:
            station.runner.stop_all()
            return web.json_response({"stopping": "all"})
        if port not in station.runner.tiles:
            return _error(404, "there is no port %s: choose one of the tiles" % port)
        station.runner.stop(port)
        return web.json_response({"stopping": port})

    @routes.post("/api/auto")
    async def auto(request):
        on = (await _json_body(request)).get("on")
        if not isinstance(on, bool):
            return _error(400, "give {\"on\": true} or {\"on\": false}")
        station.runner.set_auto(on)
        return web.json_response({"auto": on})

    @routes.post("/api/login")
    async def login(request):
        given = (await _json_body(request)).get("token")
        response = web.json_response({"ok": True})
        if not station.guard.login(response, given):
            return _error(401, "that is not this station's token: it was printed when the station started")
        return response

    def _history(request) -> list:
        q = request.query
        status = q.get("status") or None
        if status is not None and status not in HISTORY_STATUSES:
            raise web.HTTPBadRequest(text=json.dumps({"error": "status is one of " + ", ".join(HISTORY_STATUSES)}),
                                     content_type="application/json")
        try:
            limit = int(q.get("limit") or 500)
        except ValueError:
            raise web.HTTPBadRequest(text=json.dumps({"error": "limit is a number of rows"}),
                                     content_type="application/json")
        try:
            return station.record.history(port=q.get("port") or None, status=status,
                                          since=q.get("since") or None, until=q.get("until") or None,
                                          limit=max(1, min(limit, 100000)))
        except ValueError as e:
            raise web.HTTPBadRequest(text=json.dumps({"error": str(e)}), content_type="application/json")

    @routes.get("/api/history")
    async def history(request):
        return web.json_response(_history(request))

    @routes.get("/api/history.csv")
    async def history_csv(request):
        return web.Response(text=rows_as_csv(_history(request)), content_type="text/csv",
                            headers={"Content-Disposition": 'attachment; filename="%s-history.csv"'
                                     % _file_safe(station.name)})

    @routes.get("/api/history.jsonl")
    async def history_jsonl(request):
        return web.Response(text=rows_as_json_lines(_history(request)), content_type="application/x-ndjson",
                            headers={"Content-Disposition": 'attachment; filename="%s-history.jsonl"'
                                     % _file_safe(station.name)})

    @routes.get(r"/api/trace/{row_id:\d+}")
    async def trace(request):
        path = station.runner.trace_path(int(request.match_info["row_id"]))
        if path is None:
            return _error(404, "no wire trace is kept for update %s (only failed updates of this station "
                               "run keep one)" % request.match_info["row_id"])
        return web.FileResponse(path, headers={"Content-Type": "text/plain; charset=utf-8"})

    routes.static("/static", STATIC, follow_symlinks=False)
    app.add_routes(routes)
    return app


def _file_safe(name: str) -> str:
    return "".join(c if c.isalnum() or c in "-_." else "_" for c in name) or "station"
