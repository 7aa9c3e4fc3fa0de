"""Two instances in the Bitchat public room over the loopback Bluetooth air
(ble_air.py): the machines the walks run on have no Bluetooth, so each
instance's radio joins the air the walk starts (ULVOXEN_BLE_AIR names its
socket) and the two meet there as two phones in range do.

A and B each reach the home, acknowledge the Bitchat information card and
open the room from its tile; both rooms can write. A sends a text and B's
room shows it under A's name. On A's message B goes through the author
actions: "Hide" hides it on this device until "Cancel"; "Block" takes A
out of the room and lists A under "Hidden or blocked people", whose
"Unblock" brings A's messages back. A then writes 150 bytes: "Before
sending" shows the two parts, and B's room shows both. Then the air stops: B's room shows the
Bluetooth notice of that state and offers "Try Bluetooth again", which
ends without the air and is offered again.

Each instance stands on a display of its own (B's a second desktop to the
right of A's on every screenshot), so both rooms are in front at once."""

import os
import shutil
import subprocess
import sys
import tempfile

import bitchat_walk
from first_run_walk import walk_first_run

BUTTON = "push button"
START = "Get started"
AIR_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ble_air.py")
# The two are not contacts: they hear each other on Bitchat's service only.
BITCHAT_SERVICE = "f47b5e2d-4a9e-4c5a-9b3f-8e1d2c3a4b5c"
COMPOSER = "Write a message"
SEND = "Send message"
MORE = "More"
MENU_ITEM = "menu item"
HIDE = "Hide"
BLOCK = "Block"
HIDDEN = "Content hidden on this device."
CANCEL = "Cancel"
CHOICES = "Hidden or blocked people"
UNBLOCK = "Unblock"
A_NAME = "Ana Lee"
B_NAME = "Ben Okafor"
FROM_A = "Water at the north gate until dusk"
# 150 bytes: a public text of over 99 bytes goes in two signed parts, which
# "Before sending" shows first.
LONG_FROM_A = ("The old bridge is closed since the storm, so take the river path past the mill "
               "and meet us at the church on the hill before noon, with water and maps.")
PREVIEW_TITLE = "Before sending"
PREVIEW_SEND = "Send"
# Meeting over the air takes a scan, a connection, the Noise handshake and
# an announcement each way; a loaded machine takes a while.
MEETING = 120


class LoopbackAir:
    """The relay in a process of the walk's own, on a socket in a short
    folder of its own (a socket path holds at most 107 bytes)."""

    def __init__(self, trace, carry=(BITCHAT_SERVICE,), repeat=None):
        """`repeat`: the seconds after which the air carries each
        advertisement again (ble_air.py --repeat); none: only its changes."""
        self.folder = tempfile.mkdtemp(prefix="ulvoxen-air.")
        self.socket = os.path.join(self.folder, "air")
        carried = [word for uuid in carry for word in ("--carry", uuid)]
        repeated = ["--repeat", str(repeat)] if repeat is not None else []
        self.process = subprocess.Popen([sys.executable, AIR_SCRIPT, "--socket", self.socket, "--trace", trace,
                                         *carried, *repeated], stdout=subprocess.PIPE, text=True)
        ready = self.process.stdout.readline().strip()
        if ready != "ready":
            raise AssertionError(f"the loopback air did not start (it said {ready!r})")

    def environment(self):
        return {"ULVOXEN_BLE_AIR": self.socket}

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)

    def close(self):
        self.stop()
        self.process.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def _open_room(window, shot):
    """Chats' room tile opens the room, which can write over the air."""
    bitchat_walk.acknowledge_information(window, shot)
    window.press(BUTTON, "Chats", opens="Chats")
    window.reveal(BUTTON, bitchat_walk.ROOM_TITLE)
    window.press(BUTTON, bitchat_walk.ROOM_TITLE)
    window.wait_for("label", bitchat_walk.ROOM_HEADING)
    window.wait_for("text", COMPOSER, timeout=MEETING)
    shot("bitchat-air-room")


def _shows(window, text):
    return text in window.texts()


def _author_menu(window):
    """The "More" button on the one foreign message of the room (the own
    rows have none)."""
    window.reveal(BUTTON, MORE)
    window.press(BUTTON, MORE)
    window.wait_for(MENU_ITEM, HIDE)


def author_actions(case, window, author, text, label):
    """On `author`'s message `text`, the room's one foreign message: "Hide"
    hides it on this device until "Cancel"; "Block" takes the author's
    messages out of the room and lists the author under "Hidden or blocked
    people", whose "Unblock" brings them back. `label` starts the
    screenshots' names."""
    _author_menu(window)
    case.assertIsNotNone(window.find(MENU_ITEM, BLOCK), "the menu offers Block")
    case.assertDrawn(window, label + "-author-menu")
    window.press(MENU_ITEM, HIDE)
    window.wait_for("label", HIDDEN)
    window.wait_until(lambda: not _shows(window, text), "the message hidden on this device")
    case.assertDrawn(window, label + "-message-hidden")
    window.press(BUTTON, CANCEL)
    window.wait_until(lambda: _shows(window, text), "the message shown again")
    case.assertDrawn(window, label + "-hide-cancelled")

    _author_menu(window)
    window.press(MENU_ITEM, BLOCK)
    window.wait_until(lambda: not _shows(window, text), "the author's messages gone after Block")
    window.reveal(BUTTON, CHOICES)
    window.press(BUTTON, CHOICES)
    window.wait_for(BUTTON, UNBLOCK)
    case.assertIn(author, window.texts(), "the author listed under the hidden or blocked people")
    case.assertDrawn(window, label + "-blocked")
    window.reveal(BUTTON, UNBLOCK)
    window.press(BUTTON, UNBLOCK)
    window.wait_until(lambda: _shows(window, text), "the author's messages back after Unblock", timeout=60)
    case.assertIsNone(window.find(BUTTON, UNBLOCK), "nobody is left to unblock")
    case.assertDrawn(window, label + "-unblocked")


