#!/usr/bin/env python3
"""Bitchat private sessions spoken by an independent Noise implementation
(python3-dissononce, Debian), sharing no code with the C++ side.

Usage:
  bitchat_noise_reference.py write OUTPUT.json
      Writes one Noise_XX_25519_ChaChaPoly_SHA256 handshake with an empty
      prologue and empty payloads between two fixed personas, with fixed
      static and ephemeral keys, and the framed transport messages each side
      sends after it: a private message, a read receipt, a delivered receipt
      and a peer state with capabilities 768, each as a 4-byte big-endian
      nonce, the ciphertext and the tag. The committed copy lives in
      testdata/vectors/bitchat-noise/transcript.json.
  bitchat_noise_reference.py live initiator|responder
      Runs one side of a session over stdin and stdout, every message a
      4-byte big-endian length and its bytes: the handshake with fresh keys,
      then 50 framed messages received from the other side in any order
      inside the replay window, then 50 sent in a shuffled order, then a
      last framed message with the text "done 50" that closes the run.
      Any failure ends the script with an error and a non-zero status.
"""
import json
import random
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

WINDOW = 1024
MAX_NONCE = 2**32 - 2


class FixedEphemeralDH(X25519DH):
    """X25519 whose next generated key pair is a given one, so that a
    handshake can be written with a fixed ephemeral key."""

    def __init__(self, ephemeral_private=None):
        super().__init__()
        self._ephemeral = ephemeral_private

    def generate_keypair(self, privatekey=None):
        if privatekey is None and self._ephemeral is not None:
            privatekey, self._ephemeral = PrivateKey(self._ephemeral), None
        return super().generate_keypair(privatekey)


def keypair(private):
    return X25519DH().generate_keypair(PrivateKey(private))


def handshake_state(initiator, static_private, ephemeral_private=None):
    dh = FixedEphemeralDH(ephemeral_private)
    state = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), dh)
    state.initialize(XXHandshakePattern(), initiator, b"", s=dh.generate_keypair(PrivateKey(static_private)))
    return state


class FramedSender:
    def __init__(self, cipherstate):
        self._cipher = cipherstate
        self._nonce = 0

    def seal(self, plaintext):
        if self._nonce > MAX_NONCE:
            raise ValueError("nonce exhausted")
        nonce = self._nonce
        self._cipher.set_nonce(nonce)
        sealed = self._cipher.encrypt_with_ad(b"", plaintext)
        self._nonce += 1
        return nonce.to_bytes(4, "big") + sealed


class FramedReceiver:
    """The receive side of a framed transport cipher: nonces out of order
    inside a window of 1024, each once."""

    def __init__(self, cipherstate):
        self._cipher = cipherstate
        self._highest = None
        self._seen = set()

    def open(self, message):
        if len(message) < 20:
            raise ValueError("short transport message")
        nonce = int.from_bytes(message[:4], "big")
        if self._highest is not None and (nonce in self._seen or self._highest - nonce >= WINDOW):
            raise ValueError("replayed or stale nonce %d" % nonce)
        self._cipher.set_nonce(nonce)
        plaintext = self._cipher.decrypt_with_ad(b"", message[4:])
        self._seen.add(nonce)
        self._highest = nonce if self._highest is None else max(self._highest, nonce)
        self._seen = {n for n in self._seen if self._highest - n < WINDOW}
        return plaintext


def tlv(tag, value):
    if len(value) > 255:
        raise ValueError("field too long")
    return bytes([tag, len(value)]) + value


def private_message(message_id, body):
    return b"\x01" + tlv(0, message_id.encode()) + tlv(1, body.encode())


def receipt(kind, message_id):
    return bytes([{"read": 2, "delivered": 3}[kind]]) + message_id.encode()


def peer_state(capabilities, signing_key):
    encoded = capabilities.to_bytes(8, "little").rstrip(b"\x00") or b"\x00"
    return b"\x21" + b"\x01" + tlv(1, encoded) + tlv(2, signing_key)


PERSONAS = {
    "initiator": {"static": bytes(range(0x01, 0x21)), "ephemeral": bytes(range(0x41, 0x61)),
                  "signing": bytes(range(0x81, 0xA1)), "message": "5f0c6b2e-initiator", "body": "hello from the initiator"},
    "responder": {"static": bytes(range(0x21, 0x41)), "ephemeral": bytes(range(0x61, 0x81)),
                  "signing": bytes(range(0xA1, 0xC1)), "message": "9d3a71f4-responder", "body": "hello back, 👋"},
}


def payloads(role):
    persona = PERSONAS[role]
    other = PERSONAS["responder" if role == "initiator" else "initiator"]
    return [
        ("privateMessage", private_message(persona["message"], persona["body"])),
        ("deliveredReceipt", receipt("delivered", other["message"])),
        ("readReceipt", receipt("read", other["message"])),
        ("peerState", peer_state(768, persona["signing"])),
    ]


