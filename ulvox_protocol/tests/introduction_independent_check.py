#!/usr/bin/env python3
"""Recomputes one contact introduction from its public definitions, apart from
the C++ code: the two commitments, the transcript, the X25519 secret, the
participants' MACs and activations, and the recognition key.

Usage: introduction_independent_check.py INPUT.json
INPUT holds the run's values in hexadecimal (see introduction_independent_check_test.cpp);
the result is printed as one JSON object of hexadecimal texts. Signatures are
verified here too; a signature that does not verify ends the script with an error.

Needs python3-cryptography (Debian).
"""
import base64
import hashlib
import hmac
import json
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

LABEL = "ulvox/introduction/v1"


def head(major, value):
    if value < 24:
        return bytes([major << 5 | value])
    for extra, size in ((24, 1), (25, 2), (26, 4), (27, 8)):
        if value < 1 << (8 * size):
            return bytes([major << 5 | extra]) + value.to_bytes(size, "big")
    raise ValueError("integer too large")


def cbor(value):
    """Canonical CBOR of texts, integers, byte strings and lists."""
    if isinstance(value, bool):
        raise TypeError("no booleans here")
    if isinstance(value, int):
        return head(0, value) if value >= 0 else head(1, -1 - value)
    if isinstance(value, bytes):
        return head(2, len(value)) + value
    if isinstance(value, str):
        data = value.encode("utf-8")
        return head(3, len(data)) + data
    if isinstance(value, list):
        return head(4, len(value)) + b"".join(cbor(item) for item in value)
    raise TypeError(type(value))


def packed_uid(uid):
    return base64.b64encode(base64.urlsafe_b64decode(uid)).decode("ascii")


def opening_list(opening):
    return [
        opening["peer"],
        opening["name"],
        bytes.fromhex(opening["signing"]),
        bytes.fromhex(opening["recipient"]),
        bytes.fromhex(opening["discoverySigning"]),
        bytes.fromhex(opening["discoveryRecipient"]),
        opening["generation"],
        bytes.fromhex(opening["agreementKey"]),
        bytes.fromhex(opening["nonce"]),
    ]


def commitment(opening, presenter, role, uid):
    items = opening_list(opening)
    statement = [LABEL + "/commit", 1, packed_uid(uid), role, presenter, items[0], items[1], items[2], items[3],
                 items[7], items[8]]
    return hashlib.sha256(cbor(statement)).digest()


def derive(shared, transcript, name):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=transcript,
                info=(LABEL + "/" + name).encode("utf-8")).derive(shared)


def mac(shared, transcript, name, items):
    return hmac.new(derive(shared, transcript, name), cbor(items), hashlib.sha256).digest()


def main():
    with open(sys.argv[1], encoding="utf-8") as file:
        run = json.load(file)
    uid = run["uid"]
    presenter = run["presenter"]
    first, second = run["first"], run["second"]
    transcript = hashlib.sha256(
        cbor([LABEL + "/transcript", 1, packed_uid(uid), presenter, 0, opening_list(first), 1,
              opening_list(second)])).digest()
    own = X25519PrivateKey.from_private_bytes(bytes.fromhex(run["firstSeed"]))
    shared = own.exchange(X25519PublicKey.from_public_bytes(bytes.fromhex(second["agreementKey"])))

    signatures = [bytes.fromhex(run["firstSignature"]), bytes.fromhex(run["secondSignature"])]
    for role, opening in enumerate((first, second)):
        statement = cbor([LABEL + "/auth", transcript, role])
        Ed25519PublicKey.from_public_bytes(bytes.fromhex(opening["signing"])).verify(signatures[role], statement)
    auth = [mac(shared, transcript, "auth/%d" % role, [transcript, signatures[role]]) for role in (0, 1)]
    proofs = [transcript, signatures[0], auth[0], signatures[1], auth[1]]
    activation = [mac(shared, transcript, "activate/%d" % role, proofs) for role in (0, 1)]
    print(json.dumps({
        "commitments": [commitment(first, presenter, 0, uid).hex(), commitment(second, presenter, 1, uid).hex()],
        "transcript": transcript.hex(),
        "auth": [value.hex() for value in auth],
        "activation": [value.hex() for value in activation],
        "recognition": derive(shared, transcript, "recognition").hex(),
    }))


if __name__ == "__main__":
    main()
