"""A profile moved from one instance to a fresh one, walked in the real
window.

A and C onboard and join by address as contacts; A writes to C and sends it
a photo. B (the new device, a third person on C's display, in front of it:
each transfer page works only while its window is in front, so A and B each
have a display of their own) goes through the age gate and the community
rules to the profile form, takes "From my old phone" and shows its code.
The code is cut out of the screenshot into a picture in A's pictures folder
(zbarimg reads it first); A opens Settings › Transfer my profile, reads the
code from that picture in the file dialog (this build has no camera), and
both pages show the same comparison code, which each confirms. A copies its
profile with both choices ticked, then moves it. B completes the move and
reaches the home under A's nickname (its settings with the sociable mode
card), with C among its contacts and the conversation with its text and
photo; A ends moved: the marker beside its profile reads "moved" and its
settings offer to resume the transfer, no longer to start one, and no
sociable mode card (that mode is the new device's now); B, started again,
opens the moved profile.
A screenshot at each step; every wait waits for the state it needs, bounded
only against a hang.

The test case hands in itself (`start`, `first_start`, `assertDrawn`,
`two_contacts_joined_by_address`, `send_picked_photo`).
"""

import os
import re

from code_picture import cut_code, put_in_pictures
from first_run_walk import ENGLISH, example_pattern, typed_birth_date
from private_internet_walk import open_conversation

BUTTON = "push button"
TICK = "check box"
A_NAME = "Ana Lee"
# A's contact, who stays where it is.
C_NAME = "Ben Okafor"
COMPOSER = "Write a message"
TEXT = "See you at the north gate."
PHOTO = "north-gate.png"
# Each device's link offers an address of its own, as on a Wi-Fi network.
A_ADDRESS = "127.0.0.8"
B_ADDRESS = "127.0.0.7"
TRANSFER = "Transfer my profile"
RESUME = "Resume transfer"
FROM_PHONE = "From my old phone"
SHOW_CODE = "Show the code"
READ_CODE = "Read the code"
QR = "Temporary invitation QR code"
CODES_MATCH = "Codes match"
HISTORY = "Private conversations"
DOCUMENTS = "Documents from conversations"
COPY = "Copy my profile"
MOVE = "Move my profile"
SOCIABLE = "Sociable mode"
SOCIABLE_UNAVAILABLE = "Return to Home to finish setting up Ulvoxen."
RETRY_HINT = "Couldn’t finish the transfer. Bring both phones together and try again."
PICTURE = "transfer-code.png"
# The link, the comparison and the copy travel between the two instances,
# and the move restarts both: a loaded machine may take a while. A bound
# against a hang only; every wait is for the state it needs.
MEETING = 120
# The comparison code as a screen reader reads it: its digits one by one.
SPOKEN_CODE = re.compile(r"^\d( \d){3,}$")


def _to_the_profile_form(window, texts=ENGLISH):
    """From the welcome page through the age gate and the community rules to
    the profile form, where a fresh device may take a moved profile."""
    window.wait_for(BUTTON, texts["startAction"])
    window.press(BUTTON, texts["startAction"], opens=texts["birthDateTitle"])
    window.wait_for(BUTTON, texts["birthDateLabel"])
    window.press(BUTTON, texts["birthDateLabel"])
    window.wait_for("text", texts["birthDateLabel"])
    example = next((m.group(1) for m in map(example_pattern(texts).match, window.texts()) if m), "02/03/2001")
    window.type_into("text", texts["birthDateLabel"], typed_birth_date(example, False, "1990"))
    window.press(BUTTON, "OK")
    window.wait_until(lambda: window.find("text", texts["birthDateLabel"]) is None, "closing the date picker")
    window.press(BUTTON, texts["continueAction"], opens=texts["communityTitle"])
    window.wait_for(BUTTON, texts["communityAgree"])
    window.press(BUTTON, texts["communityAgree"], opens=texts["login_title"])


def _spoken_code(window):
    return next((t for t in window.texts() if SPOKEN_CODE.match(t)), None)


