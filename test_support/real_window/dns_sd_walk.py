"""Two instances that find each other over DNS-SD, walked in the real window.

Runs inside the network namespace of avahi_namespace.sh (nothing but lo, a
system bus and an Avahi daemon of its own), so the announcements never leave
loopback. Each instance hosts on 127.0.0.1 (ULVOXEN_LAN_ADDRESS) and no
address is typed anywhere: A and B onboard side by side, open the in-person
page, list each other, pair there by comparing the code, open their
conversation from the page and send a text each way. Then A's trusted
devices list B as verified, and B blocks A from the conversation and lifts
the block again from the blocked users. A screenshot at each step; every
wait is bounded.

The test case hands in itself (`start`, `first_start`, `assertDrawn`).
"""

import socket
import time

from first_run_walk import VISIBLE, tick_role, ticked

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
BLOCKED_ENTRY = "Blocked Users, Manage devices you have blocked."
NO_BLOCKED = "No users are currently blocked."
BLOCK_ASKED = "Block this person?"
# Finding the other over DNS-SD, connecting and comparing a code take a few
# seconds on an idle machine; the bound leaves a loaded one room.
MEETING = 90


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
    window.press(BUTTON, "Settings")
    window.press(BUTTON, own)
    switch = tick_role(window, VISIBLE)
    if not window.find(switch, VISIBLE).checked():
        window.press(switch, VISIBLE)
        window.wait_until(lambda: ticked(window, switch, VISIBLE), "the visibility switch turning on")
    case.assertDrawn(window, "dns-sd-visible")
    window.press(BUTTON, own)
    window.wait_until(lambda: window.find(switch, VISIBLE) is None, "folding the profile card")
    window.press(BUTTON, "Chats")
    window.wait_for("label", "Chats")


def _open_in_person(case, window):
    window.press(BUTTON, "New")
    window.press(BUTTON, IN_PERSON)
    window.wait_for(BUTTON, "Connection options")
    case.assertDrawn(window, "dns-sd-in-person-open")


def _send_text(case, sender, receiver, text):
    sender.type_into("text", COMPOSER, text)
    sender.press(BUTTON, "Send message")
    sender.wait_until(lambda: sender.text_in_view(text), f"the text in view on {sender.name}", timeout=60)
    receiver.wait_until(lambda: receiver.text_in_view(text), f"the text in view on {receiver.name}", timeout=60)
    case.assertDrawn(receiver, "dns-sd-text-received")


def _asks_block(window):
    return any(BLOCK_ASKED in text for text in window.texts())


def _open_contacts_entry(window, entry):
    window.press(BUTTON, "Settings")
    window.reveal(BUTTON, "Contacts and safety")
    window.press(BUTTON, "Contacts and safety")
    window.reveal(BUTTON, entry)
    window.press(BUTTON, entry)


def walk_dns_sd_pairing(case):
    from first_run_walk import walk_first_run  # noqa: E402

    _in_namespace_with_only_lo(case)
    started = time.monotonic()
    first = case.first_start(name="a", environment=LAN)
    walk_first_run(first, lambda label: case.assertDrawn(first, label))
    second = case.start(name="b", profile="profile-b", own_session=True, environment=LAN)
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
    for window in (first, second):
        chat = window.wait_for(BUTTON, "Chat", timeout=MEETING)
        window.wait_until(chat.enabled, f"the chat button enabled on {window.name}", timeout=MEETING)
        window.click_settled(lambda w=window: w.find(BUTTON, "Chat"), "the added contact's chat")
        window.wait_for("text", COMPOSER)
        case.assertDrawn(window, "dns-sd-chat-opened")
    _send_text(case, first, second, "Found you without an address")
    _send_text(case, second, first, "And I found you, same way")
    case.assertDrawn(first, "dns-sd-text-sent")

    # A's trusted devices list B, paired in person and so verified.
    first.press(BUTTON, "Back")
    first.wait_for("label", "Chats")
    _open_contacts_entry(first, TRUSTED_ENTRY)
    first.wait_for("label", "Verified device")
    case.assertIn(B_NAME, first.texts())
    case.assertIsNotNone(first.find(BUTTON, "Untrust"))
    case.assertDrawn(first, "dns-sd-trusted-devices")

    # B blocks A from the conversation's menu; the blocked users list A
    # and lift the block.
    second.press(BUTTON, "Show menu")
    second.press("menu item", "Block")
    second.wait_until(lambda: _asks_block(second), "the block's confirmation")
    case.assertDrawn(second, "dns-sd-block-asked")
    second.press(BUTTON, "Block")
    # Other "Block" buttons may show once the dialog is gone (a request
    # card on the home): its question tells that it closed.
    second.wait_until(lambda: not _asks_block(second), "the block dialog closing")
    if second.find("text", COMPOSER) is not None:
        second.press(BUTTON, "Back")
    second.wait_for("label", "Chats")
    _open_contacts_entry(second, BLOCKED_ENTRY)
    second.wait_for(BUTTON, "Unblock")
    case.assertDrawn(second, "dns-sd-blocked-listed")
    second.press(BUTTON, "Unblock")
    second.wait_for("label", NO_BLOCKED)
    case.assertDrawn(second, "dns-sd-unblocked")

    print(f"dns-sd walk: {time.monotonic() - started:.0f} s", flush=True)
    case.assertEqual(second.close(), 0)
    case.assertEqual(first.close(), 0)
