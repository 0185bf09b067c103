"""The line-echo protocol on Python's asyncio, standard library only.

Per connection: name the peer with a blocking reverse lookup, log it, read one line, log it,
echo it with a line feed, close. Standard output is block-buffered in 8096 bytes.
"""

import asyncio
import locale
import signal
import socket
import sys

out = open(1, "w", buffering=8096, encoding=locale.getpreferredencoding(False),
           errors="strict", newline="\n", closefd=False)


def peer_name(address):
    try:
        return socket.getnameinfo(address, 0)[0]
    except OSError:
        if len(address) == 2:
            return address[0]
        raw = socket.inet_pton(socket.AF_INET6, address[0])
        words = [int.from_bytes(raw[i:i + 4], "big") for i in range(0, 16, 4)]
        return "(" + ",".join(str(w) for w in words) + ")"


async def serve(reader, writer):
    address = writer.get_extra_info("peername")
    out.write(f"Recieved connection from {peer_name(address)} on port {address[1]}\n")
    try:
        line = await reader.readline()
        if not line:
            raise EOFError("end of file")
        if line.endswith(b"\n"):
            line = line[:-1]
        # Every byte is one character of the same code.
        out.write(f'Recieved data "{line.decode("latin-1")}" from client; echoing..\n')
        writer.write(line + b"\n")
    except (OSError, EOFError, ValueError) as error:
        print(f"asyncio_server: {error}", file=sys.stderr)
    finally:
        writer.close()


def listener():
    infos = socket.getaddrinfo(None, 3556, socket.AF_UNSPEC, socket.SOCK_STREAM, 0,
                               socket.AI_PASSIVE | socket.AI_ADDRCONFIG)
    family, kind, proto, _, address = next(
        (i for i in infos if i[0] == socket.AF_INET6), infos[0])
    # Made by hand: asyncio would set IPV6_V6ONLY and refuse IPv4 clients.
    sock = socket.socket(family, kind, proto)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(address)
    sock.listen(128)
    sock.setblocking(False)
    return sock


async def main():
    server = await asyncio.start_server(serve, sock=listener(), limit=1 << 20)
    out.write("asyncio_server started on port 3556\n")
    out.flush()
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    for number in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(number, lambda: stop.done() or stop.set_result(None))
    async with server:
        await stop
    out.flush()


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    asyncio.run(main())