def _unnamed(window):
    return [c for c in window.shown() if c.role in (BUTTON, TICK, "text", "menu item") and not c.name]


def _open_settings_entry(window, name):
    window.press(BUTTON, "Settings", opens="Settings")
    window.reveal(BUTTON, name)


def _a_conversation_with_a_photo(case):
    """A and C joined by address as contacts; A writes to C and sends a
    photo. Answers (A, C)."""
    first, contact = case.two_contacts_joined_by_address()
    open_conversation(first, C_NAME)
    open_conversation(contact, A_NAME)
    first.type_into("text", COMPOSER, TEXT)
    first.press(BUTTON, "Send message")
    contact.wait_until(lambda: contact.text_in_view(TEXT), "A's text in view on C", timeout=MEETING)
    case.send_picked_photo(first, contact, PHOTO)
    first.press(BUTTON, "Back", opens="Chats")
    first.wait_for("label", "Chats")
    return first, contact


def walk_profile_move(case):
    case.own_displays = True
    case.lan_addresses = {"a": A_ADDRESS, "new": B_ADDRESS}
    first, contact = _a_conversation_with_a_photo(case)
    # The new device, a third person on the contact's display, in front of it.
    second = case.start(name="new", profile="profile-new", own_session=True)
    second.wait_for(BUTTON, "Get started")
    second.move(1024, 0)
    second.activate()

    # B, a fresh device: its profile form offers to take a moved profile.
    _to_the_profile_form(second)
    second.wait_for(BUTTON, FROM_PHONE)
    case.assertDrawn(second, "move-profile-form-on-b")
    second.press(BUTTON, FROM_PHONE)
    second.wait_for(BUTTON, SHOW_CODE)
    case.assertEqual(_unnamed(second), [], "every control of the receiving page is named")
    case.assertDrawn(second, "move-receiver-on-b")
    second.press(BUTTON, SHOW_CODE)
    second.wait_for("image", QR, timeout=MEETING)
    picture, _ = cut_code(case, second, "move-code-on-b", PICTURE)
    put_in_pictures(first, picture)

    # A, the old device: Settings › Transfer my profile reads the code from
    # the picture.
    _open_settings_entry(first, TRANSFER)
    first.press(BUTTON, TRANSFER)
    first.wait_for(BUTTON, READ_CODE)
    case.assertEqual(_unnamed(first), [], "every control of the source's page is named")
    case.assertDrawn(first, "move-source-on-a")
    first.press(BUTTON, READ_CODE)
    first.wait_for("label", PICTURE)
    case.assertDrawn(first, "move-picture-dialog-on-a")
    first.click_settled(lambda: first.find("label", PICTURE), f"{PICTURE} in the file dialog")
    first.press(BUTTON, "Open")
    first.wait_until(lambda: first.find(BUTTON, "Open") is None, "the file dialog closing")

    # Both pages show the same comparison code, and each confirms it.
    for window in (first, second):
        window.activate()
        window.wait_for(BUTTON, CODES_MATCH, timeout=MEETING)
        window.wait_until(lambda w=window: _spoken_code(w) is not None, f"the comparison code on {window.name}")
    codes = [_spoken_code(window) for window in (first, second)]
    case.assertEqual(codes[0], codes[1], "both pages show the same comparison code")
    case.assertDrawn(first, "move-compare-on-a")
    case.assertDrawn(second, "move-compare-on-b")
    first.press(BUTTON, CODES_MATCH)
    second.press(BUTTON, CODES_MATCH)

    # A copies with both choices ticked; the page then offers the move.
    first.wait_for(BUTTON, COPY, timeout=MEETING)
    for choice in (HISTORY, DOCUMENTS):
        first.wait_until(lambda c=choice: first.find(TICK, c) is not None and first.find(TICK, c).enabled(),
                         f"the choice {choice!r}")
        if not first.find(TICK, choice).checked():
            first.press(TICK, choice)
            first.wait_until(lambda c=choice: first.find(TICK, c).checked(), f"ticking {choice!r}")
    case.assertEqual(_unnamed(first), [], "every control of the copy step is named")
    case.assertDrawn(first, "move-choices-on-a")
    first.press(BUTTON, COPY)
    first.wait_for(BUTTON, MOVE, timeout=MEETING)
    case.assertNotIn(RETRY_HINT, first.texts())
    case.assertDrawn(first, "move-copied-on-a")
    case.assertDrawn(second, "move-copied-on-b")
    first.press(BUTTON, MOVE)

    # B completes the move and starts again as A's profile: the home, and
    # the settings under A's nickname.
    second.activate()
    second.wait_for("label", "Chats", timeout=MEETING)
    case.assertDrawn(second, "move-home-on-b")
    _closes_bluetooth_explanation(case, second)
    second.press(BUTTON, "Settings", opens="Settings")
    second.wait_for(BUTTON, A_NAME, timeout=MEETING)
    # The moved profile's sociable mode card is here now.
    second.wait_until(lambda: SOCIABLE in second.texts(), "the sociable mode card on B")
    case.assertDrawn(second, "move-settings-on-b")
    # The moved contact and the conversation with its history and photo.
    second.press(BUTTON, "Chats", opens="Chats")
    second.wait_until(lambda: any(t.startswith(C_NAME + ", ") for t in second.texts()), "C among B's contacts",
                      timeout=MEETING)
    open_conversation(second, C_NAME)
    second.wait_until(lambda: second.text_in_view(TEXT), "the moved text in view on B", timeout=MEETING)
    second.wait_until(lambda: any(c.role == BUTTON and c.name == "Open File" and second.in_view(c)
                                  for c in second.shown()), "the moved photo's thumbnail in view on B",
                      timeout=MEETING)
    case.assertDrawn(second, "move-conversation-on-b")
    second.press(BUTTON, "Back", opens="Chats")
    case.assertFalse(os.path.exists(_marker(second)), "the new device is ordinary again")

    # A ends moved: the marker beside its profile, and its settings offer
    # to resume the transfer instead of starting one.
    # The marker is written once the old graph has let go of the window, so
    # the home that shows after it is the moved profile's.
    first.wait_until(lambda: _mode(first) == "moved", "A's marker turning moved", timeout=MEETING)
    first.activate()
    first.wait_for("label", "Chats", timeout=MEETING)
    _open_settings_entry(first, RESUME)
    case.assertIsNone(first.find(BUTTON, TRANSFER), "a moved profile offers no new transfer")
    # Its sociable mode is the new device's: no card sends the user to
    # finish a setup here.
    case.assertNotIn(SOCIABLE_UNAVAILABLE, first.texts())
    case.assertNotIn(SOCIABLE, first.texts())
    case.assertDrawn(first, "move-settings-on-a")

    # B started again opens the moved profile.
    case.assertEqual(second.close(), 0)
    again = case.start(name="new-again", profile="profile-new", own_session=True)
    again.wait_for("label", "Chats", timeout=MEETING)
    again.move(1024, 0)
    again.press(BUTTON, "Settings", opens="Settings")
    again.wait_for(BUTTON, A_NAME)
    case.assertDrawn(again, "move-restarted-on-b")
    case.assertEqual(contact.close(), 0)
    return first, again


def _marker(window):
    return os.path.join(window.data_folder(), "profile-migration-mode")


def _mode(window):
    """The mode the marker beside the profile holds (written whole: to a
    temporary file, then renamed); None while there is none."""
    try:
        with open(_marker(window), encoding="utf-8") as marker:
            return marker.read().strip()
    except FileNotFoundError:
        return None


def _closes_bluetooth_explanation(case, window):
    """The new device's first home explains Bluetooth once, on the kit's
    notice dialog, as after a first run: it has never started it."""
    window.wait_for(BUTTON, "Close", timeout=MEETING)
    case.assertDrawn(window, "move-bluetooth-explained-on-b")

    def closes():
        return [c for c in window.shown() if c.role == BUTTON and c.name == "Close"]
    shown = len(closes())
    window.click_settled(lambda: (closes() or [None])[-1], "the Bluetooth explanation's close")
    window.wait_until(lambda: len(closes()) < shown, "closing the Bluetooth explanation")
