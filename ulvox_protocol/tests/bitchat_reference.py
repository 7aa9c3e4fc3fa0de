#!/usr/bin/env python3
"""Writes Bitchat reference bytes from the packet and record layouts alone,
apart from the C++ code: signed version-1 announcements, messages and leave
notices, padded Noise packets (types 16 and 17), a version-2 file transfer
and private file, the signature preimage of a routed version-2 packet, a
payload compressed with raw DEFLATE, a 1000-byte packet cut at a link packet
length of 185, every payload record and stable media identifiers.

Usage: bitchat_reference.py OUTPUT.json
The result is one JSON object whose byte strings are lower-case hexadecimal;
testdata/vectors/bitchat/bitchat_reference.json is what this script wrote.

Usage: bitchat_reference.py --verify INPUT.json OUTPUT.json
Reads {"signingKey": hex, "packets": [hex, ...]}, packets another writer
signed, and writes {"results": [{"valid": bool, "identity": hex}, ...]}: for
each packet whether its Ed25519 signature holds under the key, and the
SHA-256 of its signature preimage as this script rebuilds it.

Usage: bitchat_reference.py --public JPEG AAC OUTPUT.json
Writes signed public packets a room receives from this persona: its
announcement, a message, an empty leave, a file transfer of the JPEG, a
compressed one of the AAC voice note, a message exactly 120000 ms ahead of
the timestamp, and file transfers it must refuse: tampered, 120001 ms ahead,
marked RSR, addressed to one peer, unsigned.

Needs python3-cryptography (Debian) for X25519 and Ed25519.
"""
import hashlib
import json
import sys
import zlib

from cryptography.hazmat.primitives import serialization
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

RAW = serialization.Encoding.Raw
RAW_PUBLIC = serialization.PublicFormat.Raw

SIGNING_SEED = bytes(range(1, 33))
NOISE_PRIVATE = bytes(range(0x40, 0x60))
RECIPIENT = bytes([0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58])
RECOGNITION_TAG = bytes([0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7])
FRAGMENT_ID = bytes([0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7])
TIMESTAMP = 1760000000000
NICKNAME = "Ada"

FLAG_RECIPIENT = 0x01
FLAG_SIGNATURE = 0x02
FLAG_COMPRESSED = 0x04
FLAG_ROUTE = 0x08


def pattern(size, step=7, offset=0):
    return bytes((i * step + offset) % 256 for i in range(size))


def pad(data):
    """k bytes of value k up to the first of 256, 512, 1024, 2048 holding len + 16."""
    target = next((block for block in (256, 512, 1024, 2048) if block >= len(data) + 16), len(data))
    k = target - len(data)
    if not 1 <= k <= 255:
        k = 0
    return data + bytes([k]) * k


def packet(version, kind, ttl, flags, sender, payload, recipient=None, route=None, signature=None):
    """Header, sender, recipient, version-2 route, payload, signature; unpadded."""
    if recipient is not None:
        flags |= FLAG_RECIPIENT
    if route is not None:
        flags |= FLAG_ROUTE
    if signature is not None:
        flags |= FLAG_SIGNATURE
    out = bytes([version, kind, ttl]) + TIMESTAMP.to_bytes(8, "big") + bytes([flags])
    out += len(payload).to_bytes(2 if version == 1 else 4, "big")
    out += sender + (recipient or b"")
    if route is not None:
        out += bytes([len(route)]) + b"".join(route)
    out += payload
    if signature is not None:
        out += signature
    return out


def preimage(version, kind, flags, sender, payload, recipient=None, route=None, timestamp=TIMESTAMP):
    """What Ed25519 signs: TTL 0; only the recipient and compression flags, and
    the route flag when the route has entries; padded."""
    kept = flags & (FLAG_RECIPIENT | FLAG_COMPRESSED)
    if recipient is not None:
        kept |= FLAG_RECIPIENT
    if route:
        kept |= FLAG_ROUTE
    out = bytes([version, kind, 0]) + timestamp.to_bytes(8, "big") + bytes([kept])
    out += len(payload).to_bytes(2 if version == 1 else 4, "big")
    out += sender + (recipient or b"")
    if route:
        out += bytes([len(route)]) + b"".join(route)
    return pad(out + payload)


