"""Photos and voice notes in a private Bitchat conversation with a foreign
Bitchat phone R on the loopback air (bitchat_air_peer.py: the public
protocol's layouts and an independent Noise, no code of the application's
own), with instance A alone, whose sound server's microphone hears a tone.

R writes to A first and A accepts. Then each way a JPEG and a voice note
go as private files (the payload byte 0x20 and the file packet, inside the
Noise session): R's photo is shown from its card on A's page (the photo
page's "Show photo") and R's voice note played and, once read, stopped
while it plays (the voice page's "Play", then "Stop"),
and A's read receipts name each under the media identifier both ends
derive. A's photo and voice note reach R, which answers each with its
delivered receipt, under the identifier: A's card turns "Delivered", and
"Read" once R sends its read receipt."""

import os
import subprocess
import uuid

import bitchat_air_walk
import bitchat_private_exchange_walk as exchange
from bitchat_air_walk import A_NAME, BUTTON, COMPOSER, MEETING
from bitchat_foreign_peer_walk import R_NAME, ForeignPeer, _private, _sender
from first_run_walk import walk_first_run
from media_environment import assert_tone_throughout

FROM_R = "Can you send me a photo of the timetable?"


def _alone_in_the_room_with_r(case):
    """A in the Bitchat room on a loopback air that R joined first; A and
    R subscribed and announced to each other. Answers (air, A, R)."""
    os.makedirs(case.folder, exist_ok=True)
    air = bitchat_air_walk.LoopbackAir(os.path.join(case.folder, "ble-air-trace.txt"))
    case.addCleanup(air.close)
    peer = ForeignPeer(air.socket, os.path.join(case.folder, "foreign-peer-trace.txt"))
    case.addCleanup(peer.close)
    window = case.first_start(environment=air.environment(), name="a")
    walk_first_run(window, lambda label: case.assertDrawn(window, label))
    bitchat_air_walk._open_room(window, lambda label: case.assertDrawn(window, label))
    window.wait_until(lambda: peer.of("subscribed"), "A subscribed to R", timeout=MEETING)
    window.wait_until(lambda: any(event["nickname"] == A_NAME and event["valid"] for event in peer.of("announcement")),
                      "A's announcement at R", timeout=MEETING)
    return air, window, peer


def _jpeg(case, name):
    path = os.path.join(case.folder, name)
    subprocess.run(["convert", "-seed", "11", "-size", "200x160", exchange.DETAILED, "-quality", "80", path],
                   check=True)
    return path


def _long_note(case, name):
    """A 12-second voice note of a tone (AAC in MP4 at 16 kHz, as a phone
    records; the instances take 16 and 44.1 kHz only): long enough to be
    stopped while it plays, small enough for a private packet in 256
    fragments of the instance's writes."""
    path = os.path.join(case.folder, name)
    subprocess.run(["gst-launch-1.0", "-q", "audiotestsrc", "wave=sine", "freq=330", "samplesperbuffer=1024",
                    "num-buffers=188", "!", "audio/x-raw,rate=16000,channels=1", "!", "audioconvert", "!",
                    "voaacenc", "bitrate=16000", "!", "mp4mux", "!", "filesink", f"location={path}"],
                   check=True, timeout=60)
    return path


def _play_and_stop(case, window, label, read):
    """Opens the received note from its card, plays it, and once `read`
    (A reads a note while it plays) stops it: the page offers "Play"
    again."""
    exchange._open_received(case, window, exchange.VOICE, label)
    window.wait_for(BUTTON, exchange.PLAY, timeout=60)
    window.press(BUTTON, exchange.PLAY)
    window.wait_for(BUTTON, exchange.PLAYING_STOP, timeout=60)
    # While the note plays the window's accessible frame may not answer at
    # once, which the drawn check needs: that check follows the playback.
    window.screenshot(label + "-playing")
    read()
    window.press(BUTTON, exchange.PLAYING_STOP)
    window.wait_for(BUTTON, exchange.PLAY, timeout=60)
    case.assertDrawn(window, label + "-stopped")
    exchange._back_to_page(window)


def _show_photo(case, window, label, read):
    exchange._show_photo(case, window, label)
    read()