def write(path):
    initiator = handshake_state(True, PERSONAS["initiator"]["static"], PERSONAS["initiator"]["ephemeral"])
    responder = handshake_state(False, PERSONAS["responder"]["static"], PERSONAS["responder"]["ephemeral"])
    messages = []
    buffer = bytearray()
    initiator.write_message(b"", buffer)
    messages.append(bytes(buffer))
    responder.read_message(messages[0], bytearray())
    buffer = bytearray()
    responder.write_message(b"", buffer)
    messages.append(bytes(buffer))
    initiator.read_message(messages[1], bytearray())
    buffer = bytearray()
    initiator_ciphers = initiator.write_message(b"", buffer)
    messages.append(bytes(buffer))
    responder_ciphers = responder.read_message(messages[2], bytearray())
    if [len(m) for m in messages] != [32, 96, 64]:
        raise ValueError("unexpected handshake lengths")
    if initiator.symmetricstate.get_handshake_hash() != responder.symmetricstate.get_handshake_hash():
        raise ValueError("handshake hashes differ")

    # The initiator sends with the first split key, the responder with the second.
    senders = {"initiator": FramedSender(initiator_ciphers[0]), "responder": FramedSender(responder_ciphers[1])}
    transport = []
    for role in ("initiator", "responder"):
        for kind, plaintext in payloads(role):
            framed = senders[role].seal(plaintext)
            transport.append({"from": role, "kind": kind, "nonce": int.from_bytes(framed[:4], "big"),
                              "plaintext": plaintext.hex(), "framed": framed.hex()})

    def persona(role):
        keys = PERSONAS[role]
        return {"staticPrivate": keys["static"].hex(), "staticPublic": keypair(keys["static"]).public.data.hex(),
                "ephemeralPrivate": keys["ephemeral"].hex(),
                "ephemeralPublic": keypair(keys["ephemeral"]).public.data.hex()}

    document = {
        "protocol": "Noise_XX_25519_ChaChaPoly_SHA256",
        "prologue": "",
        "writtenBy": "ulvox_protocol/tests/bitchat_noise_reference.py with python3-dissononce",
        "initiator": persona("initiator"),
        "responder": persona("responder"),
        "handshake": [m.hex() for m in messages],
        "handshakeHash": initiator.symmetricstate.get_handshake_hash().hex(),
        "transport": transport,
    }
    with open(path, "w", encoding="utf-8") as out:
        out.write(json.dumps(document, indent=2, ensure_ascii=False) + "\n")


def read_frame(stream):
    head = stream.read(4)
    if len(head) != 4:
        raise EOFError("stream ended")
    length = int.from_bytes(head, "big")
    body = stream.read(length)
    if len(body) != length:
        raise EOFError("stream ended inside a message")
    return body


def write_frame(stream, data):
    stream.write(len(data).to_bytes(4, "big") + data)
    stream.flush()


def live(role):
    initiator = role == "initiator"
    state = handshake_state(initiator, X25519DH().generate_keypair().private.data)
    incoming, outgoing = sys.stdin.buffer, sys.stdout.buffer
    ciphers = None
    for index in range(3):
        if (index % 2 == 0) == initiator:
            buffer = bytearray()
            ciphers = state.write_message(b"", buffer)
            if len(buffer) != [32, 96, 64][index]:
                raise ValueError("unexpected handshake length")
            write_frame(outgoing, bytes(buffer))
        else:
            payload = bytearray()
            ciphers = state.read_message(read_frame(incoming), payload)
            if payload:
                raise ValueError("handshake payload not empty")
    if ciphers is None:
        raise ValueError("handshake did not complete")
    send, receive = (ciphers[0], ciphers[1]) if initiator else (ciphers[1], ciphers[0])
    receiver = FramedReceiver(receive)
    got = set()
    for _ in range(50):
        text = receiver.open(read_frame(incoming)).decode()
        if not text.startswith("cpp ") or text in got:
            raise ValueError("unexpected message " + text)
        got.add(text)
    if got != {"cpp %d" % i for i in range(50)}:
        raise ValueError("missing messages")
    sealed = [None] * 50
    sender = FramedSender(send)
    for i in range(50):
        sealed[i] = sender.seal(("py %d from %s" % (i, role)).encode())
    order = list(range(50))
    random.Random(80).shuffle(order)
    for i in order:
        write_frame(outgoing, sealed[i])
    write_frame(outgoing, sender.seal(b"done 50"))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "write":
        write(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "live" and sys.argv[2] in ("initiator", "responder"):
        live(sys.argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
