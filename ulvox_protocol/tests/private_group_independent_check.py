"""Recomputes private group member commitments and checks manifest signatures
apart from the C++ code.

Reads a JSON file: "commitments" (group and member identifier as hexadecimal
UTF-8, the "signing" and "recipient" texts or null) and "manifests" (the
manifest text as hexadecimal UTF-8, its standard base64 signature and the
owner's standard base64 signing key). Writes each commitment as SHA-256 over
json.dumps([...], separators=(",", ":"), ensure_ascii=False) in base64url
with padding, and whether each signature verifies under python3-nacl.
"""
import base64
import hashlib
import json
import sys

import nacl.exceptions
import nacl.signing


def text(hex_text):
    return bytes.fromhex(hex_text).decode("utf-8")


def commitment(item):
    payload = ["ulvox/group/roster/v1", text(item["group"]), text(item["id"]), item["signing"], item["recipient"]]
    encoded = json.dumps(payload, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    return base64.urlsafe_b64encode(hashlib.sha256(encoded).digest()).decode("ascii")


def verifies(item):
    key = nacl.signing.VerifyKey(base64.b64decode(item["key"]))
    try:
        key.verify(bytes.fromhex(item["text"]), base64.b64decode(item["signature"]))
        return True
    except nacl.exceptions.BadSignatureError:
        return False


def main():
    with open(sys.argv[1], encoding="utf-8") as source:
        run = json.load(source)
    json.dump({"commitments": [commitment(item) for item in run["commitments"]],
               "valid": [verifies(item) for item in run["manifests"]]}, sys.stdout)


if __name__ == "__main__":
    main()