def _from_r(case, window, peer, a_id, path, name, mime, opened):
    """R sends a private file; A opens it from its card (`opened`), and A's
    read receipt names it under R's media identifier."""
    peer.command(op="private-file", to=a_id, path=path, name=name, mime=mime)
    window.wait_until(lambda: [e for e in _private(peer, a_id, "fileSent") if e["name"] == name], f"{name} sent")
    identifier = next(e["id"] for e in _private(peer, a_id, "fileSent") if e["name"] == name)

    def read():
        window.wait_until(lambda: any(e["id"] == identifier for e in _private(peer, a_id, "read")),
                          f"A's read receipt of {name} at R", timeout=MEETING)

    opened(case, window, f"bitchat-foreign-media-r-{'photo' if mime.startswith('image/') else 'voice'}", read)


def _to_r(case, window, peer, a_id, send, kind, mime, label):
    """A sends a photo or a voice note from its page: R receives the file
    and its delivered receipt turns A's card "Delivered"; R's read receipt
    turns it "Read"."""
    before = len(_private(peer, a_id, "file"))
    send(case, window, label)
    window.wait_until(lambda: len(_private(peer, a_id, "file")) > before, f"A's {kind.lower()} at R",
                      timeout=MEETING)
    received = _private(peer, a_id, "file")[before]
    case.assertEqual(received["mime"], mime, f"what R received: {received}")
    case.assertGreater(received["size"], 0)
    if kind == exchange.VOICE:
        assert_tone_throughout(case, received["path"], "A's voice note at R")
    window.wait_until(lambda: exchange._newest_card(window)[0] == kind and any(
        control.name == exchange.DELIVERED for control in exchange._newest_card(window)[1]),
        f"A's {kind.lower()} delivered by R's receipt", timeout=MEETING)
    case.assertDrawn(window, label + "-delivered")
    peer.command(op="read", to=a_id, id=received["id"])
    window.wait_until(lambda: any(control.name == exchange.READ for control in exchange._newest_card(window)[1]),
                      f"A's {kind.lower()} read by R's receipt", timeout=MEETING)
    case.assertDrawn(window, label + "-read")


def walk_private_media_with_a_foreign_peer(case):
    exchange.play_through_a_sound_server(case)
    air, window, peer = _alone_in_the_room_with_r(case)
    a_id = _sender(peer.of("announcement"), A_NAME)

    # R writes first; A's Chats line opens the request, and A accepts.
    peer.command(op="write", to=a_id, id="rae-media-0001", body=FROM_R)
    window.wait_until(lambda: _private(peer, a_id, "established"), "R's Noise session with A", timeout=MEETING)
    exchange._to_chats(window)
    exchange._open_thread(case, window, FROM_R, R_NAME, "bitchat-foreign-media-a-thread")
    window.wait_until(lambda: FROM_R in window.texts(), "R's text in A's request", timeout=MEETING)
    window.reveal(BUTTON, exchange.ACCEPT)
    window.press(BUTTON, exchange.ACCEPT)
    window.wait_for("text", COMPOSER, timeout=MEETING)
    window.wait_until(lambda: _private(peer, a_id, "peerState"), "A's peer state at R", timeout=MEETING)
    case.assertTrue(_private(peer, a_id, "peerState")[-1]["capabilities"] & 0x100, "A takes private files")
    case.assertDrawn(window, "bitchat-foreign-media-a-accepted")

    # R's photo and voice note, private files on the session.
    _from_r(case, window, peer, a_id, _jpeg(case, "r-timetable.jpg"), f"img_{uuid.uuid4()}.jpg", "image/jpeg",
            _show_photo)
    _from_r(case, window, peer, a_id, _long_note(case, "r-note.m4a"), f"voice_{uuid.uuid4()}.m4a", "audio/mp4",
            _play_and_stop)

    # A's photo and voice note to R.
    _to_r(case, window, peer, a_id, lambda c, w, label: exchange._send_photo(c, w, label, "timetable-a.jpg"),
          exchange.PHOTO, "image/jpeg", "bitchat-foreign-media-a-photo")
    _to_r(case, window, peer, a_id, exchange._send_voice, exchange.VOICE, "audio/mp4", "bitchat-foreign-media-a-voice")

    case.assertEqual(peer.of("refused"), [], "R read every packet it was sent")
    case.assertEqual(window.close(), 0)
