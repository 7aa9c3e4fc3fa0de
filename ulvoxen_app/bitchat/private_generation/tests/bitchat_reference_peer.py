#!/usr/bin/env python3
"""A foreign Bitchat peer for private conversations, played with the
reference packet layouts (ulvox_protocol/tests/bitchat_reference.py) and an
independent Noise implementation (python3-dissononce, Debian, through
ulvox_protocol/tests/bitchat_noise_reference.py), sharing no code with the
C++ side.

Usage: bitchat_reference_peer.py
Reads one JSON object a line on standard input and answers each with one
JSON object a line on standard output; byte strings are lower-case
hexadecimal, packets whole Bitchat packets as they go over a link.

  {"op": "start", "noisePrivate", "signingSeed", "nickname", "capabilities"}
      -> {"peer", "noiseKey", "signingKey"}
  {"op": "announce", "timestamp"}      -> {"packets": [signed announcement]}
  {"op": "receive", "packet", "timestamp"}
      -> {"packets": [...], "events": [...]}: answers a handshake message
         addressed to this peer, opens its private packets, answers a
         private message with a delivered receipt and a completed
         handshake with this peer's peer state. Events: {"kind":
         "established", "initiator": bool}, {"kind": "message", "id",
         "body"}, {"kind": "delivered" | "read", "id"}, {"kind":
         "peerState", "capabilities"}, {"kind": "other", "type"}.
  {"op": "send", "id", "body", "timestamp"} -> {"packets": [private message]}
  {"op": "read", "id", "timestamp"}   -> {"packets": [read receipt]}
  {"op": "initiate", "timestamp"}     -> {"packets": [first handshake message]}
  {"op": "rekey", "noisePrivate"}      -> {"noiseKey"}: later handshakes use
      that static key while packets keep the old sender id
  {"op": "garbage", "size", "timestamp"}
      -> {"packets": [a private packet of that many random bytes, which
         opens under no session]}

The peer to talk to is the sender of the first packet received.

A private packet before a session, a handshake message out of turn or a
packet that does not open ends the script with an error and a non-zero
status.
"""
import json
import os
import secrets
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.normpath(os.path.join(HERE, "../../../../ulvox_protocol/tests")))

import bitchat_noise_reference as noise  # noqa: E402
import bitchat_reference as layout  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey  # noqa: E402

HANDSHAKE = 16
ENCRYPTED = 17


