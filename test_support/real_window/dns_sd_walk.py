"""Two instances that find each other over DNS-SD, walked in the real window.

Runs inside the network namespace of avahi_namespace.sh (nothing but lo, a
system bus and an Avahi daemon of its own), so the announcements never leave
loopback. Each instance hosts on 127.0.0.1 (ULVOXEN_LAN_ADDRESS) and no
address is typed anywhere: A and B onboard side by side, open the in-person
page, list each other, pair there by comparing the code, open their
conversation from the page and send a text each way, and A sends B a file
of over a mebibyte (past what a slow route carries), which B saves through
the save dialog with the very bytes A picked, and a voice note A records
from a private sound server whose microphone is a steady tone. Then A's trusted
devices list B as verified, and B blocks A from the conversation and lifts
the block again from the blocked users. A screenshot at each step; every
wait is bounded.

The test case hands in itself (`start`, `first_start`, `assertDrawn`).
"""

import contextlib
import hashlib
import os
import socket
import time

from first_run_walk import VISIBLE, tick_role, ticked
from media_environment import sound_server as _sound_server

BUTTON = "push button"
LAN = {"ULVOXEN_LAN_ADDRESS": "127.0.0.1"}
A_NAME = "Ana Lee"
B_NAME = "Ben Okafor"
IN_PERSON = "Add a contact in person"
NO_DEVICES = "No device is ready yet. Keep this page open on both devices."
ADDED = "Contact added"
CODES_MATCH = "Codes match"
COMPOSER = "Write a message"
TRUSTED_ENTRY = "Chats, Allow recognition and automatic reconnection"
# The pages those entries open, by their titles.
TRUSTED_PAGE = "Chats"
BLOCKED_ENTRY = "Blocked Users, Manage devices you have blocked."
BLOCKED_PAGE = "Blocked Users"
NO_BLOCKED = "No users are currently blocked."
BLOCK_ASKED = "Block this person?"
BIG_FILE = "route-map.bin"
BIG_SIZE = 1_200_000
# Finding the other over DNS-SD, connecting and comparing a code take a few
# seconds on an idle machine; the bound leaves a loaded one room.
MEETING = 90


# A step that takes longer than this on a loaded machine says which it was.
SLOW_STEP = 20


@contextlib.contextmanager
def _step(what):
    started = time.monotonic()
    yield
    spent = time.monotonic() - started
    if spent > SLOW_STEP:
        print(f"dns-sd walk: {what} took {spent:.0f} s", flush=True)


def _in_namespace_with_only_lo(case):
    # The interfaces of this process's own network namespace (sysfs may
    # still show the machine's).
    links = [name for _, name in socket.if_nameindex()]
    case.assertEqual(links, ["lo"], "the walk runs only where multicast stays on loopback")


def _nearby_row(window, other):
    """The nearby device's row: its nickname when its profile is visible,
    else the generic label."""
    return next((c for c in window.shown() if c.role in (BUTTON, "list item") and c.name in (other, "Nearby device")), None)


def _device_card(window, name):
    """The home's card of a device found nearby: its name, a comma and its
    state."""
    return next((c for c in window.shown() if c.name.startswith(name + ", ")), None)


def _make_visible(case, window, own):
    window.press(BUTTON, "Settings", opens="Settings")
    window.press(BUTTON, own)
    switch = tick_role(window, VISIBLE)
    if not window.find(switch, VISIBLE).checked():
        window.press(switch, VISIBLE)
        window.wait_until(lambda: ticked(window, switch, VISIBLE), "the visibility switch turning on")
    case.assertDrawn(window, "dns-sd-visible")
    window.press(BUTTON, own)
    window.wait_until(lambda: window.find(switch, VISIBLE) is None, "folding the profile card")
    window.press(BUTTON, "Chats", opens="Chats")
    window.wait_for("label", "Chats")


