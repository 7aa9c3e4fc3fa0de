"""Recomputes group wire forms apart from the C++ code.

Reads a JSON file of inputs (all texts as hexadecimal UTF-8, all encodings as
hexadecimal bytes) and writes what Python's json and cbor2 make of them:
the vote contexts and bodies with json.dumps(..., separators=(",", ":"),
ensure_ascii=False), and the signed gathering objects decoded with cbor2.
"""
import hashlib
import json
import sys

import cbor2


def text(hex_text):
    return bytes.fromhex(hex_text).decode("utf-8")


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def plain(value):
    """A decoded CBOR value with byte strings as hexadecimal, for JSON."""
    if isinstance(value, bytes):
        return {"bytes": value.hex()}
    if isinstance(value, list):
        return [plain(item) for item in value]
    return value


def signed(encoded_hex):
    outer = cbor2.loads(bytes.fromhex(encoded_hex))
    assert isinstance(outer, list) and len(outer) == 2, outer
    content, signature = outer
    assert isinstance(content, bytes) and isinstance(signature, str)
    return {"content": plain(cbor2.loads(content)), "signature": signature}


def parcel(encoded_hex):
    """A group media parcel: [body, signature], the body a map of integer keys."""
    outer = cbor2.loads(bytes.fromhex(encoded_hex))
    assert isinstance(outer, list) and len(outer) == 2, outer
    body, signature = outer
    assert isinstance(body, bytes) and isinstance(signature, bytes) and len(signature) == 64
    fields = cbor2.loads(body)
    assert isinstance(fields, dict) and all(isinstance(key, int) for key in fields), fields
    return [[key, plain(fields[key])] for key in sorted(fields)]


def main():
    with open(sys.argv[1], encoding="utf-8") as source:
        run = json.load(source)
    votes = []
    for case in run["votes"]:
        options = [text(option) for option in case["options"]]
        question = text(case["question"])
        described = compact([question, {"options": options, "multiple": case["multiple"]}])
        digest = hashlib.sha256(described.encode("utf-8")).hexdigest()
        context = compact(["ulvox/group/poll/vote/v1", text(case["group"]), case["epoch"], text(case["post"]), digest])
        body = compact([context, text(case["member"]), case["revision"], case["choices"]])
        votes.append({"context": context.encode("utf-8").hex(), "body": body.encode("utf-8").hex()})
    out = {
        "votes": votes,
        "announcement": signed(run["announcement"]),
        "intent": signed(run["intent"]),
        "challenge": plain(cbor2.loads(bytes.fromhex(run["challenge"]))),
        "parcel": parcel(run["parcel"]),
    }
    json.dump(out, sys.stdout, ensure_ascii=True)


if __name__ == "__main__":
    main()
