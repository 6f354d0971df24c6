#!/usr/bin/python3
# A TURN client of its own for the call relay: aioice allocates on
# "host port user password" and prints the relayed address, then asks for
# a permission and a channel to 127.0.0.1 and prints the answers. A
# refused allocation prints its error code. With a fifth argument, a file
# name, the allocation is held until that file exists.
import asyncio
import os
import sys

from aioice import stun, turn

host, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]


class Receiver(asyncio.DatagramProtocol):
    def connection_made(self, transport):
        pass

    def datagram_received(self, data, addr):
        pass


async def main():
    try:
        transport, _ = await turn.create_turn_endpoint(
            Receiver, server_addr=(host, port), username=user, password=password
        )
    except stun.TransactionFailed as e:
        print("refused", e.response.attributes["ERROR-CODE"][0], flush=True)
        return
    relayed = transport.get_extra_info("sockname")
    print("allocated", relayed[0], relayed[1], flush=True)
    if len(sys.argv) > 5:
        while not os.path.exists(sys.argv[5]):
            await asyncio.sleep(0.05)
    inner = transport._TurnTransport__inner_protocol

    async def ask(method, label, done, **attributes):
        request = stun.Message(message_method=method, message_class=stun.Class.REQUEST)
        for name, value in attributes.items():
            request.attributes[name.replace("_", "-")] = value
        try:
            await inner.request_with_retry(request)
            print(done, flush=True)
        except stun.TransactionFailed as e:
            print(label, e.response.attributes["ERROR-CODE"][0], flush=True)

    peer = ("127.0.0.1", 9)
    await ask(stun.Method.CREATE_PERMISSION, "permission", "permitted", XOR_PEER_ADDRESS=peer)
    await ask(stun.Method.CHANNEL_BIND, "channel", "channel bound", CHANNEL_NUMBER=0x4000, XOR_PEER_ADDRESS=peer)
    await inner.delete()


asyncio.run(asyncio.wait_for(main(), 30))