class Peer:
    def __init__(self, request):
        self.noise_private = bytes.fromhex(request["noisePrivate"])
        self.noise_key = X25519PrivateKey.from_private_bytes(self.noise_private).public_key().public_bytes(
            layout.RAW, layout.RAW_PUBLIC)
        self.signing = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(request["signingSeed"]))
        self.signing_key = self.signing.public_key().public_bytes(layout.RAW, layout.RAW_PUBLIC)
        self.nickname = request["nickname"]
        self.capabilities = request["capabilities"]
        self.sender = layout.peer_id(self.noise_key)
        self.remote = None
        self.handshake = None
        self.initiator = False
        self.sending = None
        self.receiving = None

    def rekey(self, noise_private):
        self.noise_private = noise_private
        self.noise_key = X25519PrivateKey.from_private_bytes(noise_private).public_key().public_bytes(
            layout.RAW, layout.RAW_PUBLIC)
        return {"noiseKey": self.noise_key.hex()}

    def started(self):
        return {"peer": self.sender.hex(), "noiseKey": self.noise_key.hex(), "signingKey": self.signing_key.hex()}

    def private(self, kind, payload, timestamp):
        layout.TIMESTAMP = timestamp
        return layout.pad(layout.packet(1, kind, 7, 0, self.sender, payload, recipient=self.remote)).hex()

    def sealed(self, plaintext, timestamp):
        if self.sending is None:
            raise ValueError("no session to send on")
        return self.private(ENCRYPTED, self.sending.seal(plaintext), timestamp)

    def announce(self, timestamp):
        layout.TIMESTAMP = timestamp
        payload = layout.announcement(self.nickname, self.noise_key, self.signing_key)
        signature = self.signing.sign(layout.preimage(1, 1, 0, self.sender, payload, timestamp=timestamp))
        return [layout.packet(1, 1, 7, 0, self.sender, payload, signature=signature).hex()]

    def initiate(self, timestamp):
        if self.remote is None:
            raise ValueError("no peer to start a handshake with")
        self.handshake = noise.handshake_state(True, self.noise_private, secrets.token_bytes(32))
        self.initiator = True
        buffer = bytearray()
        self.handshake.write_message(b"", buffer)
        return [self.private(HANDSHAKE, bytes(buffer), timestamp)]

    def establish(self, ciphers, timestamp, packets, events):
        first, second = ciphers
        # The initiator sends with the first split key, the responder with the second.
        self.sending = noise.FramedSender(first if self.initiator else second)
        self.receiving = noise.FramedReceiver(second if self.initiator else first)
        self.handshake = None
        events.append({"kind": "established", "initiator": self.initiator})
        packets.append(self.sealed(noise.peer_state(self.capabilities, self.signing_key), timestamp))

    def on_handshake(self, message, timestamp, packets, events):
        if len(message) == 32:
            self.handshake = noise.handshake_state(False, self.noise_private, secrets.token_bytes(32))
            self.initiator = False
            self.handshake.read_message(message, bytearray())
            buffer = bytearray()
            self.handshake.write_message(b"", buffer)
            packets.append(self.private(HANDSHAKE, bytes(buffer), timestamp))
        elif len(message) == 96 and self.handshake is not None and self.initiator:
            self.handshake.read_message(message, bytearray())
            buffer = bytearray()
            ciphers = self.handshake.write_message(b"", buffer)
            packets.append(self.private(HANDSHAKE, bytes(buffer), timestamp))
            self.establish(ciphers, timestamp, packets, events)
        elif len(message) == 64 and self.handshake is not None and not self.initiator:
            self.establish(self.handshake.read_message(message, bytearray()), timestamp, packets, events)
        else:
            raise ValueError("handshake message of %d bytes out of turn" % len(message))

    def on_private(self, message, timestamp, packets, events):
        if self.receiving is None:
            raise ValueError("private packet before a session")
        plaintext = self.receiving.open(message)
        kind = plaintext[0]
        if kind == 0x01:
            fields = {}
            at = 1
            while at < len(plaintext):
                tag, length = plaintext[at], plaintext[at + 1]
                fields[tag] = plaintext[at + 2:at + 2 + length].decode("utf-8")
                at += 2 + length
            events.append({"kind": "message", "id": fields[0], "body": fields[1]})
            packets.append(self.sealed(noise.receipt("delivered", fields[0]), timestamp))
        elif kind in (0x02, 0x03):
            events.append({"kind": "read" if kind == 0x02 else "delivered", "id": plaintext[1:].decode("utf-8")})
        elif kind == 0x21:
            length = plaintext[3]
            if plaintext[1] != 0x01 or plaintext[2] != 0x01:
                raise ValueError("unexpected peer state layout")
            capabilities = int.from_bytes(plaintext[4:4 + length], "little")
            events.append({"kind": "peerState", "capabilities": capabilities})
        else:
            events.append({"kind": "private", "type": kind})

    def receive(self, data, timestamp):
        _, kind, _, _, sender, recipient, _, payload, _ = layout.parse(data)
        packets, events = [], []
        if kind in (HANDSHAKE, ENCRYPTED):
            if recipient != self.sender:
                raise ValueError("private packet for another peer")
            self.remote = sender
            if kind == HANDSHAKE:
                self.on_handshake(payload, timestamp, packets, events)
            else:
                self.on_private(payload, timestamp, packets, events)
        else:
            if self.remote is None:
                self.remote = sender
            events.append({"kind": "other", "type": kind})
        return {"packets": packets, "events": events}


def main():
    peer = None
    for line in sys.stdin:
        request = json.loads(line)
        op = request["op"]
        timestamp = request.get("timestamp", layout.TIMESTAMP)
        if op == "start":
            peer = Peer(request)
            answer = peer.started()
        elif op == "announce":
            answer = {"packets": peer.announce(timestamp)}
        elif op == "receive":
            answer = peer.receive(bytes.fromhex(request["packet"]), timestamp)
        elif op == "send":
            answer = {"packets": [peer.sealed(noise.private_message(request["id"], request["body"]), timestamp)]}
        elif op == "read":
            answer = {"packets": [peer.sealed(noise.receipt("read", request["id"]), timestamp)]}
        elif op == "rekey":
            answer = peer.rekey(bytes.fromhex(request["noisePrivate"]))
        elif op == "garbage":
            answer = {"packets": [peer.private(ENCRYPTED, secrets.token_bytes(request["size"]), timestamp)]}
        elif op == "initiate":
            answer = {"packets": peer.initiate(timestamp)}
        else:
            raise ValueError("unknown op " + op)
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