def _open_in_person(case, window):
    window.press(BUTTON, "New")
    window.press(BUTTON, IN_PERSON, opens=IN_PERSON)
    window.wait_for(BUTTON, "Connection options")
    case.assertDrawn(window, "dns-sd-in-person-open")


def _send_text(case, sender, receiver, text):
    sender.type_into("text", COMPOSER, text)
    sender.press(BUTTON, "Send message")
    sender.wait_until(lambda: sender.text_in_view(text), f"the text in view on {sender.name}", timeout=60)
    receiver.wait_until(lambda: receiver.text_in_view(text), f"the text in view on {receiver.name}", timeout=60)
    case.assertDrawn(receiver, "dns-sd-text-received")


def _send_big_file(case, sender, receiver):
    documents = os.path.join(sender.profile, "home", "Documents")
    os.makedirs(documents, exist_ok=True)
    picked = os.urandom(BIG_SIZE)
    with open(os.path.join(documents, BIG_FILE), "wb") as file:
        file.write(picked)
    sender.press(BUTTON, "Attach a file")
    sender.press("menu item", "File")
    sender.wait_for("label", BIG_FILE)
    sender.click_settled(lambda: sender.find("label", BIG_FILE), f"{BIG_FILE} in the file dialog")
    sender.press(BUTTON, "Open")
    sender.wait_until(lambda: sender.find(BUTTON, "Open") is None, "the file dialog closing")
    # The receiver's bubble offers the save once the whole file is held.
    save = f"Save File, {BIG_FILE}"

    def save_control():
        return receiver.find(BUTTON, save) or receiver.find("list item", save)

    receiver.wait_until(lambda: save_control() is not None and "Waiting for file" not in receiver.texts(),
                        "the large file received whole", timeout=MEETING)
    case.assertDrawn(receiver, "dns-sd-large-file-received")
    os.makedirs(os.path.join(receiver.profile, "home", "Documents"), exist_ok=True)
    receiver.click_settled(save_control, "the received file's save control")
    receiver.wait_for("dialog", "Save File")
    # Its accept button names the save, not the opening Qt's own form reads.
    receiver.wait_for(BUTTON, "Save File")
    case.assertIsNone(receiver.find(BUTTON, "Open"), "no Open button in the save dialog")
    case.assertDrawn(receiver, "dns-sd-save-dialog")
    # The dialog suggests the file's own name in the documents folder.
    saved = os.path.join(receiver.profile, "home", "Documents", BIG_FILE)
    receiver.press(BUTTON, "Save File")
    receiver.wait_until(lambda: os.path.exists(saved) and os.path.getsize(saved) == BIG_SIZE,
                        "the saved file written whole", timeout=60)
    with open(saved, "rb") as file:
        case.assertEqual(hashlib.sha256(file.read()).hexdigest(), hashlib.sha256(picked).hexdigest(),
                         "the saved file holds the bytes the sender picked")
    case.assertDrawn(receiver, "dns-sd-large-file-saved")


def _print_recordings(window):
    """The recorder's files as the application may take them: an MPEG-4
    file whose index (its "moov" box) is missing, or whose track holds no
    sample (the sample size box counts none), cannot be played."""
    folder = os.path.join(window.data_folder(), "Ulvoxen-tmp", "UlvoxenAudio")
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        with open(os.path.join(folder, name), "rb") as file:
            content = file.read()
        sizes = content.find(b"stsz")
        samples = int.from_bytes(content[sizes + 12:sizes + 16], "big") if 0 <= sizes <= len(content) - 16 else None
        print(f"dns-sd walk: recording {name}: {len(content)} bytes, index {'present' if b'moov' in content else 'missing'},"
              f" {samples if samples is not None else 'no'} samples", flush=True)


