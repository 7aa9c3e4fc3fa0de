#!/usr/bin/env python3
"""Writes Bitchat board posts and deletions (packet type 35) from the board
record and message layouts alone, apart from the C++ code: each payload is a
sequence of records (1-byte tag, 2-byte big-endian length, value) and carries
an Ed25519 signature (tag 10) over the board message of its kind.

Usage: bitchat_board_reference.py OUTPUT.json
The result is one JSON object whose byte strings are lower-case hexadecimal;
testdata/vectors/bitchat/bitchat_board_reference.json is what this script
wrote. Fixed key: Ed25519 seed 0x61..0x80.

Needs python3-cryptography (Debian).
"""
import json
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

RAW = serialization.Encoding.Raw
RAW_PUBLIC = serialization.PublicFormat.Raw

SEED = bytes(range(0x61, 0x81))
KEY = Ed25519PrivateKey.from_private_bytes(SEED)
PUBLIC = KEY.public_key().public_bytes(RAW, RAW_PUBLIC)
ITEM = bytes(range(0x10, 0x20))
FROM = 1_760_000_000_000


def record(tag, value):
    return bytes([tag]) + len(value).to_bytes(2, "big") + value


def u64(value):
    return value.to_bytes(8, "big")


def post_message(geohash, content, text, first, second, flag):
    label = b"bitchat-board-v1"
    return (bytes([len(label)]) + label + ITEM + len(geohash).to_bytes(2, "big") + geohash
            + len(content).to_bytes(2, "big") + content + PUBLIC + len(text).to_bytes(2, "big") + text
            + first + second + flag)


def deletion_message(deleted):
    label = b"bitchat-board-del-v1"
    return bytes([len(label)]) + label + ITEM + deleted


def post(geohash=b"u09tunq", content="Water at the town hall".encode(), text="Ana".encode(),
         first=FROM, second=FROM + 86_400_000, flag=b"\x01", extra=b"", sign_over=None):
    first_bytes, second_bytes = u64(first), u64(second)
    message = post_message(geohash, content, text, first_bytes, second_bytes, flag)
    signature = KEY.sign(sign_over if sign_over is not None else message)
    payload = (record(1, b"\x01") + record(2, ITEM) + record(3, geohash) + record(4, content)
               + record(5, PUBLIC) + record(6, text) + record(7, first_bytes) + record(8, second_bytes)
               + record(9, flag) + record(10, signature) + extra)
    return payload, message


def deletion(deleted=bytes(range(0xA0, 0xA8))):
    message = deletion_message(deleted)
    payload = (record(1, b"\x02") + record(2, ITEM) + record(5, PUBLIC) + record(10, KEY.sign(message))
               + record(11, deleted))
    return payload, message


def main():
    cases = []

    def add(name, valid, pair):
        payload, message = pair
        cases.append({"name": name, "valid": valid, "payload": payload.hex(), "message": message.hex()})

    add("post", True, post())
    add("post with two trailing bytes", True, post(extra=b"\x00\x07"))
    add("post with an unknown tag 12 and a tag 0", True, post(extra=record(12, b"xyz") + record(0, b"")))
    add("post valid for exactly 7 days", True, post(second=FROM + 604_800_000))
    add("post with an empty geohash", True, post(geohash=b""))
    add("post valid for 7 days and 1 ms", False, post(second=FROM + 604_800_001))
    add("post whose geohash holds a", False, post(geohash=b"u09a"))
    add("post with empty content", False, post(content=b""))
    add("post ending before it starts", False, post(second=FROM))
    add("post with invalid UTF-8 content", False, post(content=b"\xff\xfe"))
    add("post signed over another message", False, post(sign_over=b"another message"))
    add("deletion", True, deletion())
    payload, message = deletion()
    add("deletion with a record running past the end", False, (payload + b"\x04\x00\x10ab", message))
    cases.append({"name": "deletion without tag 11", "valid": False, "message": "",
                  "payload": (record(1, b"\x02") + record(2, ITEM) + record(5, PUBLIC)
                              + record(10, KEY.sign(deletion_message(b"")))).hex()})

    with open(sys.argv[1], "w", encoding="utf-8") as out:
        json.dump({"signingKey": PUBLIC.hex(), "cases": cases}, out, indent=1)
        out.write("\n")


if __name__ == "__main__":
    main()
