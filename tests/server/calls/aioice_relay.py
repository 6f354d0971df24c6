#!/usr/bin/python3
# Relayed data both ways through the call relay: aioice allocates on
# "host port user password" and prints the relayed address; a peer socket
# of its own on "peer_host peer_port" receives a datagram sent through the
# allocation (over a channel) and answers it at the relayed address the
# allocation announced, not at the address the datagram came from; the
# answer must reach the client. Each step is printed.
import asyncio
import socket
import sys

from aioice import turn

host, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
peer_host, peer_port = sys.argv[5], int(sys.argv[6])


class Receiver(asyncio.DatagramProtocol):
    def __init__(self):
        self.got = asyncio.get_running_loop().create_future()

    def connection_made(self, transport):
        pass

    def datagram_received(self, data, addr):
        if not self.got.done():
            self.got.set_result((data, addr))


async def main():
    loop = asyncio.get_running_loop()
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind((peer_host, peer_port))
    peer.setblocking(False)
    transport, receiver = await turn.create_turn_endpoint(
        Receiver, server_addr=(host, port), username=user, password=password
    )
    relayed = transport.get_extra_info("sockname")
    print("allocated", relayed[0], relayed[1], flush=True)
    transport.sendto(b"ping", (peer_host, peer_port))
    data, source = await asyncio.wait_for(loop.sock_recvfrom(peer, 100), 10)
    print("peer got", data.decode(), "from", source[0], source[1], flush=True)
    peer.sendto(b"pong", (relayed[0], relayed[1]))
    try:
        data, addr = await asyncio.wait_for(receiver.got, 10)
    except asyncio.TimeoutError:
        print("nothing came back through the relayed address", flush=True)
        sys.exit(1)
    print("client got", data.decode(), "from", addr[0], addr[1], flush=True)
    transport.close()


asyncio.run(asyncio.wait_for(main(), 40))
