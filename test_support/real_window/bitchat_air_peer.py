#!/usr/bin/python3
"""A foreign Bitchat phone on a walk's loopback air (ble_air.py): a
peripheral that advertises the Bitchat service alone, serves its one
characteristic (written by centrals, notifying them) and speaks Bitchat
from the public protocol's layouts (ulvox_protocol/tests/bitchat_reference.py)
and, privately, the landed reference peer's Noise XX over python3-dissononce
(ulvoxen_app/bitchat/private_generation/tests/bitchat_reference_peer.py):
no code of the application's own. The instances, which hear its advert,
connect to it as centrals. It announces itself to each central once
subscribed, again once that central's own announcement came, and every
ANNOUNCE_SECONDS to all, as a phone in range does.

Commands, one JSON object a line on standard input ("to" is the sender id,
in hex, of an instance):
  {"op": "say", "text"}       a signed public message to every subscriber
  {"op": "file", "path", "name", "mime"} the file as a signed public file
                              transfer (type 34, version 2), to every
                              subscriber
  {"op": "announce"}          its signed announcement again
  {"op": "write", "to", "id", "body"} opens a Noise session with "to" as
                              its initiator and, once it is established,
                              sends the private text on it
  {"op": "send", "to", "id", "body"} a private text on the Noise session
  {"op": "read", "to", "id"}  a read receipt on the Noise session
  {"op": "private-file", "to", "path", "name", "mime"} the file as a
                              private file (payload 0x20 and the file
                              packet) on the Noise session, in fragments
                              addressed to "to" when longer than a write
Events, one JSON object a line on standard output:
  {"event": "ready", "address", "peer", "nickname"}
  {"event": "subscribed", "device"}
  {"event": "announcement", "device", "from", "nickname", "valid"}
  {"event": "message", "device", "from", "nickname", "text", "valid"}
  {"event": "file", "device", "from", "nickname", "name", "mime", "size",
   "sha256", "valid", "path"} a public file transfer, opened; "path"
                              where its content is kept (with --keep)
  {"event": "private", "device", "from", "kind", ...} what the Noise peer
                              of the session with "from" reported; a
                              private file received is kind "file" (its
                              "id", "name", "mime", "size", "sha256",
                              and with --keep its "path"),
                              answered with a delivered receipt; one sent
                              is kind "fileSent" ("id", "name")
  {"event": "refused", "device", "why"}: a packet it could not read
"valid" says whether the Ed25519 signature holds under the key the sender
announced. Public messages are verified under the sender's announced key
only. Each instance has a Noise session of its own with the peer (one
reference peer each, all under the same keys), over the link it is heard
on directly.

Everything a central may send is bounded: the centrals served, the
fragments awaited and their bytes, the senders, sessions and packets
remembered, the length of a write (the MTU the central asked for), a file
inflated (MAX_FILE_BYTES), the files kept (MAX_KEPT). A packet heard
again (relayed by the other instance) or its own echo is dropped.

With --keep DIR every file received is also written there, so that a walk
can look into what it was sent (a voice note's sound) and a failed run
shows it.

Usage: bitchat_air_peer.py --socket PATH [--nickname NAME] [--address A] [--keep DIR]
"""

import argparse
import asyncio
import base64
import hashlib
import json
import os
import secrets
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "ulvox_protocol", "tests"))
sys.path.insert(0, os.path.join(ROOT, "ulvoxen_app", "bitchat", "private_generation", "tests"))
sys.path.insert(0, os.path.join(ROOT, "ulvoxen_app", "bitchat", "private", "tests"))

import bitchat_reference as layout  # noqa: E402
import bitchat_outbox_reference as outbox  # noqa: E402
import bitchat_reference_peer as reference  # noqa: E402
from cryptography.exceptions import InvalidSignature  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey  # noqa: E402

