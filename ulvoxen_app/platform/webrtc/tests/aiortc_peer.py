#!/usr/bin/python3
"""An independent WebRTC peer (aiortc) for the adapter's tests.

Speaks one JSON object per line on stdin and stdout. As "listener" it answers
the offer it is sent and counts what arrives; as "monitor" it offers send-only
test media (Opus, and VP8 with video). Its ICE host addresses are held to
127.0.0.1, so it gathers on loopback only. An offer that comes with a browser
monitor's invitation token is answered as the browser page answers it,
together with the six-digit comparison code over the offer's DTLS
fingerprint and aiortc's own.
"""
import asyncio
import base64
import hashlib
import hmac
import json
import re
import struct
import sys

import aioice.ice
from aiortc import RTCPeerConnection, RTCRtpSender, RTCSessionDescription
from aiortc.mediastreams import AudioStreamTrack, VideoStreamTrack
from aiortc.sdp import candidate_from_sdp

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def compare_code(token, offer_sdp, own_fingerprint):
    """The browser monitor's comparison code, as the browser page derives it."""
    domain = b"ulvoxen/browser-monitor/v1\x00"
    secret = base64.urlsafe_b64decode(token)
    session = hmac.new(secret, domain + b"id\x00", hashlib.sha256).digest()[:18]
    theirs = re.search(r"^a=fingerprint:sha-256 ([0-9A-Fa-f:]+)\r?$", offer_sdp, re.M).group(1)
    data = domain + b"compare\x00" + session + bytes.fromhex(theirs.replace(":", "")) + \
        bytes.fromhex(own_fingerprint.replace(":", ""))
    digest = hmac.new(secret, data, hashlib.sha256).digest()
    return "%06d" % (struct.unpack(">I", digest[:4])[0] % 1000000)


def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


async def count(track, counts):
    while True:
        try:
            await track.recv()
        except Exception:
            return
        counts[track.kind] += 1


def bundle_from_the_start(pc, main, other):
    """Offers both sections on one transport, as max-bundle would.

    aiortc 1.4 knows no bundle policy: its offers give every section its own
    ICE credentials under one BUNDLE group, which a max-bundle answerer
    refuses. Moving the second section onto the first one's transport before
    the offer is what a max-bundle offerer does.
    """
    unused = other._transport
    other.receiver.setTransport(main._transport)
    other.sender.setTransport(main._transport)
    other._transport = main._transport
    other._bundled = True
    transports = pc._RTCPeerConnection__iceTransports
    transports.discard(unused.transport)


def keep_only(transceiver, kind, mime):
    codecs = [c for c in RTCRtpSender.getCapabilities(kind).codecs if c.mimeType.lower() == mime]
    transceiver.setCodecPreferences(codecs)


async def main():
    role, video = sys.argv[1], sys.argv[2] == "1"
    pc = RTCPeerConnection()
    counts = {"audio": 0, "video": 0}
    tasks = []

    @pc.on("track")
    def on_track(track):
        tasks.append(asyncio.ensure_future(count(track, counts)))

    if role == "monitor":
        audio = pc.addTransceiver(AudioStreamTrack(), direction="sendonly")
        keep_only(audio, "audio", "audio/opus")
        if video:
            camera = pc.addTransceiver(VideoStreamTrack(), direction="sendonly")
            keep_only(camera, "video", "video/vp8")
            bundle_from_the_start(pc, audio, camera)
        await pc.setLocalDescription(await pc.createOffer())
        send({"type": "offer", "sdp": pc.localDescription.sdp})

    loop = asyncio.get_event_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        message = json.loads(line)
        kind = message["type"]
        if kind == "offer":
            await pc.setRemoteDescription(RTCSessionDescription(message["sdp"], "offer"))
            await pc.setLocalDescription(await pc.createAnswer())
            reply = {"type": "answer", "sdp": pc.localDescription.sdp}
            if "token" in message:
                own = pc._RTCPeerConnection__certificates[0].getFingerprints()[0]
                reply["code"] = compare_code(message["token"], message["sdp"], own.value)
            send(reply)
        elif kind == "answer":
            await pc.setRemoteDescription(RTCSessionDescription(message["sdp"], "answer"))
        elif kind == "candidate":
            text = message["candidate"]
            candidate = candidate_from_sdp(text.split(":", 1)[1] if text.startswith("candidate:") else text)
            candidate.sdpMLineIndex = message["mline"]
            transceivers = pc.getTransceivers()
            if message["mline"] < len(transceivers):
                candidate.sdpMid = transceivers[message["mline"]].mid
            await pc.addIceCandidate(candidate)
        elif kind == "count":
            send({"type": "count", "audio": counts["audio"], "video": counts["video"],
                  "state": pc.connectionState})
        elif kind == "quit":
            break
    for task in tasks:
        task.cancel()
    await pc.close()


asyncio.run(main())
