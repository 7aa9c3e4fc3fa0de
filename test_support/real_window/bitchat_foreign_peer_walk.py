"""A and B in the Bitchat public room with a foreign Bitchat phone R on the
loopback air (bitchat_air_peer.py: the public protocol's layouts, no code of
the application's own). R advertises the Bitchat service alone; both
instances connect to it as centrals.

R announces itself and writes in the room: both rooms show its text under
its nickname. R reads A's and B's signed announcements. On R's message
B's author actions hide it until "Cancel", then block R: R's message goes
and R stands under "Hidden or blocked people" until "Unblock" brings it
back. A writes 150 bytes:
"Before sending" shows the two parts, R receives both signed parts in
order, each verified under the key A announced, and B's room shows them.
A then writes to R privately from R's author link: A's page does the Noise
handshake with R's Noise peer; R receives A's text and its receipts turn
A's row "Delivered", then "Read".
"""

import json
import os
import queue
import subprocess
import sys
import threading

import bitchat_air_walk
from bitchat_air_walk import BUTTON, COMPOSER, LONG_FROM_A, MEETING, SEND

PEER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bitchat_air_peer.py")
R_NAME = "Rae"
FROM_R = "The ferry runs again from the east pier"
PRIVATE_TO_R = "Is there room on the ferry for two bicycles?"
AUTHOR_LINK = f"Write to {R_NAME} privately"
CHAT = "Chat"
DELIVERED = "Delivered"
READ = "Read"


class ForeignPeer:
    """bitchat_air_peer.py on the walk's air; its events are kept in order
    as they come."""

    def __init__(self, socket, trace):
        self.trace = open(trace, "w", encoding="utf-8")
        self.process = subprocess.Popen([sys.executable, PEER_SCRIPT, "--socket", socket, "--nickname", R_NAME],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.trace, text=True)
        self.lines = queue.Queue()
        self.events = []
        threading.Thread(target=self._read, daemon=True).start()
        ready = self.lines.get(timeout=30)
        if ready is None or json.loads(ready).get("event") != "ready":
            raise AssertionError(f"the foreign peer did not start (it said {ready!r})")
        self.peer = json.loads(ready)["peer"]

    def _read(self):
        for line in self.process.stdout:
            self.trace.write(line)
            self.trace.flush()
            self.lines.put(line)
        self.lines.put(None)

    def seen(self):
        """Every event so far."""
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                return self.events
            if line is not None:
                self.events.append(json.loads(line))

    def of(self, kind):
        return [event for event in self.seen() if event.get("event") == kind]

    def command(self, **request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.terminate()
            self.process.wait(timeout=10)
        self.process.stdout.close()
        self.trace.close()


def walk_room_and_private_text_with_a_foreign_peer(case):
    peers = []

    def join(air):
        peer = ForeignPeer(air.socket, os.path.join(case.folder, "foreign-peer-trace.txt"))
        case.addCleanup(peer.close)
        peers.append(peer)

    air, first, second = bitchat_air_walk.two_rooms_on_the_air(case, joined=join)
    peer = peers[0]

    # Both instances subscribed to R and announced themselves, signed.
    first.wait_until(lambda: len({event["device"] for event in peer.of("subscribed")}) == 2,
                     "both instances subscribed to R", timeout=MEETING)
    first.wait_until(lambda: len({event["from"] for event in peer.of("announcement")}) >= 2,
                     "both instances' announcements at R", timeout=MEETING)
    announcements = peer.of("announcement")
    case.assertTrue(all(event["valid"] for event in announcements),
                    f"each announcement verified under its sender's key: {announcements}")

    # R writes; both rooms show it under R's nickname.
    peer.command(op="say", text=FROM_R)
    for window in (first, second):
        window.wait_until(lambda w=window: FROM_R in w.texts(), f"R's message in {window.name}'s room",
                          timeout=MEETING)
        case.assertIn(R_NAME, window.texts(), "R's message stands under its nickname")
    case.assertDrawn(first, "bitchat-foreign-r-message-a")
    case.assertDrawn(second, "bitchat-foreign-r-message-b")

    # B hides R's message until Cancel, then blocks R and unblocks it (R's
    # is the one foreign message in B's room yet).
    bitchat_air_walk.author_actions(case, second, R_NAME, FROM_R, "bitchat-foreign")

    # A's 150 bytes: two signed parts, received by R in order and shown by B.
    parts = bitchat_air_walk.send_in_two_parts(case, first, LONG_FROM_A, "bitchat-foreign")

    def long_parts():
        """R's messages that are parts, each once, in the order received."""
        texts = []
        for event in peer.of("message"):
            if event["text"].endswith((" (1/2)", " (2/2)")) and event["text"] not in texts:
                texts.append(event["text"])
        return texts

    first.wait_until(lambda: len(long_parts()) >= 2, "both of A's parts at R", timeout=MEETING)
    case.assertEqual(long_parts(), parts, "R received the two previewed parts, in order")
    a_events = [event for event in peer.of("message") if event["text"] in parts]
    case.assertEqual(len({event["from"] for event in a_events}), 1, "both parts from one sender")
    case.assertTrue(all(event["valid"] for event in a_events), "each part verified under A's announced key")
    case.assertEqual(a_events[0]["nickname"], next(
        event["nickname"] for event in announcements if event["from"] == a_events[0]["from"]))
    for part in parts:
        second.wait_until(lambda p=part: any(p in text for text in second.texts()), "a part in B's room",
                          timeout=MEETING)
    case.assertDrawn(second, "bitchat-foreign-two-parts-received")

    # A writes to R privately from R's author link: the handshake with R's
    # Noise peer, A's text at R, R's receipts turning A's row "Delivered",
    # then "Read".
    first.reveal("label", AUTHOR_LINK)
    first.press("label", AUTHOR_LINK)
    first.wait_for(BUTTON, CHAT, timeout=MEETING)
    first.press(BUTTON, CHAT)
    first.wait_for("text", COMPOSER, timeout=MEETING)
    case.assertDrawn(first, "bitchat-foreign-private-composer")
    first.type_into("text", COMPOSER, PRIVATE_TO_R)
    first.press(BUTTON, SEND)
    first.wait_until(lambda: any(event["kind"] == "established" for event in peer.of("private")),
                     "the Noise session with R", timeout=MEETING)
    first.wait_until(lambda: [event for event in peer.of("private") if event["kind"] == "message"],
                     "A's private text at R", timeout=MEETING)
    message = next(event for event in peer.of("private") if event["kind"] == "message")
    case.assertEqual(message["body"], PRIVATE_TO_R)
    first.wait_until(lambda: DELIVERED in first.texts(), "A's row delivered by R's receipt", timeout=MEETING)
    case.assertNotIn(READ, first.texts(), "not read before R says so")
    case.assertDrawn(first, "bitchat-foreign-private-delivered")
    peer.command(op="read", id=message["id"])
    first.wait_until(lambda: READ in first.texts(), "A's row read by R's receipt", timeout=MEETING)
    case.assertDrawn(first, "bitchat-foreign-private-read")
    case.assertEqual(peer.of("refused"), [], "R read every packet it was sent")

    case.assertEqual(second.close(), 0)
    case.assertEqual(first.close(), 0)
    air.stop()