SERVICE = "f47b5e2d-4a9e-4c5a-9b3f-8e1d2c3a4b5c"
CHARACTERISTIC = "a1b2c3d4-e5f6-4a5b-8c9d-0e1f2a3b4c5d"
ANNOUNCEMENT, MESSAGE, LEAVE, HANDSHAKE, ENCRYPTED, FRAGMENT, FILE = 1, 2, 3, 16, 17, 32, 34
DEFAULT_MTU, LARGEST_MTU, ATT_HEADER = 23, 517, 3
MAX_CENTRALS = 8
MAX_LINE = 16 * 1024
# Fragmented packets awaited at once, their parts and their bytes.
MAX_ASSEMBLIES = 16
MAX_PARTS = 256
MAX_ASSEMBLY_BYTES = 512 * 1024
MAX_SENDERS = 64
MAX_HEARD = 4096
# The largest file transfer it opens, compressed or not.
MAX_FILE_BYTES = 1024 * 1024
# Received files written to the --keep folder; later ones are not kept.
MAX_KEPT = 32
# Well within the 45 s after which the instances take a silent person for gone.
ANNOUNCE_SECONDS = 10
# What the peer says it can take (private files among them).
CAPABILITIES = 0x300
# A private packet of the layout's version 1 holds at most 65535 bytes.
MAX_PRIVATE_FILE_BYTES = 60 * 1024
# A fragment's header with a recipient, and the fragment payload's own.
ADDRESSED_FRAGMENT_OVERHEAD = 30 + 13


def now_ms():
    return int(time.time() * 1000)


def tlvs(payload):
    """The one-byte-length TLV fields of an announcement."""
    fields, at = {}, 0
    while at + 2 <= len(payload):
        tag, length = payload[at], payload[at + 1]
        if at + 2 + length > len(payload):
            raise ValueError("truncated announcement field")
        fields.setdefault(tag, payload[at + 2:at + 2 + length])
        at += 2 + length
    return fields


def opened(payload, flags):
    """A payload as sent, inflated when compressed (its original length in
    four bytes, then raw deflate), within MAX_FILE_BYTES."""
    if not flags & layout.FLAG_COMPRESSED:
        return payload
    if len(payload) < 4:
        raise ValueError("short compressed payload")
    length = int.from_bytes(payload[:4], "big")
    if length > MAX_FILE_BYTES:
        raise ValueError("compressed payload too large")
    inflater = zlib.decompressobj(-15)
    whole = inflater.decompress(payload[4:], length)
    if len(whole) != length or inflater.unconsumed_tail:
        raise ValueError("compressed payload of another length")
    return whole


class KeptPlaintext:
    """A session's receiving cipher that keeps the last plaintext it
    opened, for the private payloads the reference peer does not read."""

    def __init__(self, receiver):
        self.receiver = receiver
        self.last = b""

    def open(self, message):
        self.last = self.receiver.open(message)
        return self.last


class PrivateMediaPeer(reference.Peer):
    """The reference peer of one Noise session, with private files: a file
    packet after the payload byte 0x20, stored by both ends under the
    media identifier of its name and the two peer ids. `keep` writes what
    it receives where the walk can read it (AirPeer gives its Keeper)."""

    @staticmethod
    def keep(content, name):
        return None

    def establish(self, ciphers, timestamp, packets, events):
        super().establish(ciphers, timestamp, packets, events)
        self.receiving = KeptPlaintext(self.receiving)

    def on_private(self, message, timestamp, packets, events):
        super().on_private(message, timestamp, packets, events)
        plaintext = self.receiving.last
        if plaintext[:1] != b"\x20":
            return
        # The reference peer reported the payload as one it does not read.
        events.pop()
        fields = outbox.file_packet(plaintext[1:])
        content = bytes.fromhex(fields["content"])
        identifier = layout.media_id(fields["name"], self.sender, self.remote)
        event = {"kind": "file", "id": identifier, "name": fields["name"], "mime": fields["mime"],
                 "size": len(content), "sha256": hashlib.sha256(content).hexdigest()}
        kept = self.keep(content, fields["name"])
        if kept:
            event["path"] = kept
        events.append(event)
        packets.append(self.sealed(reference.noise.receipt("delivered", identifier), timestamp))

    def file(self, content, name, mime, timestamp):
        """The media identifier and the private packet (hex) of a file."""
        if not 0 < len(content) <= MAX_PRIVATE_FILE_BYTES:
            raise ValueError(f"a private file of {len(content)} bytes")
        sealed = self.sealed(b"\x20" + layout.file_packet(content, name, mime), timestamp)
        return layout.media_id(name, self.remote, self.sender), sealed


class Central:
    def __init__(self):
        self.mtu = DEFAULT_MTU
        self.subscribed = False
        # An announcement of the central's own came over this link.
        self.heard = False


