#!/usr/bin/python3
# Writes testdata/vectors/groups/poll_vote_nacl.json: a group poll vote made
# with PyNaCl (libsodium's Ed25519) from the vote's definition alone, so the
# C++ vote is checked against an independent signer.
#   /usr/bin/python3 ulvox_transport/groups/tests/group_poll_vote_reference.py > testdata/vectors/groups/poll_vote_nacl.json
import base64
import hashlib
import json

import nacl.signing


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


seed = bytes(range(1, 33))
key = nacl.signing.SigningKey(seed)
group = "Qm9va0NsdWJHcm91cDAwMDAw"
epoch = 3
message = "ab" * 32 + ":" + "Vm90ZVRva2VuMDAwMDAwMDAw"[:24]
question = "Where do we meet?"
poll = {"options": ["Bridge", "Café \u00e0 l'angle"], "multiple": True}
digest = hashlib.sha256(compact([question, poll]).encode("utf-8")).hexdigest()
context = compact(["ulvox/group/poll/vote/v1", group, epoch, message, digest])
commitment = base64.urlsafe_b64encode(hashlib.sha256(b"member").digest()).decode()
revision = 7
choices = 3
body = compact([context, commitment, revision, choices])
signature = base64.b64encode(key.sign(body.encode("utf-8")).signature).decode()
print(json.dumps({
    "source": "PyNaCl 1.5.0 (Debian python3-nacl), Ed25519 over the UTF-8 body",
    "seed": seed.hex(),
    "signing": base64.b64encode(bytes(key.verify_key)).decode(),
    "group": group, "epoch": epoch, "message": message, "question": question,
    "options": poll["options"], "multiple": poll["multiple"],
    "context": context, "commitment": commitment, "revision": revision, "choices": choices,
    "body": body, "signature": signature,
}, indent=1, ensure_ascii=False))
