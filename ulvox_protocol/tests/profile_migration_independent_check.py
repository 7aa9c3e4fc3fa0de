#!/usr/bin/env python3
"""Writes the values of a profile transfer from their public definitions, apart
from the C++ code: every frame, the manifest digest of a record sequence, a
binding's challenge, an activation signed with the account's Ed25519 key (and
one signed over the binding's encoding instead), and migrated contacts.

Usage: profile_migration_independent_check.py
Prints one JSON object of hexadecimal texts (see
profile_migration_independent_check_test.cpp).

Needs python3-cbor2 and python3-nacl (Debian).
"""
import base64
import hashlib
import json

import cbor2
from nacl.signing import SigningKey

ACCOUNT_SEED = bytes([0x11] * 32)
TRANSFER_ID = bytes(range(1, 19))
RECEIVER = hashlib.sha256(bytes([0x44] * 32)).digest()
GENERATION = 2147483646


def cbor(value):
    return cbor2.dumps(value, canonical=True)


def main():
    account = SigningKey(ACCOUNT_SEED)
    signing_public = bytes(account.verify_key)
    account_fp = hashlib.sha256(signing_public).digest()

    records = [
        (0, b"profile record"),
        (1, b"contact one"),
        (1, b"contact two"),
        (2, bytes([0x5A] * 20000)),
    ]
    manifest = hashlib.sha256()
    manifest.update(cbor("ulvox/profile-migration/v1/manifest"))
    for code, record in records:
        manifest.update(cbor([code, len(record), hashlib.sha256(record).digest()]))
    digest = manifest.digest()

    binding_items = [TRANSFER_ID, account_fp, RECEIVER, digest, GENERATION]
    binding = cbor(binding_items)
    challenge = cbor(["ulvox/profile-migration/v1/activate"] + binding_items)
    signature = account.sign(challenge).signature
    wrong_signature = account.sign(binding).signature
    activation = cbor([1] + binding_items + [signature])
    wrong_activation = cbor([1] + binding_items + [wrong_signature])

    segment = bytes([0x5A] * 16384)
    frames = {
        "offer": cbor([0, TRANSFER_ID, account_fp]),
        "recordPart": cbor([1, TRANSFER_ID, 3, 2, 20000, 16384, bytes([0x5A] * (20000 - 16384))]),
        "filePart": cbor([2, TRANSFER_ID, 3, 32768, segment]),
        "prepared": cbor([3, TRANSFER_ID, len(records), digest]),
        "retirement": cbor([4, binding]),
        "proof": cbor([5, activation]),
    }

    key = base64.b64encode(bytes([0x21] * 32)).decode()
    other = base64.b64encode(bytes([0x22] * 32)).decode()
    contacts = {
        "good": cbor(["peer-1", "Alice", key, other]),
        "unpadded": cbor(["peer-1", "Alice", key.rstrip("="), other]),
        "lineBreak": cbor(["peer-1", "Alice", key[:20] + "\n" + key[20:], other]),
    }

    out = {
        "accountSigning": base64.b64encode(signing_public).decode(),
        "accountFingerprint": account_fp.hex(),
        "manifest": digest.hex(),
        "binding": binding.hex(),
        "challenge": challenge.hex(),
        "activation": activation.hex(),
        "wrongActivation": wrong_activation.hex(),
        "frames": {name: value.hex() for name, value in frames.items()},
        "contacts": {name: value.hex() for name, value in contacts.items()},
    }
    # What the script read back of itself: the decoder of cbor2 agrees.
    assert cbor2.loads(frames["proof"])[1] == activation
    print(json.dumps(out))


if __name__ == "__main__":
    main()