class Keeper:
    """Writes received files into a folder, each under a name of its own,
    at most MAX_KEPT of them; without a folder it keeps nothing."""

    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    def __call__(self, content, name):
        if self.folder is None or self.count >= MAX_KEPT:
            return None
        self.count += 1
        # The sender chose the name: only its last part, and only its safe
        # characters, go into the path.
        safe = "".join(c if c.isalnum() or c in "._-" else "_" for c in os.path.basename(name))[-64:]
        path = os.path.join(self.folder, f"received-{self.count:02d}-{safe or 'file'}")
        with open(path, "wb") as target:
            target.write(content)
        return path


class AirPeer:
    def __init__(self, writer, address, nickname, keep=None):
        self.writer = writer
        self.keep = Keeper(keep)
        self.address = address
        self.keys = {"noisePrivate": secrets.token_bytes(32).hex(), "signingSeed": secrets.token_bytes(32).hex(),
                     "nickname": nickname, "capabilities": CAPABILITIES}
        self.peer = reference.Peer(self.keys)
        self.nickname = nickname
        self.centrals = {}
        self.assemblies = {}
        # Sender id (hex) -> (nickname, signing key) of verified announcements.
        self.senders = {}
        # Sender id -> the reference peer of its Noise session.
        self.sessions = {}
        # Sender id -> (TTL, device) of its least relayed announcement: the
        # link it is heard on directly, where its session goes.
        self.links = {}
        # Sender id -> (id, body) of a text waiting for the session R opens.
        self.waiting = {}
        # The packets heard, in order, as keys of first_copy.
        self.heard = {}

    # ---------------------------------------------------------------- out

    def emit(self, **event):
        sys.stdout.write(json.dumps(event, sort_keys=True) + "\n")
        sys.stdout.flush()

    def frame(self, frame):
        self.writer.write(json.dumps(frame, separators=(",", ":")).encode() + b"\n")

    def to(self, device, message):
        self.frame({"op": "to", "to": device, "m": message})

    def signed(self, kind, payload, version=1):
        timestamp = now_ms()
        layout.TIMESTAMP = timestamp
        signature = self.peer.signing.sign(layout.preimage(version, kind, 0, self.peer.sender, payload,
                                                           timestamp=timestamp))
        return layout.packet(version, kind, 7, 0, self.peer.sender, payload, signature=signature)

    def parts(self, whole, length):
        """The packet as it fits a notification of `length` bytes: whole, or
        as fragments of one random id."""
        if len(whole) <= length:
            return [whole]
        chunk = min(length, 512) - 35
        count = -(-len(whole) // chunk)
        identifier = secrets.token_bytes(8)
        layout.TIMESTAMP = now_ms()
        return [layout.packet(1, FRAGMENT, 7, 0, self.peer.sender,
                              identifier + index.to_bytes(2, "big") + count.to_bytes(2, "big") + bytes([whole[1]])
                              + whole[index * chunk:(index + 1) * chunk])
                for index in range(count)]

    def notify(self, packet, only=None, cut=None):
        for device, central in self.centrals.items():
            if not central.subscribed or (only is not None and device != only):
                continue
            for part in (cut or self.parts)(packet, central.mtu - ATT_HEADER):
                self.to(device, {"k": "notify", "c": CHARACTERISTIC, "v": base64.b64encode(part).decode()})

    def announce(self, only=None):
        self.notify(bytes.fromhex(self.peer.announce(now_ms())[0]), only)

    def say(self, text):
        self.notify(self.signed(MESSAGE, text.encode("utf-8")))

    def send_file(self, path, name, mime):
        with open(path, "rb") as source:
            content = source.read()
        self.notify(self.signed(FILE, layout.file_packet(content, name, mime), version=2))

    def private_out(self, remote, packets):
        link = self.links.get(remote)
        for packet in packets:
            self.notify(bytes.fromhex(packet), None if link is None else link[1])

    def addressed_parts(self, whole, length, remote):
        """As parts, for a packet to `remote`: its fragments carry the
        recipient too, as the whole packet does."""
        if len(whole) <= length:
            return [whole]
        chunk = min(length, 512) - ADDRESSED_FRAGMENT_OVERHEAD
        count = -(-len(whole) // chunk)
        if count > MAX_PARTS:
            raise ValueError(f"a packet of {len(whole)} bytes in more than {MAX_PARTS} fragments")
        identifier = secrets.token_bytes(8)
        layout.TIMESTAMP = now_ms()
        return [layout.packet(1, FRAGMENT, 7, 0, self.peer.sender,
                              identifier + index.to_bytes(2, "big") + count.to_bytes(2, "big") + bytes([whole[1]])
                              + whole[index * chunk:(index + 1) * chunk], recipient=remote)
                for index in range(count)]

    def send_private_file(self, request):
        remote = bytes.fromhex(request["to"])
        with open(request["path"], "rb") as source:
            content = source.read()
        identifier, packet = self.session(remote).file(content, request["name"], request["mime"], now_ms())
        link = self.links.get(remote)
        self.notify(bytes.fromhex(packet), None if link is None else link[1],
                    cut=lambda whole, length: self.addressed_parts(whole, length, remote))
        self.emit(event="private", kind="fileSent", id=identifier, name=request["name"], **{"from": remote.hex()})

    # ----------------------------------------------------------------- in

    def answer(self, device, request, **body):
        self.to(device, dict(body, k="answer", id=request.get("id")))

    def message(self, device, message):
        kind = message.get("k")
        if kind == "connect":
            if device not in self.centrals and len(self.centrals) >= MAX_CENTRALS:
                self.answer(device, message, error="connection-failed")
                return
            self.centrals.setdefault(device, Central())
            self.answer(device, message)
            return
        if kind == "disconnect":
            self.gone(device)
            return
        central = self.centrals.get(device)
        if central is None:
            if "id" in message:
                self.answer(device, message, error="not-connected")
            return
        if kind == "discover":
            self.answer(device, message, services=[{"uuid": SERVICE, "characteristics": [
                {"uuid": CHARACTERISTIC, "notify": True, "write": True, "writeWithoutResponse": True}]}])
        elif kind == "mtu":
            asked = message.get("mtu")
            central.mtu = max(DEFAULT_MTU, min(asked if isinstance(asked, int) else DEFAULT_MTU, LARGEST_MTU))
            self.answer(device, message, mtu=central.mtu)
        elif kind == "subscribe":
            if message.get("c") != CHARACTERISTIC:
                self.answer(device, message, error="no-such-attribute")
                return
            central.subscribed = message.get("on", True) is not False
            self.answer(device, message)
            if central.subscribed:
                self.emit(event="subscribed", device=device)
                self.announce(device)
        elif kind == "write" and message.get("c") == CHARACTERISTIC:
            try:
                value = base64.b64decode(message.get("v", ""), validate=True)
            except ValueError:
                self.emit(event="refused", device=device, why="base64")
                return
            if len(value) > central.mtu - ATT_HEADER:
                self.emit(event="refused", device=device, why="longer than the MTU")
                return
            self.packet(device, value)

    def gone(self, device):
        self.centrals.pop(device, None)

    def heard_on(self, sender, ttl, device):
        """Keeps the link a sender is heard on with the most hops left: its
        own, not the other instance relaying it."""
        known = self.links.get(sender)
        if known is not None and ttl <= known[0] and known[1] in self.centrals:
            return
        if known is None and len(self.links) >= MAX_SENDERS:
            self.links.pop(next(iter(self.links)))
        self.links[sender] = (ttl, device)

    def session(self, remote):
        """The reference peer of the Noise session with `remote`, made on
        first use; the oldest goes past MAX_SENDERS."""
        if remote not in self.sessions:
            if len(self.sessions) >= MAX_SENDERS:
                self.sessions.pop(next(iter(self.sessions)))
            self.sessions[remote] = PrivateMediaPeer(self.keys)
            self.sessions[remote].remote = remote
            self.sessions[remote].keep = self.keep
        return self.sessions[remote]

    def first_copy(self, kind, timestamp, sender, payload):
        """Whether this packet was not heard before: the instances relay
        what they hear, so one packet comes over every link, and back."""
        if sender == self.peer.sender:
            return False
        key = hashlib.sha256(bytes([kind]) + timestamp.to_bytes(8, "big") + sender + payload).digest()
        if key in self.heard:
            return False
        self.heard[key] = None
        if len(self.heard) > MAX_HEARD:
            self.heard.pop(next(iter(self.heard)))
        return True

    def packet(self, device, data):
        try:
            version, kind, flags, timestamp, sender, recipient, route, payload, signature = layout.parse(data)
        except IndexError:
            self.emit(event="refused", device=device, why="truncated")
            return
        if sender != self.peer.sender and kind != FRAGMENT:
            self.heard_on(sender, data[2], device)
        if not self.first_copy(kind, timestamp, sender, payload):
            return
        if kind == FRAGMENT:
            self.fragment(device, sender, payload)
        elif kind == ANNOUNCEMENT:
            self.announcement(device, data)
        elif kind == MESSAGE:
            self.public_message(device, data)
        elif kind == FILE and recipient is None:
            self.public_file(device, data)
        elif kind in (HANDSHAKE, ENCRYPTED) and recipient == self.peer.sender:
            self.private_in(device, data)

    def fragment(self, device, sender, payload):
        if len(payload) < 13:
            self.emit(event="refused", device=device, why="short fragment")
            return
        identifier, index = payload[:8], int.from_bytes(payload[8:10], "big")
        count, kind = int.from_bytes(payload[10:12], "big"), payload[12]
        # By sender: a packet's parts may come over different links.
        key = (sender, identifier)
        if not 0 < count <= MAX_PARTS or index >= count:
            self.emit(event="refused", device=device, why="fragment count")
            return
        if key not in self.assemblies:
            if len(self.assemblies) >= MAX_ASSEMBLIES:
                self.assemblies.pop(next(iter(self.assemblies)))
            self.assemblies[key] = {"count": count, "kind": kind, "parts": {}, "bytes": 0}
        assembly = self.assemblies[key]
        if assembly["count"] != count or index in assembly["parts"]:
            return
        assembly["parts"][index] = payload[13:]
        assembly["bytes"] += len(payload) - 13
        if assembly["bytes"] > MAX_ASSEMBLY_BYTES:
            del self.assemblies[key]
            self.emit(event="refused", device=device, why="fragments too large")
            return
        if len(assembly["parts"]) == count:
            del self.assemblies[key]
            self.packet(device, b"".join(assembly["parts"][i] for i in range(count)))

    def verified(self, data, key):
        version, kind, flags, timestamp, sender, recipient, route, payload, signature = layout.parse(data)
        if signature is None or len(signature) != 64:
            return False
        try:
            Ed25519PublicKey.from_public_bytes(key).verify(
                signature, layout.preimage(version, kind, flags, sender, payload, recipient, route, timestamp))
            return True
        except (InvalidSignature, ValueError):
            return False

    def announcement(self, device, data):
        _, _, _, _, sender, _, _, payload, _ = layout.parse(data)
        try:
            fields = tlvs(payload)
            nickname = fields.get(1, b"").decode("utf-8")
        except ValueError as error:
            self.emit(event="refused", device=device, why=f"announcement: {error}")
            return
        noise_key, signing_key = fields.get(2, b""), fields.get(3, b"")
        valid = (len(signing_key) == 32 and hashlib.sha256(noise_key).digest()[:8] == sender
                 and self.verified(data, signing_key))
        if valid and device in self.centrals and not self.centrals[device].heard:
            # The central reads this link now: the announcement made at its
            # subscription may have come before its side was ready.
            self.centrals[device].heard = True
            self.announce(device)
        if valid:
            if sender.hex() not in self.senders and len(self.senders) >= MAX_SENDERS:
                self.senders.pop(next(iter(self.senders)))
            self.senders[sender.hex()] = (nickname, signing_key)
        self.emit(event="announcement", device=device, valid=valid, nickname=nickname, **{"from": sender.hex()})

    def public_message(self, device, data):
        _, _, _, _, sender, _, _, payload, _ = layout.parse(data)
        nickname, key = self.senders.get(sender.hex(), (None, None))
        valid = key is not None and self.verified(data, key)
        self.emit(event="message", device=device, nickname=nickname, valid=valid,
                  text=payload.decode("utf-8", errors="replace"), **{"from": sender.hex()})

    def public_file(self, device, data):
        _, _, flags, _, sender, _, _, payload, _ = layout.parse(data)
        nickname, key = self.senders.get(sender.hex(), (None, None))
        try:
            fields = outbox.file_packet(opened(payload, flags))
            content = bytes.fromhex(fields["content"])
            name, mime = fields["name"], fields["mime"]
        except (KeyError, ValueError, zlib.error) as error:
            self.emit(event="refused", device=device, why=f"file: {error}")
            return
        kept = self.keep(content, name)
        self.emit(event="file", device=device, nickname=nickname, valid=key is not None and self.verified(data, key),
                  name=name, mime=mime, size=len(content), sha256=hashlib.sha256(content).hexdigest(),
                  **({"path": kept} if kept else {}), **{"from": sender.hex()})

    def private_in(self, device, data):
        remote = layout.parse(data)[4]
        session = self.session(remote)
        try:
            answer = session.receive(data, now_ms())
        except Exception as error:  # the reference peer ends a session it cannot read
            self.emit(event="refused", device=device, why=f"private: {error}")
            return
        packets = answer["packets"]
        for event in answer["events"]:
            self.emit(event="private", device=device, **event, **{"from": remote.hex()})
            if event["kind"] == "established" and event["initiator"] and remote in self.waiting:
                identifier, body = self.waiting.pop(remote)
                packets.append(session.sealed(reference.noise.private_message(identifier, body), now_ms()))
        self.private_out(remote, packets)

    def command(self, request):
        op = request.get("op")
        if op == "say":
            self.say(request["text"])
        elif op == "file":
            self.send_file(request["path"], request["name"], request["mime"])
        elif op == "announce":
            self.announce()
        elif op == "write":
            remote = bytes.fromhex(request["to"])
            session = self.session(remote)
            self.waiting[remote] = (request["id"], request["body"])
            self.private_out(remote, session.initiate(now_ms()))
        elif op == "send":
            remote = bytes.fromhex(request["to"])
            self.private_out(remote, [self.session(remote).sealed(
                reference.noise.private_message(request["id"], request["body"]), now_ms())])
        elif op == "read":
            remote = bytes.fromhex(request["to"])
            self.private_out(remote, [self.session(remote).sealed(reference.noise.receipt("read", request["id"]),
                                                                  now_ms())])
        elif op == "private-file":
            self.send_private_file(request)
        else:
            raise ValueError(f"unknown op {op!r}")


async def commands(peer):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        peer.command(json.loads(line))
        await peer.writer.drain()


async def announcing(peer):
    """Announces again and again, as a Bitchat phone does: a person not
    heard for a while is taken for gone."""
    while True:
        await asyncio.sleep(ANNOUNCE_SECONDS)
        peer.announce()
        await peer.writer.drain()


async def air(peer, reader):
    while True:
        line = await reader.readline()
        if not line or not line.endswith(b"\n"):
            return
        if len(line) > MAX_LINE:
            continue
        frame = json.loads(line)
        op = frame.get("op")
        if op == "from" and isinstance(frame.get("m"), dict):
            peer.message(frame.get("from"), frame["m"])
        elif op == "gone":
            peer.gone(frame.get("from"))
        await peer.writer.drain()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--nickname", default="Rae")
    parser.add_argument("--address", default="06:" + ":".join(f"{b:02X}" for b in secrets.token_bytes(5)))
    parser.add_argument("--keep", help="a folder where every file received is also written")
    arguments = parser.parse_args()
    reader, writer = await asyncio.open_unix_connection(arguments.socket, limit=MAX_LINE * 2)
    writer.write(json.dumps({"op": "hello", "address": arguments.address}).encode() + b"\n")
    welcome = json.loads(await reader.readline())
    if welcome.get("op") != "welcome":
        raise SystemExit(f"the air did not take the peer: {welcome}")
    peer = AirPeer(writer, arguments.address, arguments.nickname, arguments.keep)
    writer.write(json.dumps({"op": "advert", "services": [SERVICE]}).encode() + b"\n")
    await writer.drain()
    peer.emit(event="ready", address=arguments.address, peer=peer.peer.sender.hex(), nickname=arguments.nickname)
    done, _ = await asyncio.wait([asyncio.ensure_future(commands(peer)), asyncio.ensure_future(air(peer, reader)),
                                  asyncio.ensure_future(announcing(peer))],
                                 return_when=asyncio.FIRST_COMPLETED)
    for task in done:
        task.result()
    writer.close()


if __name__ == "__main__":
    asyncio.run(main())
