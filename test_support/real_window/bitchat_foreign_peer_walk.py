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
R then sends a JPEG and a voice note as public file transfers: A's room
shows the photo through "Show photo" and plays the note. A sends a photo
and a voice note in the room: R receives the file transfers, verified
under A's key.
R then writes to A first: R opens the Noise session as its initiator and
texts A; A's Chats name R, the line opens on the request, A accepts (R
gets A's read receipt) and answers, and R's receipts turn A's answer
"Delivered", then "Read". B finds R among the nearby people of Around me,
starts a conversation ("In progress…", then the composer) and writes: R
receives it on a session of its own with B and B's row turns "Delivered".
Last, the air stops under A's room with R on it: the room shows the
Bluetooth notice of that state and "Try Bluetooth again".
"""

import json
import os
import queue
import subprocess
import sys
import threading

import bitchat_air_walk
import bitchat_private_exchange_walk as exchange
import bitchat_walk
from bitchat_air_walk import A_NAME, B_NAME, BUTTON, COMPOSER, LONG_FROM_A, MEETING, SEND
from media_environment import assert_tone_throughout

PEER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bitchat_air_peer.py")
R_NAME = "Rae"
FROM_R = "The ferry runs again from the east pier"
PRIVATE_TO_R = "Is there room on the ferry for two bicycles?"
PRIVATE_FROM_R = "Are you still at the north gate?"
PRIVATE_FROM_B = "Which pier does the ferry leave from?"
AROUND_ME = "Around me"
NEARBY_R = f"{R_NAME}, Bitchat"
WORKING = "In progress\u2026"
HERE = os.path.dirname(os.path.abspath(__file__))
VOICE_NOTE = os.path.join(HERE, "..", "..", "testdata", "vectors", "bitchat", "voice_44100_100_frames.m4a")
AUTHOR_LINK = f"Write to {R_NAME} privately"
CHAT = "Chat"
DELIVERED = "Delivered"
READ = "Read"


class ForeignPeer:
    """bitchat_air_peer.py on the walk's air; its events are kept in order
    as they come, the files it receives in the trace's folder."""

    def __init__(self, socket, trace):
        self.trace = open(trace, "w", encoding="utf-8")
        self.process = subprocess.Popen([sys.executable, PEER_SCRIPT, "--socket", socket, "--nickname", R_NAME,
                                         "--keep", os.path.dirname(os.path.abspath(trace))],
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


def _media_from_r(case, peer, window):
    photo = os.path.join(case.folder, "r-ferry.jpg")
    subprocess.run(["convert", "-seed", "7", "-size", "200x160", exchange.DETAILED, "-quality", "80", photo],
                   check=True)
    peer.command(op="file", path=photo, name="ferry.jpg", mime="image/jpeg")
    window.wait_for(BUTTON, exchange.SHOW_PHOTO, timeout=MEETING)
    # The room follows a newer row only for a reader at its end.
    exchange._to_end(window)
    window.reveal(BUTTON, exchange.SHOW_PHOTO)
    case.assertDrawn(window, "bitchat-foreign-r-photo-card")
    window.press(BUTTON, exchange.SHOW_PHOTO, opens=exchange.PHOTO)
    # The photo page shows it on its own "Show photo"; shown, it may be saved.
    window.press(BUTTON, exchange.SHOW_PHOTO)
    window.wait_for(BUTTON, exchange.SAVE, timeout=60)
    case.assertDrawn(window, "bitchat-foreign-r-photo-shown")
    _back_to_room(window)

    peer.command(op="file", path=VOICE_NOTE, name="voice.m4a", mime="audio/mp4")
    window.wait_for(BUTTON, exchange.OPEN_VOICE, timeout=MEETING)
    exchange._to_end(window)
    window.reveal(BUTTON, exchange.OPEN_VOICE)
    case.assertDrawn(window, "bitchat-foreign-r-voice-card")
    window.press(BUTTON, exchange.OPEN_VOICE)
    window.wait_for(BUTTON, exchange.PLAY, timeout=60)
    window.press(BUTTON, exchange.PLAY)
    window.wait_until(lambda: window.find(BUTTON, exchange.PLAYING_STOP) is not None, "R's note playing", timeout=60)
    # While the note plays the window's accessible frame may not answer at
    # once, which the drawn check needs: that check follows the playback.
    window.screenshot("bitchat-foreign-r-voice-playing")
    window.wait_for(BUTTON, exchange.PLAY, timeout=60)
    case.assertDrawn(window, "bitchat-foreign-r-voice-played")
    _back_to_room(window)


def _media_to_r(case, peer, sender):
    """A photo and a voice note from A's room: R receives each as a public
    file transfer, signed under the key A announced."""
    exchange.choose_photo(case, sender, "pier-a.jpg", exchange.DETAILED)
    _sent_to_r(case, peer, sender, "image/", "bitchat-foreign-a-photo")
    exchange.record_voice(case, sender, "bitchat-foreign-a-voice")
    _sent_to_r(case, peer, sender, "audio/", "bitchat-foreign-a-voice")


def _sent_to_r(case, peer, sender, kind, label):
    """Sends what A's media page holds; R receives a file of `kind`."""
    sender.wait_until(lambda: sender.find(BUTTON, exchange.SEND_MEDIA) is not None
                      and sender.find(BUTTON, exchange.SEND_MEDIA).enabled(), f"{label} ready to send", timeout=60)
    case.assertDrawn(sender, label + "-ready")
    sender.press(BUTTON, exchange.SEND_MEDIA)
    sender.wait_for("text", COMPOSER, timeout=60)

    def received():
        return [event for event in peer.of("file") if event["mime"].startswith(kind) and event["nickname"] == A_NAME]

    sender.wait_until(received, f"{label} at R", timeout=MEETING)
    case.assertTrue(received()[0]["valid"], f"verified under A's announced key: {received()[0]}")
    case.assertGreater(received()[0]["size"], 0)
    if kind == "audio/":
        assert_tone_throughout(case, received()[0]["path"], "A's voice note at R")
    # A's own card, the room's newest row.
    exchange._to_end(sender)
    case.assertDrawn(sender, label + "-sent")


def _back_to_room(window):
    window.press(BUTTON, exchange.BACK)
    window.wait_for("text", COMPOSER, timeout=60)


def _sender(announcements, nickname):
    """The sender id an instance announced itself under to R."""
    return next(event["from"] for event in announcements if event["nickname"] == nickname and event["valid"])


def _private(peer, remote, kind):
    """What R's Noise session with `remote` reported of `kind`, in order."""
    return [event for event in peer.of("private") if event["from"] == remote and event["kind"] == kind]


def walk_room_and_private_text_with_a_foreign_peer(case):
    peers = []

    def join(air):
        peer = ForeignPeer(air.socket, os.path.join(case.folder, "foreign-peer-trace.txt"))
        case.addCleanup(peer.close)
        peers.append(peer)

    exchange.play_through_a_sound_server(case)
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

    # R's photo and voice note, public file transfers, shown and played from
    # A's room; A's photo and voice note reach R, signed under A's key.
    _media_from_r(case, peer, first)
    _media_to_r(case, peer, first)

    # R writes to A first: R opens the Noise session and texts; A's Chats
    # name R, the line opens on the request, and A accepts and answers. R's
    # receipts turn A's answer "Delivered", then "Read".
    case.assertIsNotNone(first.find("label", AUTHOR_LINK), "R's author link in A's room")
    a_id = _sender(announcements, A_NAME)
    peer.command(op="write", to=a_id, id="rae-0001", body=PRIVATE_FROM_R)
    first.wait_until(lambda: _private(peer, a_id, "established"), "R's Noise session with A", timeout=MEETING)
    case.assertTrue(_private(peer, a_id, "established")[0]["initiator"], "R opened the session")
    exchange._to_chats(first)
    exchange._open_thread(case, first, PRIVATE_FROM_R, R_NAME, "bitchat-foreign-a-thread-named")
    first.wait_until(lambda: PRIVATE_FROM_R in first.texts(), "R's text in A's request", timeout=MEETING)
    first.reveal(BUTTON, exchange.ACCEPT)
    case.assertDrawn(first, "bitchat-foreign-a-request")
    first.press(BUTTON, exchange.ACCEPT)
    first.wait_for("text", COMPOSER, timeout=MEETING)
    first.wait_until(lambda: any(event["id"] == "rae-0001" for event in _private(peer, a_id, "read")),
                     "A's read receipt of R's text at R", timeout=MEETING)
    case.assertDrawn(first, "bitchat-foreign-a-accepted")
    first.type_into("text", COMPOSER, PRIVATE_TO_R)
    first.press(BUTTON, SEND)
    first.wait_until(lambda: _private(peer, a_id, "message"), "A's private text at R", timeout=MEETING)
    message = _private(peer, a_id, "message")[0]
    case.assertEqual(message["body"], PRIVATE_TO_R)
    first.wait_until(lambda: DELIVERED in first.texts(), "A's row delivered by R's receipt", timeout=MEETING)
    case.assertNotIn(READ, first.texts(), "not read before R says so")
    case.assertDrawn(first, "bitchat-foreign-private-delivered")
    peer.command(op="read", to=a_id, id=message["id"])
    first.wait_until(lambda: READ in first.texts(), "A's row read by R's receipt", timeout=MEETING)
    case.assertDrawn(first, "bitchat-foreign-private-read")

    # B finds R among the nearby people of Around me and writes to it: the
    # page starts the conversation ("In progress…", then the composer) and
    # R receives B's text on a session of its own with B.
    b_id = _sender(announcements, B_NAME)
    second.press(BUTTON, exchange.BACK)
    second.wait_for(BUTTON, AROUND_ME)
    second.press(BUTTON, AROUND_ME)
    second.wait_for(BUTTON, NEARBY_R, timeout=MEETING)
    case.assertDrawn(second, "bitchat-foreign-b-nearby")
    second.reveal(BUTTON, NEARBY_R)
    second.press(BUTTON, NEARBY_R)
    second.wait_for(BUTTON, CHAT, timeout=MEETING)
    case.assertIn(R_NAME, second.texts(), "the page stands under R's nickname")
    second.press(BUTTON, CHAT)
    second.wait_until(lambda: WORKING in second.texts() or second.find("text", COMPOSER) is not None,
                      "the start under way", timeout=MEETING)
    case.assertDrawn(second, "bitchat-foreign-b-started")
    second.wait_for("text", COMPOSER, timeout=MEETING)
    second.type_into("text", COMPOSER, PRIVATE_FROM_B)
    second.press(BUTTON, SEND)
    second.wait_until(lambda: _private(peer, b_id, "message"), "B's private text at R", timeout=MEETING)
    case.assertEqual(_private(peer, b_id, "message")[0]["body"], PRIVATE_FROM_B)
    case.assertFalse(_private(peer, b_id, "established")[0]["initiator"], "B opened its session with R")
    second.wait_until(lambda: DELIVERED in second.texts(), "B's row delivered by R's receipt", timeout=MEETING)
    case.assertDrawn(second, "bitchat-foreign-b-delivered")

    # A goes back to the room; the air stops under it with R on it.
    first.press(BUTTON, exchange.BACK)
    first.wait_for(BUTTON, bitchat_walk.ROOM_TITLE)
    first.reveal(BUTTON, bitchat_walk.ROOM_TITLE)
    # The room opens at its newest rows: its heading, at the top, may be
    # out of the tree.
    first.press(BUTTON, bitchat_walk.ROOM_TITLE, opens=bitchat_walk.ROOM_TITLE)
    first.wait_for("text", COMPOSER, timeout=MEETING)
    case.assertEqual(peer.of("refused"), [], "R read every packet it was sent")

    bitchat_air_walk.air_stopped(case, air, first, "bitchat-foreign-air")

    case.assertEqual(second.close(), 0)
    case.assertEqual(first.close(), 0)
