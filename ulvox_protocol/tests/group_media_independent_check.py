"""Reads and writes group media parcels apart from the C++ code.

Takes a JSON file: "parcel" (hexadecimal bytes of a parcel sealed by the C++
code), "signing" (the sender's Ed25519 public key, hexadecimal), "recipient"
(the recipient's X25519 private key, hexadecimal), and for the parcel to
make here "seed" (the sender's Ed25519 seed), "recipientPublic" (the
recipient's X25519 public key), "header" (the header fields) and
"plaintext" (hexadecimal). Writes what cbor2, PyNaCl and cryptography make
of the first parcel, and the second parcel's bytes.
"""
import base64
import hashlib
import json
import os
import sys

import cbor2
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from nacl.signing import SigningKey, VerifyKey

FRAME_LABEL = "ulvox/group/media/frame/v1"
SEAL_LABEL = b"ulvox/group/media/v1"


def context(fields):
    acknowledged = fields.get(7)
    header = [fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6],
              acknowledged.hex() if acknowledged is not None else None]
    return base64.b64encode(cbor2.dumps(header)).decode("ascii")


def key_for(shared, salt):
    if shared == bytes(32):
        raise ValueError("all-zero shared secret")
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt.encode("utf-8"), info=SEAL_LABEL).derive(shared)


def read(parcel_hex, signing_hex, recipient_hex):
    outer = cbor2.loads(bytes.fromhex(parcel_hex))
    assert isinstance(outer, list) and len(outer) == 2
    body, signature = outer
    assert isinstance(body, bytes) and isinstance(signature, bytes) and len(signature) == 64
    VerifyKey(bytes.fromhex(signing_hex)).verify(cbor2.dumps([FRAME_LABEL, body]), signature)
    fields = cbor2.loads(body)
    salt = context(fields)
    private = X25519PrivateKey.from_private_bytes(bytes.fromhex(recipient_hex))
    shared = private.exchange(X25519PublicKey.from_public_bytes(fields[8]))
    sealed = fields[9]
    plaintext = ChaCha20Poly1305(key_for(shared, salt)).decrypt(sealed[:12], sealed[12:], salt.encode("utf-8"))
    return {
        "id": hashlib.sha256(body).hexdigest(),
        "context": salt,
        "kind": fields[6],
        "route": fields[10].hex() if 10 in fields else None,
        "plaintext": plaintext.hex(),
    }


def write(seed_hex, recipient_public_hex, header, plaintext_hex):
    fields = {0: 1, 1: header["groupId"], 2: header["epoch"], 3: header["sender"], 4: header["recipient"],
              5: header["postId"], 6: header["kind"]}
    if header.get("route"):
        fields[10] = bytes.fromhex(header["route"])
        fields[11] = header["routeRevision"]
    salt = context(fields)
    ephemeral = X25519PrivateKey.generate()
    shared = ephemeral.exchange(X25519PublicKey.from_public_bytes(bytes.fromhex(recipient_public_hex)))
    nonce = os.urandom(12)
    sealed = nonce + ChaCha20Poly1305(key_for(shared, salt)).encrypt(
        nonce, bytes.fromhex(plaintext_hex), salt.encode("utf-8"))
    fields[8] = ephemeral.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    fields[9] = sealed
    body = cbor2.dumps(fields, canonical=True)
    signature = SigningKey(bytes.fromhex(seed_hex)).sign(cbor2.dumps([FRAME_LABEL, body])).signature
    return cbor2.dumps([body, signature]).hex()


def main():
    with open(sys.argv[1], encoding="utf-8") as source:
        run = json.load(source)
    out = {
        "read": read(run["parcel"], run["signing"], run["recipient"]),
        "written": write(run["seed"], run["recipientPublic"], run["header"], run["plaintext"]),
    }
    json.dump(out, sys.stdout, ensure_ascii=True)


if __name__ == "__main__":
    main()