def tlv(tag, value, width=1):
    return bytes([tag]) + len(value).to_bytes(width, "big") + value


def announcement(nickname, noise_key, signing_key, tag=None):
    out = tlv(1, nickname.encode("utf-8")) + tlv(2, noise_key) + tlv(3, signing_key)
    if tag is not None:
        out += tlv(0xA1, tag)
    return out + tlv(0xA2, b"\x01")


def file_packet(content, name, mime):
    out = b""
    if name is not None:
        out += tlv(1, name.encode("utf-8"), 2)
    out += tlv(2, len(content).to_bytes(4, "big"), 2)
    out += tlv(3, mime.encode("utf-8"), 2)
    return out + tlv(4, content, 4)


def peer_state(capabilities, signing_key):
    little = capabilities.to_bytes(max(1, (capabilities.bit_length() + 7) // 8), "little")
    return b"\x01" + tlv(1, little) + tlv(2, signing_key)


def private_message(body, message_id):
    return tlv(0, message_id.encode("utf-8")) + tlv(1, body.encode("utf-8"))


def peer_id(noise_key):
    return hashlib.sha256(noise_key).digest()[:8]


def media_id(file_name, recipient, sender):
    ids = [(value if len(value) == 8 else peer_id(value)).hex() for value in (sender, recipient)]
    digest = hashlib.sha256(b"bitchat-private-media-message-v1")
    for part in (ids[0], ids[1], file_name):
        data = part.encode("utf-8")
        digest.update(len(data).to_bytes(4, "big") + data)
    return "media-" + digest.hexdigest()[:32]


def fragments(whole, kind, sender, packet_length):
    chunk = min(min(packet_length, 512) - 35, 469)
    count = -(-len(whole) // chunk)
    out = []
    for index in range(count):
        data = whole[index * chunk:(index + 1) * chunk]
        payload = FRAGMENT_ID + index.to_bytes(2, "big") + count.to_bytes(2, "big") + bytes([kind]) + data
        out.append(packet(1, 32, 7, 0, sender, payload))
    return out


def parse(data):
    """The sections of one packet, read from the header's own lengths."""
    version, kind, flags = data[0], data[1], data[11]
    timestamp = int.from_bytes(data[3:11], "big")
    width = 2 if version == 1 else 4
    length = int.from_bytes(data[12:12 + width], "big")
    at = 12 + width
    sender = data[at:at + 8]
    at += 8
    recipient = None
    if flags & FLAG_RECIPIENT:
        recipient = data[at:at + 8]
        at += 8
    route = None
    if version == 2 and flags & FLAG_ROUTE:
        count = data[at]
        route = [data[at + 1 + 8 * i:at + 9 + 8 * i] for i in range(count)]
        at += 1 + 8 * count
    payload = data[at:at + length]
    at += length
    signature = data[at:at + 64] if flags & FLAG_SIGNATURE else None
    return version, kind, flags, timestamp, sender, recipient, route, payload, signature


def verify(input_path, output_path):
    with open(input_path, encoding="utf-8") as source:
        request = json.load(source)
    key = Ed25519PublicKey.from_public_bytes(bytes.fromhex(request["signingKey"]))
    results = []
    for text in request["packets"]:
        version, kind, flags, timestamp, sender, recipient, route, payload, signature = parse(bytes.fromhex(text))
        signed = preimage(version, kind, flags, sender, payload, recipient, route, timestamp)
        valid = signature is not None and len(signature) == 64
        if valid:
            try:
                key.verify(signature, signed)
            except InvalidSignature:
                valid = False
        results.append({"valid": valid, "identity": hashlib.sha256(signed).hexdigest()})
    with open(output_path, "w", encoding="utf-8") as out:
        json.dump({"results": results}, out, indent=1, sort_keys=True)
        out.write("\n")


def public_packets(jpeg_path, aac_path, output_path):
    signing = Ed25519PrivateKey.from_private_bytes(SIGNING_SEED)
    signing_key = signing.public_key().public_bytes(RAW, RAW_PUBLIC)
    noise_key = X25519PrivateKey.from_private_bytes(NOISE_PRIVATE).public_key().public_bytes(RAW, RAW_PUBLIC)
    sender = peer_id(noise_key)
    with open(jpeg_path, "rb") as source:
        jpeg = source.read()
    with open(aac_path, "rb") as source:
        aac = source.read()

    def signed(version, kind, payload, flags=0, recipient=None, timestamp=TIMESTAMP):
        signature = signing.sign(preimage(version, kind, flags, sender, payload, recipient, None, timestamp))
        out = packet(version, kind, 7, flags, sender, payload, recipient=recipient, signature=signature)
        return out[:3] + timestamp.to_bytes(8, "big") + out[11:]

    jpeg_payload = file_packet(jpeg, "img_reference.jpg", "image/jpeg")
    aac_payload = file_packet(aac, "voice_reference.m4a", "audio/mp4")
    deflater = zlib.compressobj(9, zlib.DEFLATED, -15)
    compressed = len(aac_payload).to_bytes(4, "big") + deflater.compress(aac_payload) + deflater.flush()
    jpeg_file = signed(2, 34, jpeg_payload)
    tampered = bytearray(jpeg_file)
    tampered[len(tampered) - 64 - 100] ^= 0x01
    result = {
        "inputs": {"sender": sender.hex(), "noiseKey": noise_key.hex(), "signingKey": signing_key.hex(),
                   "timestamp": TIMESTAMP, "nickname": NICKNAME},
        "accepted": {
            "announcement": signed(1, 1, announcement(NICKNAME, noise_key, signing_key)).hex(),
            "message": signed(1, 2, b"hello from the reference").hex(),
            "jpegFile": jpeg_file.hex(),
            "aacFileCompressed": signed(2, 34, compressed, flags=FLAG_COMPRESSED).hex(),
            "edgeMessage": signed(1, 2, b"on the edge", timestamp=TIMESTAMP + 120000).hex(),
            "leave": signed(1, 3, b"").hex(),
        },
        "refused": {
            "tamperedFile": bytes(tampered).hex(),
            "lateFile": signed(2, 34, jpeg_payload, timestamp=TIMESTAMP + 120001).hex(),
            "rsrFile": signed(2, 34, jpeg_payload, flags=0x10).hex(),
            "addressedFile": signed(2, 34, jpeg_payload, recipient=RECIPIENT).hex(),
            "unsignedFile": packet(2, 34, 7, 0, sender, jpeg_payload).hex(),
        },
    }
    with open(output_path, "w", encoding="utf-8") as out:
        json.dump(result, out, indent=1, sort_keys=True)
        out.write("\n")


def main():
    if sys.argv[1] == "--verify":
        verify(sys.argv[2], sys.argv[3])
        return
    if sys.argv[1] == "--public":
        public_packets(sys.argv[2], sys.argv[3], sys.argv[4])
        return
    signing = Ed25519PrivateKey.from_private_bytes(SIGNING_SEED)
    signing_key = signing.public_key().public_bytes(RAW, RAW_PUBLIC)
    noise_key = X25519PrivateKey.from_private_bytes(NOISE_PRIVATE).public_key().public_bytes(RAW, RAW_PUBLIC)
    sender = peer_id(noise_key)

    def signed(version, kind, payload):
        signature = signing.sign(preimage(version, kind, 0, sender, payload))
        # Only types 16 and 17 are padded when written.
        return packet(version, kind, 7, 0, sender, payload, signature=signature)

    announce_payload = announcement(NICKNAME, noise_key, signing_key, RECOGNITION_TAG)
    file_content = pattern(300)
    file_payload = file_packet(file_content, "img_0123abcd-4567-89ab-cdef-0123456789ab.jpg", "image/jpeg")
    route = [bytes([0x61] * 8), bytes([0x62] * 8)]
    routed_payload = b"routed through two hops"
    plain = b"compress me " * 40
    deflater = zlib.compressobj(9, zlib.DEFLATED, -15)
    deflated = deflater.compress(plain) + deflater.flush()
    whole = packet(1, 2, 7, 0, sender, pattern(978, 13, 5))
    assert len(whole) == 1000

    voice = "voice_0123456789abcdef.m4a"
    image = "img_photo_0123abcd-4567-89ab-cdef-0123456789AB.JPG"
    result = {
        "inputs": {
            "signingSeed": SIGNING_SEED.hex(),
            "noisePrivate": NOISE_PRIVATE.hex(),
            "noiseKey": noise_key.hex(),
            "signingKey": signing_key.hex(),
            "sender": sender.hex(),
            "recipient": RECIPIENT.hex(),
            "recognitionTag": RECOGNITION_TAG.hex(),
            "fragmentId": FRAGMENT_ID.hex(),
            "timestamp": TIMESTAMP,
            "nickname": NICKNAME,
        },
        "signedAnnouncement": signed(1, 1, announce_payload).hex(),
        "signedMessage": signed(1, 2, b"hello from the reference").hex(),
        "signedLeave": signed(1, 3, NICKNAME.encode("utf-8")).hex(),
        "noiseHandshake": pad(packet(1, 16, 7, 0, sender, pattern(32), recipient=RECIPIENT)).hex(),
        "noiseEncrypted": pad(packet(1, 17, 7, 0, sender, pattern(300, 3), recipient=RECIPIENT)).hex(),
        "fileTransfer": packet(2, 34, 7, 0, sender, file_payload,
                               signature=signing.sign(preimage(2, 34, 0, sender, file_payload))).hex(),
        "filePayload": file_payload.hex(),
        "privateFile": pad(packet(2, 17, 7, 0, sender, pattern(80, 11), recipient=RECIPIENT)).hex(),
        "routedPacket": packet(2, 2, 5, 0x10, sender, routed_payload, recipient=RECIPIENT, route=route).hex(),
        "routedPreimage": preimage(2, 2, 0x10, sender, routed_payload, recipient=RECIPIENT, route=route).hex(),
        "compressedPacket": packet(1, 2, 7, FLAG_COMPRESSED, sender,
                                   len(plain).to_bytes(2, "big") + deflated).hex(),
        "compressedPlain": plain.hex(),
        "fragmentWhole": whole.hex(),
        "fragments": [fragment.hex() for fragment in fragments(whole, 2, sender, 185)],
        "records": {
            "announcement": announcement(NICKNAME, noise_key, signing_key).hex(),
            "taggedAnnouncement": announce_payload.hex(),
            "filePacket": file_payload.hex(),
            "namelessFilePacket": file_packet(b"\x00\x01\x02", None, "audio/mp4").hex(),
            "privateMessage": private_message("hello \u00e9t\u00e9", "msg-0001").hex(),
            "receipt": "msg-0001".encode("utf-8").hex(),
            "peerState": peer_state(0x300, signing_key).hex(),
            "peerStateZero": peer_state(0, signing_key).hex(),
            "peerStateMaximum": peer_state(2 ** 64 - 1, signing_key).hex(),
        },
        "mediaIds": [
            {"fileName": voice, "sender": noise_key.hex(), "recipient": RECIPIENT.hex(),
             "id": media_id(voice, RECIPIENT, noise_key)},
            {"fileName": image, "sender": sender.hex(), "recipient": bytes([0x33] * 32).hex(),
             "id": media_id(image, bytes([0x33] * 32), sender)},
        ],
    }
    with open(sys.argv[1], "w", encoding="utf-8") as out:
        json.dump(result, out, indent=1, sort_keys=True)
        out.write("\n")


if __name__ == "__main__":
    main()
