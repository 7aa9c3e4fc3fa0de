#!/usr/bin/env python3
"""Opens what a private Bitchat outbox wrote with an independent Noise
implementation (python3-dissononce, Debian), sharing no code with the C++
side.

Usage:
  bitchat_outbox_reference.py INPUT.json OUTPUT.json

INPUT holds the fixed static and ephemeral private keys of both ends
("initiatorStatic", "initiatorEphemeral", "responderStatic",
"responderEphemeral", hexadecimal) and "packets": the framed transport
messages the initiator sent after the handshake (a 4-byte big-endian
nonce, the ciphertext and the tag), in hexadecimal. The script replays the
Noise_XX_25519_ChaChaPoly_SHA256 handshake with an empty prologue and empty
payloads from those keys, opens every packet at its nonce with the
responder's receiving cipher and writes one record per packet to OUTPUT:
  {"nonce": n, "type": "message", "id": ..., "body": ...} for a private
      message (payload type 0x01: entries of a tag byte, a length byte and
      the value; tag 0 the id, tag 1 the body),
  {"nonce": n, "type": "file", "name": ..., "mime": ..., "content": hex}
      for a private file (payload type 0x20 followed by the v2 file packet:
      entries of a tag byte, a 2-byte big-endian length and the value, the
      content entry (tag 4) with a 4-byte length; tag 1 the name, tag 2 the
      declared size in 4 bytes, tag 3 the MIME type),
  {"nonce": n, "type": "other", "payloadType": t} for anything else.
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


def receiving_cipher(keys):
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
    # The responder receives with the first split key.
    return ciphers[0]


def private_message(body):
    fields = {}
    at = 0
    while at < len(body):
        if at + 2 > len(body):
            raise ValueError("truncated message entry")
        tag, length = body[at], body[at + 1]
        value = body[at + 2:at + 2 + length]
        if len(value) != length:
            raise ValueError("truncated message value")
        fields[tag] = value.decode("utf-8")
        at += 2 + length
    return {"type": "message", "id": fields[0], "body": fields[1]}


def file_packet(body):
    fields = {}
    at = 0
    while at < len(body):
        tag = body[at]
        width = 4 if tag == 4 else 2
        if at + 1 + width > len(body):
            raise ValueError("truncated file entry")
        length = int.from_bytes(body[at + 1:at + 1 + width], "big")
        value = body[at + 1 + width:at + 1 + width + length]
        if len(value) != length:
            raise ValueError("truncated file value")
        fields[tag] = value
        at += 1 + width + length
    if int.from_bytes(fields[2], "big") != len(fields[4]):
        raise ValueError("declared size differs from the content")
    return {"type": "file", "name": fields[1].decode("utf-8"), "mime": fields[3].decode("utf-8"),
            "content": fields[4].hex()}


def main(input_path, output_path):
    with open(input_path) as source:
        document = json.load(source)
    cipher = receiving_cipher(document)
    records = []
    for packet in document["packets"]:
        framed = bytes.fromhex(packet)
        nonce = int.from_bytes(framed[:4], "big")
        cipher.set_nonce(nonce)
        plaintext = cipher.decrypt_with_ad(b"", framed[4:])
        if plaintext[0] == 0x01:
            record = private_message(plaintext[1:])
        elif plaintext[0] == 0x20:
            record = file_packet(plaintext[1:])
        else:
            record = {"type": "other", "payloadType": plaintext[0]}
        record["nonce"] = nonce
        records.append(record)
    with open(output_path, "w") as target:
        json.dump(records, target)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
