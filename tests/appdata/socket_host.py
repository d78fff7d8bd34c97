#!/usr/bin/env python3
"""A stand-in for the host's socket.io server (python-socketio on aiohttp).

Usage: socket_host.py [--refuse N]
Listens on 127.0.0.1 on a free port and prints "PORT <n>". On each
connection to "/player" it greets with "connected" (asking for an
acknowledgement, printed as "ACK <json>"), then answers "authResponse"
false for the first N connections and true afterwards. Prints "CONNECT",
"DISCONNECT" and "EVENT <name> <json>" for what the app sends. A line
"EMIT <event> <json>" on standard input emits to the app.
"""
import asyncio
import json
import sys

import socketio
from aiohttp import web

refuse = 0
if "--refuse" in sys.argv:
    refuse = int(sys.argv[sys.argv.index("--refuse") + 1])

sio = socketio.AsyncServer(async_mode="aiohttp", logger=False, engineio_logger=False)
app = web.Application()
sio.attach(app)
NS = "/player"


def say(line):
    print(line, flush=True)


@sio.on("connect", namespace=NS)
async def on_connect(sid, environ):
    say("CONNECT")

    async def greet():
        global refuse
        ack = await sio.call("connected", namespace=NS, to=sid, timeout=10)
        say("ACK " + json.dumps(ack))
        if refuse > 0:
            refuse -= 1
            await sio.emit("authResponse", {"success": False}, namespace=NS, to=sid)
        else:
            await sio.emit("authResponse", {"success": True}, namespace=NS, to=sid)

    sio.start_background_task(greet)


@sio.on("disconnect", namespace=NS)
async def on_disconnect(sid):
    say("DISCONNECT")


def relay(name):
    async def handler(sid, data=None):
        say("EVENT %s %s" % (name, json.dumps(data)))

    sio.on(name, handler, namespace=NS)


for event in ("keepScreenOn", "isFullScreen", "openFolder", "openSubtitlesSelector", "gllog"):
    relay(event)


async def commands():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        parts = line.decode().strip().split(" ", 2)
        if len(parts) >= 2 and parts[0] == "EMIT":
            data = json.loads(parts[2]) if len(parts) == 3 else None
            await sio.emit(parts[1], data, namespace=NS)


async def main():
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    say("PORT %d" % site._server.sockets[0].getsockname()[1])
    await commands()
    await asyncio.Event().wait()


asyncio.run(main())
