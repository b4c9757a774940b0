#!/usr/bin/env python3
"""A link with latency for ssh, as its ProxyCommand: connects stdin and stdout to HOST:PORT and
delays every chunk by UP_MS on its way to the server and DOWN_MS on its way back, order kept,
without one chunk's delay holding back the next.

    bench/delay_relay.py HOST PORT UP_MS DOWN_MS

The event loop's timers round up to whole milliseconds (epoll), so a delay of 1 ms one way and
0 the other gives a round trip of about 2 ms here; measure it on the machine at hand.
"""
import asyncio
import sys

host, port = sys.argv[1], int(sys.argv[2])
up, down = float(sys.argv[3]) / 1000, float(sys.argv[4]) / 1000


async def pump(reader, write, drain, delay):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def sender():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                return
            write(data)
            await drain()

    task = asyncio.create_task(sender())
    while True:
        data = await reader.read(65536)
        await queue.put((loop.time() + delay, data or None))
        if not data:
            break
    await task


async def main():
    loop = asyncio.get_running_loop()
    r, w = await asyncio.open_connection(host, port)
    stdin = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(stdin), sys.stdin.buffer)
    tr, pr = await loop.connect_write_pipe(asyncio.streams.FlowControlMixin, sys.stdout.buffer)
    stdout = asyncio.StreamWriter(tr, pr, None, loop)

    async def drain_sock():
        await w.drain()

    async def drain_out():
        await stdout.drain()

    await asyncio.gather(pump(stdin, w.write, drain_sock, up), pump(r, stdout.write, drain_out, down))


asyncio.run(main())
