#!/usr/bin/python3
"""Reads FiRa parameter lists with cbor2, apart from the C++ code.

Input (argv[1]): a JSON list of hexadecimal encodings. Output (stdout): for
each, the decoded list (byte strings as {"bytes": hex}) and cbor2's own
canonical re-encoding in hexadecimal.
"""
import json
import sys

import cbor2


def plain(value):
    if isinstance(value, bytes):
        return {"bytes": value.hex()}
    if isinstance(value, list):
        return [plain(item) for item in value]
    return value


def main():
    with open(sys.argv[1], encoding="utf-8") as source:
        encodings = json.load(source)
    out = []
    for encoded in encodings:
        value = cbor2.loads(bytes.fromhex(encoded))
        out.append({"value": plain(value), "again": cbor2.dumps(value, canonical=True).hex()})
    json.dump(out, sys.stdout)


main()