def _send_voice_note(case, sender, receiver):
    def voice_notes():
        return sum(1 for text in receiver.texts() if text.startswith("Save File, audio_"))

    before = voice_notes()
    sender.press(BUTTON, "Record a voice message")
    sender.wait_for(BUTTON, "Stop recording")
    # The seconds label moves on while the tone is recorded.
    sender.wait_until(lambda: any(text in ("2s", "3s") for text in sender.texts()), "two seconds recorded")
    case.assertDrawn(sender, "dns-sd-voice-recording")
    sender.press(BUTTON, "Stop recording")
    sender.wait_for("label", "Ready to send")
    _print_recordings(sender)
    sender.press(BUTTON, "Send message")
    sender.wait_until(lambda: sender.find("label", "Ready to send") is None, "the voice note sent")
    receiver.wait_until(lambda: voice_notes() > before, "the voice note's bubble on the receiver", timeout=MEETING)
    # The receiver's window is not the focused one: the player loads all
    # the same once it comes forward, and plays the tone.
    receiver.activate()
    receiver.wait_for(BUTTON, "Play", timeout=60)
    case.assertNotIn("Unable to open this file.", receiver.texts())
    case.assertDrawn(receiver, "dns-sd-voice-note-received")
    receiver.press(BUTTON, "Play")
    # A short note (a slow machine's recorder may have caught only a few
    # frames of the tone's first block) can end before the window is read
    # again: "Replay" then shows that it played to its end.
    receiver.wait_until(lambda: receiver.find(BUTTON, "Pause") or receiver.find(BUTTON, "Replay"),
                        "the voice note playing or played to its end", timeout=30)
    case.assertDrawn(receiver, "dns-sd-voice-note-playing")
    # The sender's own note, left while its window was behind, plays too.
    sender.activate()
    sender.wait_until(lambda: "Unable to open this file." not in sender.texts() and sender.find(BUTTON, "Play"),
                      "the sender's own note ready to play", timeout=60)
    case.assertDrawn(sender, "dns-sd-voice-note-sent")


def _asks_block(window):
    return any(BLOCK_ASKED in text for text in window.texts())


def _open_contacts_entry(window, entry, page):
    with _step(f"opening Settings on {window.name}"):
        window.press(BUTTON, "Settings", opens="Settings")
    with _step(f"revealing the contacts section on {window.name}"):
        window.reveal(BUTTON, "Contacts and safety")
    window.press(BUTTON, "Contacts and safety")
    with _step(f"revealing {entry!r} on {window.name}"):
        window.reveal(BUTTON, entry)
    window.press(BUTTON, entry, opens=page)


