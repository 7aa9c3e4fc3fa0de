"""Reads a gathering grant and its announcement grant with cbor2 and checks
their signatures with PyNaCl, independently of the engine that made them.

Input (argv[1], JSON): "grant" (hex), "ownerSigning" (standard base64 of the
owner's Ed25519 key). Output (stdout, JSON): what was read and verified."""
import base64
import json
import sys

import cbor2
from nacl.exceptions import BadSignatureError
from nacl.signing import VerifyKey

GRANT_LABEL = b"ulvox/group/gathering-announcement/grant/v1:"


def verifies(key, message, signature_text):
    try:
        key.verify(message, base64.b64decode(signature_text, validate=True))
        return True
    except (BadSignatureError, ValueError):
        return False


def main():
    with open(sys.argv[1], encoding="utf-8") as handle:
        run = json.load(handle)
    raw = bytes.fromhex(run["grant"])
    grant = cbor2.loads(raw)
    key = VerifyKey(base64.b64decode(run["ownerSigning"]))
    version, manifest, signature, route_key, announcement = grant
    out = {
        "canonical": cbor2.dumps(grant, canonical=True) == raw,
        "version": version,
        "manifestId": json.loads(manifest)["id"],
        "manifestVerifies": verifies(key, manifest.encode("utf-8"), signature),
        "routeKeyBytes": len(base64.urlsafe_b64decode(route_key)),
        "announcement": None,
    }
    if announcement is not None:
        content, grant_signature = cbor2.loads(announcement)
        fields = cbor2.loads(content)
        out["announcement"] = {
            "canonical": cbor2.dumps([content, grant_signature], canonical=True) == announcement,
            "verifies": verifies(key, GRANT_LABEL + content, grant_signature),
            "version": fields[0],
            "group": fields[1],
            "revision": fields[2],
            "remaining": fields[3],
            "payloadIsBytes": isinstance(fields[4], bytes),
        }
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