def send_in_two_parts(case, window, text, label):
    """Sends `text`, a public text of over 99 bytes: "Before sending" shows
    its two parts, which Send sends. Answers the parts as previewed."""
    window.type_into("text", COMPOSER, text)
    window.press(BUTTON, SEND)
    window.wait_until(lambda: PREVIEW_TITLE in window.texts(), "the preview of a text in two parts")
    parts = [shown for shown in window.texts() if shown.endswith((" (1/2)", " (2/2)"))]
    case.assertEqual(len(parts), 2, f"two parts previewed: {parts}")
    case.assertDrawn(window, label + "-before-sending")
    window.press(BUTTON, PREVIEW_SEND)
    window.wait_until(lambda: PREVIEW_TITLE not in window.texts(), "the preview closing")
    return parts


def air_stopped(case, air, window, label):
    """Stops the air under `window`'s open room: the room shows the
    Bluetooth notice of that state, has no composer and offers "Try
    Bluetooth again", which, without the air, ends and is offered again."""
    air.stop()
    window.wait_for(BUTTON, bitchat_walk.BLE_RETRY, timeout=60)
    # The notice stands above the retry, at the room's end: in view with it.
    window.reveal(BUTTON, bitchat_walk.BLE_RETRY)
    window.wait_until(lambda: any(window.find("label", notice) is not None for notice in bitchat_walk.ROOM_NOTICES),
                      "the Bluetooth notice after the air stopped")
    case.assertIsNone(window.find("text", COMPOSER), "no composer without the air")
    case.assertDrawn(window, label + "-stopped")
    window.press(BUTTON, bitchat_walk.BLE_RETRY)
    window.wait_until(lambda: window.find(BUTTON, bitchat_walk.BLE_RETRY) is not None
                      and window.find(BUTTON, bitchat_walk.BLE_RETRY).enabled(), "the Bluetooth retry ending")
    case.assertIsNone(window.find("text", COMPOSER), "still no composer")
    case.assertDrawn(window, label + "-bluetooth-retried")


def two_at_home_on_the_air(case, carry=(BITCHAT_SERVICE,), repeat=None, joined=None, a_name="Ana Lee"):
    """A and B through the first run on one loopback air, A on the left, B on
    a desktop of its own on the right. Answers (air, A, B); the air closes
    with the case. `carry` and `repeat` as for LoopbackAir; `joined(air)`
    runs once the air is up, before the instances start."""
    case.own_displays = True
    os.makedirs(case.folder, exist_ok=True)
    air = LoopbackAir(os.path.join(case.folder, "ble-air-trace.txt"), carry=carry, repeat=repeat)
    case.addCleanup(air.close)
    if joined is not None:
        joined(air)

    first = case.first_start(environment=air.environment(), name="a")
    walk_first_run(first, lambda label: case.assertDrawn(first, label), nickname=a_name)
    second = case.start(name="b", profile="profile-b", own_session=True, environment=air.environment())
    second.wait_for(BUTTON, START)
    first.move(0, 0)
    second.move(1024, 0)
    walk_first_run(second, lambda label: case.assertDrawn(second, label), nickname=B_NAME)
    return air, first, second


def two_rooms_on_the_air(case, carry=(BITCHAT_SERVICE,), joined=None):
    """A and B at home on one loopback air, each in the Bitchat room with
    its composer shown (its radio writes over the air), A on the left, B on
    a desktop of its own on the right. Answers (air, A, B); the air closes with the
    case. Other walks start here too (A's author link in B's room leads to
    the private conversation). `carry` as for LoopbackAir: empty, the two
    hear all of each other, the own service too. `joined(air)` runs once
    the air is up, before the instances start (a foreign peer joins it)."""
    air, first, second = two_at_home_on_the_air(case, carry=carry, joined=joined)

    for window in (first, second):
        _open_room(window, lambda label, w=window: case.assertDrawn(w, label))
    return air, first, second


def walk_public_room_on_the_air(case):
    air, first, second = two_rooms_on_the_air(case)

    # A writes; B's room shows it under A's name.
    first.type_into("text", COMPOSER, FROM_A)
    first.press(BUTTON, SEND)
    first.wait_until(lambda: _shows(first, FROM_A), "A's own message in A's room", timeout=MEETING)
    second.wait_until(lambda: _shows(second, FROM_A), "A's message in B's room", timeout=MEETING)
    case.assertIn(A_NAME, second.texts(), "the message stands under A's name")
    case.assertDrawn(second, "bitchat-air-message-received")

    # Hide, then Cancel; Block, then Unblock.
    author_actions(case, second, A_NAME, FROM_A, "bitchat-air")

    # A longer text: "Before sending" shows its two parts, and B's room
    # shows both once they crossed the air.
    parts = send_in_two_parts(case, first, LONG_FROM_A, "bitchat-air")
    for part in parts:
        second.wait_until(lambda p=part: any(p in text for text in second.texts()), "a part in B's room",
                          timeout=MEETING)
    case.assertDrawn(second, "bitchat-air-two-parts-received")

    air_stopped(case, air, second, "bitchat-air")

    case.assertEqual(second.close(), 0)
    case.assertEqual(first.close(), 0)