def walk_dns_sd_pairing(case):
    from first_run_walk import walk_first_run  # noqa: E402

    _in_namespace_with_only_lo(case)
    started = time.monotonic()
    sound = _sound_server(case)
    first = case.first_start(name="a", environment=dict(LAN, PULSE_SERVER=sound))
    walk_first_run(first, lambda label: case.assertDrawn(first, label))
    second = case.start(name="b", profile="profile-b", own_session=True, environment=dict(LAN, PULSE_SERVER=sound))
    second.wait_for(BUTTON, "Get started")
    first.move(0, 0)
    second.move(1024, 0)
    walk_first_run(second, lambda label: case.assertDrawn(second, label), nickname=B_NAME)

    # A stranger's announcement is shown only when its owner lets
    # unpaired people see them.
    for window, own in ((first, A_NAME), (second, B_NAME)):
        _make_visible(case, window, own)

    # Both open the in-person page. Each lists the other's device, found
    # over DNS-SD: no address was typed or shown anywhere.
    for window in (first, second):
        _open_in_person(case, window)
    for window, other in ((first, B_NAME), (second, A_NAME)):
        with _step(f"{other} listed nearby on {window.name}"):
            window.wait_until(lambda w=window, o=other: _nearby_row(w, o) is not None,
                              f"{other} listed nearby on {window.name}", timeout=MEETING)
        case.assertDrawn(window, "dns-sd-nearby-listed")

    # A picks B: both show the same code and compare it.
    first.click_settled(lambda: _nearby_row(first, B_NAME), "B's nearby row on A")
    for window in (first, second):
        window.wait_for(BUTTON, CODES_MATCH, timeout=MEETING)
        case.assertDrawn(window, "dns-sd-code-shown")
    codes = [next(t for t in w.texts() if t.isdigit() and len(t) == 6) for w in (first, second)]
    case.assertEqual(codes[0], codes[1], "both show the same code")
    for window in (first, second):
        window.press(BUTTON, CODES_MATCH)
    for window, other in ((first, B_NAME), (second, A_NAME)):
        window.wait_for("label", ADDED, timeout=MEETING)
        case.assertIn(other, window.texts())
        case.assertIsNone(_nearby_row(window, other), "an added contact is no longer offered")
        case.assertDrawn(window, "dns-sd-contact-added")

    # The page's chat opens the conversation, on both.
    for window, other in ((first, B_NAME), (second, A_NAME)):
        chat = window.wait_for(BUTTON, "Chat", timeout=MEETING)
        window.wait_until(chat.enabled, f"the chat button enabled on {window.name}", timeout=MEETING)
        window.click_settled(lambda w=window: w.find(BUTTON, "Chat"), "the added contact's chat", opens=other)
        window.wait_for("text", COMPOSER)
        case.assertDrawn(window, "dns-sd-chat-opened")
    with _step("the texts each way"):
        _send_text(case, first, second, "Found you without an address")
        _send_text(case, second, first, "And I found you, same way")
    case.assertDrawn(first, "dns-sd-text-sent")
    with _step("the large file"):
        _send_big_file(case, first, second)
    with _step("the voice note"):
        _send_voice_note(case, first, second)

    # A's trusted devices list B, paired in person and so verified.
    first.press(BUTTON, "Back", opens="Chats")
    first.wait_for("label", "Chats")
    _open_contacts_entry(first, TRUSTED_ENTRY, TRUSTED_PAGE)
    first.wait_for("label", "Verified device")
    case.assertIn(B_NAME, first.texts())
    case.assertIsNotNone(first.find(BUTTON, "Untrust"))
    case.assertDrawn(first, "dns-sd-trusted-devices")

    # B blocks A from the conversation's menu; the blocked users list A
    # and lift the block.
    second.press(BUTTON, "Show menu")
    second.wait_for("menu item", "Block")
    case.assertDrawn(second, "dns-sd-conversation-menu")
    second.press("menu item", "Block")
    second.wait_until(lambda: _asks_block(second), "the block's confirmation")
    case.assertDrawn(second, "dns-sd-block-asked")
    second.press(BUTTON, "Block")
    # Other "Block" buttons may show once the dialog is gone (a request
    # card on the home): its question tells that it closed.
    with _step("the block dialog closing"):
        second.wait_until(lambda: not _asks_block(second), "the block dialog closing")
    # A saved block closes the conversation by itself (one not saved says
    # so and stays): its page slides away to the chats. It may still be
    # sliding, with its Back shown, when the dialog has gone.
    with _step("the conversation closing on b"):
        second.wait_page("Chats")
        second.wait_for("label", "Chats")
    case.assertIsNone(second.find("text", COMPOSER), "the blocked conversation closed")
    _open_contacts_entry(second, BLOCKED_ENTRY, BLOCKED_PAGE)
    with _step("the blocked users listing A"):
        second.wait_for(BUTTON, "Unblock")
    case.assertDrawn(second, "dns-sd-blocked-listed")
    second.press(BUTTON, "Unblock")
    second.wait_for("label", NO_BLOCKED)
    case.assertDrawn(second, "dns-sd-unblocked")

    print(f"dns-sd walk: {time.monotonic() - started:.0f} s", flush=True)
    case.assertEqual(second.close(), 0)
    case.assertEqual(first.close(), 0)
