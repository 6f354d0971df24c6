#!/usr/bin/python3
# A second, independent TURN client: aioice allocates on the relay given as
# "host port user password" (after its 401 exchange), asks for a permission
# with its own CreatePermission request, sends through a channel to an echo
# peer of its own and reads the echo, waits for one refresh of its short
# allocation, and deletes the allocation. Prints what it did; exit 0 when
# all of it worked.
import asyncio
import logging
import sys

from aioice import stun, turn

host, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]


class Records(logging.Handler):
    def __init__(self):
        super().__init__()
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


class Echo(asyncio.DatagramProtocol):
    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        self.transport.sendto(data, addr)


class Receiver(asyncio.DatagramProtocol):
    def __init__(self):
        self.received = asyncio.Queue()

    def connection_made(self, transport):
        pass

    def datagram_received(self, data, addr):
        self.received.put_nowait((data, addr))


async def main():
    records = Records()
    log = logging.getLogger("aioice.turn")
    log.setLevel(logging.INFO)
    log.addHandler(records)
    loop = asyncio.get_running_loop()
    echo_transport, _ = await loop.create_datagram_endpoint(Echo, local_addr=("127.0.0.1", 0))
    peer = echo_transport.get_extra_info("sockname")

    transport, receiver = await turn.create_turn_endpoint(
        Receiver, server_addr=(host, port), username=user, password=password, lifetime=3
    )
    relayed = transport.get_extra_info("sockname")
    print("allocated", relayed[0], relayed[1], flush=True)
    inner = transport._TurnTransport__inner_protocol

    request = stun.Message(message_method=stun.Method.CREATE_PERMISSION, message_class=stun.Class.REQUEST)
    request.attributes["XOR-PEER-ADDRESS"] = peer
    await inner.request_with_retry(request)
    print("permitted", flush=True)

    transport.sendto(b"hello through a channel", peer)
    data, addr = await asyncio.wait_for(receiver.received.get(), 10)
    assert data == b"hello through a channel", data
    assert tuple(addr) == tuple(peer), (addr, peer)
    print("echoed", flush=True)

    # The allocation lives 3 seconds; aioice refreshes it after 2.5.
    for _ in range(200):
        if any("refreshed" in m for m in records.messages):
            break
        await asyncio.sleep(0.05)
    assert any("refreshed" in m for m in records.messages), records.messages
    print("refreshed", flush=True)

    await inner.delete()
    assert any("deleted" in m for m in records.messages), records.messages
    print("deleted", flush=True)
    echo_transport.close()


asyncio.run(asyncio.wait_for(main(), 30))
