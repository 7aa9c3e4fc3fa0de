#!/usr/bin/python3
"""Derives the browser monitor's session id, keys, frames and comparison
code with Python's hmac and hashlib, apart from the C++ code.

Input (argv[1]): JSON {"token", "requests": [{"kind", "sequence", "time",
"payload"}], "answers": [hex], "monitor", "browser"} with hexadecimal
payloads and fingerprints. Output (stdout): JSON {"sessionId", "keys",
"requests": [hex frames the browser would send], "answers": [{"kind",
"sequence", "time", "payload"} read from the monitor's frames, or null when
the MAC does not hold], "code"}.
"""
import base64
import hashlib
import hmac
import json
import struct
import sys

DOMAIN = b"ulvoxen/browser-monitor/v1\x00"


def mac(key, data):
    return hmac.new(key, DOMAIN + data, hashlib.sha256).digest()


def main():
    with open(sys.argv[1], encoding="utf-8") as source:
        task = json.load(source)
    token = task["token"]
    secret = base64.urlsafe_b64decode(token)
    session = mac(secret, b"id\x00")[:18]
    keys = [mac(secret, b"key\x00" + session + bytes([d])) for d in (0, 1)]

    requests = []
    for request in task["requests"]:
        payload = bytes.fromhex(request["payload"])
        time = request["time"]
        head = struct.pack(">BBB", 1, 1, request["kind"]) + session
        head += struct.pack(">IIII", request["sequence"], time >> 32, time & 0xFFFFFFFF, len(payload))
        body = head + payload
        requests.append((body + mac(keys[1], b"frame\x00" + body)).hex())

    answers = []
    for frame_hex in task["answers"]:
        frame = bytes.fromhex(frame_hex)
        body, tag = frame[:-32], frame[-32:]
        if not hmac.compare_digest(tag, mac(keys[0], b"frame\x00" + body)):
            answers.append(None)
            continue
        version, direction, kind = struct.unpack(">BBB", body[:3])
        sequence, high, low, length = struct.unpack(">IIII", body[21:37])
        assert version == 1 and direction == 0 and body[3:21] == session and length == len(body) - 37
        answers.append({"kind": kind, "sequence": sequence, "time": (high << 32) | low,
                        "payload": body[37:].hex()})

    digest = mac(secret, b"compare\x00" + session + bytes.fromhex(task["monitor"]) + bytes.fromhex(task["browser"]))
    code = "%06d" % (struct.unpack(">I", digest[:4])[0] % 1000000)
    json.dump({"sessionId": base64.urlsafe_b64encode(session).decode().rstrip("="),
               "keys": [k.hex() for k in keys], "requests": requests, "answers": answers, "code": code},
              sys.stdout)


if __name__ == "__main__":
    main()
