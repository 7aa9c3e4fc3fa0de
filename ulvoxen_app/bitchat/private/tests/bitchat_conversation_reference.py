#!/usr/bin/env python3
"""Plays the remote end of a private Bitchat conversation with an
independent Noise implementation (python3-dissononce, Debian), sharing no
code with the C++ side.

Usage:
  bitchat_conversation_reference.py write INPUT.json OUTPUT.json
  bitchat_conversation_reference.py read INPUT.json OUTPUT.json

INPUT holds the fixed static and ephemeral private keys of both ends
("initiatorStatic", "initiatorEphemeral", "responderStatic",
"responderEphemeral", hexadecimal). The script replays the
Noise_XX_25519_ChaChaPoly_SHA256 handshake with an empty prologue and empty
payloads from those keys and acts as the responder.

write: INPUT also holds "messages", a list of {"id": ..., "body": ...};
OUTPUT gets {"packets": [...]}: each message as the responder sends it, a
framed transport message (a 4-byte big-endian nonce, the ciphertext and the
tag, nonces from 0) in hexadecimal, whose plaintext is the payload type
0x01 and the entries of a tag byte, a length byte and the value (tag 0 the
id, tag 1 the body).

read: INPUT also holds "packets", framed transport messages the initiator
sent, in hexadecimal; OUTPUT gets one record per packet,
{"nonce": n, "payloadType": t, "id": ...}, where "id" is the rest of the
plaintext as UTF-8 for a read (0x02) or delivered (0x03) receipt.
Any failure ends the script with an error and a non-zero status.
"""

import json
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState


class FixedEphemeralDH(X25519DH):
    """X25519 whose next generated key pair is a given one."""

    def __init__(self, ephemeral_private):
        super().__init__()
        self._ephemeral = ephemeral_private

    def generate_keypair(self, privatekey=None):
        if privatekey is None and self._ephemeral is not None:
            privatekey, self._ephemeral = PrivateKey(self._ephemeral), None
        return super().generate_keypair(privatekey)


def handshake_state(initiator, static_private, ephemeral_private):
    dh = FixedEphemeralDH(ephemeral_private)
    state = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), dh)
    state.initialize(XXHandshakePattern(), initiator, b"", s=dh.generate_keypair(PrivateKey(static_private)))
    return state


def responder_ciphers(keys):
    initiator = handshake_state(True, bytes.fromhex(keys["initiatorStatic"]),
                                bytes.fromhex(keys["initiatorEphemeral"]))
    responder = handshake_state(False, bytes.fromhex(keys["responderStatic"]),
                                bytes.fromhex(keys["responderEphemeral"]))
    buffer = bytearray()
    initiator.write_message(b"", buffer)
    responder.read_message(bytes(buffer), bytearray())
    buffer = bytearray()
    responder.write_message(b"", buffer)
    initiator.read_message(bytes(buffer), bytearray())
    buffer = bytearray()
    initiator.write_message(b"", buffer)
    ciphers = responder.read_message(bytes(buffer), bytearray())
    # The responder receives with the first split key and sends with the
    # second.
    return ciphers[0], ciphers[1]


def entry(tag, text):
    value = text.encode("utf-8")
    if len(value) > 255:
        raise ValueError("entry too long")
    return bytes([tag, len(value)]) + value


def write(document):
    _, sending = responder_ciphers(document)
    packets = []
    for nonce, message in enumerate(document["messages"]):
        plaintext = bytes([0x01]) + entry(0, message["id"]) + entry(1, message["body"])
        sending.set_nonce(nonce)
        packets.append((nonce.to_bytes(4, "big") + sending.encrypt_with_ad(b"", plaintext)).hex())
    return {"packets": packets}


def read(document):
    receiving, _ = responder_ciphers(document)
    records = []
    for packet in document["packets"]:
        framed = bytes.fromhex(packet)
        nonce = int.from_bytes(framed[:4], "big")
        receiving.set_nonce(nonce)
        plaintext = receiving.decrypt_with_ad(b"", framed[4:])
        record = {"nonce": nonce, "payloadType": plaintext[0]}
        if plaintext[0] in (0x02, 0x03):
            record["id"] = plaintext[1:].decode("utf-8")
        records.append(record)
    return records


def main(mode, input_path, output_path):
    with open(input_path) as source:
        document = json.load(source)
    if mode == "write":
        result = write(document)
    elif mode == "read":
        result = read(document)
    else:
        sys.exit(__doc__)
    with open(output_path, "w") as target:
        json.dump(result, target)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2], sys.argv[3])
