"""A private Bitchat conversation between two instances that hear all of each
other on the loopback Bluetooth air (the own service too, as two phones of
this messenger in range do: bitchat_shared_air_walk), each on a display of
its own (B's to the right of A's on every screenshot), with a PulseAudio
server of the walk's own whose microphone hears a 440 Hz tone.

B writes to A from A's author link in the room. A's Chats list the
conversation under B's nickname; it opens on the request, and A accepts:
B's row turns "Read". B goes back to Chats; A writes, and A's row turns
"Delivered" while B has not opened it, then "Read" once B opens the
conversation from its Chats line (under A's nickname). A JPEG and a voice
note go each way; the receiver opens each from its card (the photo page's
"Show photo", the voice page's "Play"). On A's text B's message sheet
hides it until the snack bar's Cancel, and blocks A after the question,
then unblocks. A restarts, and its Chats line opens the conversation with
its messages."""

import os
import subprocess
import time

import bitchat_air_walk
from bitchat_air_walk import A_NAME, B_NAME, BUTTON, COMPOSER, MEETING, SEND

FROM_A_ROOM = "Dry blankets at the school shelter"
PRIVATE_FROM_B = "Can you keep two places for my parents?"
PRIVATE_FROM_A = "Yes, two places by the stove are yours"
AUTHOR_LINK = f"Write to {A_NAME} privately"
CHAT = "Chat"
ACCEPT = "Accept"
NOT_VERIFIED = "Bitchat \u00b7 Not verified"
DELIVERED = "Delivered"
READ = "Read"
ACTIONS = "Message actions"
TILE = "list item"
HIDE = "Hide"
HIDDEN = "Content hidden on this device."
CANCEL = "Cancel"
BLOCK = "Block"
CONFIRM_BLOCK = "Block this person?"
UNBLOCK = "Unblock"
CHOOSE_PHOTO = "Choose a photo"
SHOW_PHOTO = "Show photo"
PHOTO = "Photo"
OPEN = "Open"
SEND_MEDIA = "Send message"
RECORD = "Record a voice message"
STOP = "Stop recording"
OPEN_VOICE = "Open voice message"
VOICE = "Voice message"
PLAY = "Play"
SAVE = "Save File"
PLAYING_STOP = "Stop"
BACK = "Back"
GRADIENT = "gradient:#0f766e-#facc15"
# A photo's worth of detail: every byte value occurs in its file, as in a
# camera's. A public file whose bytes would compress cannot be signed, and
# the room refuses to send it.
DETAILED = "plasma:fractal"


STATES = ("Pending", "Sent", "Delivered", "Read")


def _to_end(window):
    """Scrolls the conversation to its newest card: the page follows a
    newer card only for a reader at the end (or after the user's own one),
    and a card scrolled out of the window is not in the tree."""
    for _ in range(30):
        if not window.wheel(True, notches=3):
            return


def _newest_card(window):
    """The name of the conversation's newest card and the controls it
    holds, read at the end of the conversation."""
    _to_end(window)
    name, inside = None, []
    for control in window.shown():
        if control.role == "panel" and control.name:
            name, inside = control.name, []
        elif name is not None:
            inside.append(control)
    return name, inside


def _newest_media(window, kind, button, own):
    """The `button` of the newest card when it is a media card of `kind`
    (own: with a delivery state), else None."""
    name, inside = _newest_card(window)
    if name != kind:
        return None
    stated = any(control.name in STATES for control in inside)
    if stated != own:
        return None
    return next((control for control in inside if control.role == BUTTON and control.name == button), None)


def _shows(window, text):
    return any(text in shown for shown in window.texts())


def _thread(window, preview):
    """The Chats line of the private conversation whose newest message is
    `preview`: its name is the title, the subtitle and the preview."""
    for control in window.shown():
        if control.role == BUTTON and control.name.endswith(", " + preview) and NOT_VERIFIED in control.name:
            return control
    return None


def _make_photo(window, name, picture=GRADIENT):
    """A JPEG of ImageMagick's `picture` in the instance's pictures folder,
    where the photo dialog opens; small enough for the private link's
    budget."""
    pictures = os.path.join(window.profile, "home", "Pictures")
    os.makedirs(pictures, exist_ok=True)
    subprocess.run(["convert", "-seed", "7", "-size", "240x240", picture, "-quality", "80",
                    os.path.join(pictures, name)], check=True)


def _to_chats(window, under=()):
    """Back to the home's Chats through the pages `under` the current one
    (from the room's author link the private page stands over the room)."""
    for page in under:
        window.press(BUTTON, BACK, opens=page)
    window.press(BUTTON, BACK)
    window.wait_for(BUTTON, "Chats")
    window.press(BUTTON, "Chats", opens="Chats")


def _open_thread(case, window, preview, title, label):
    window.wait_until(lambda: _thread(window, preview) is not None, f"the conversation on {window.name}'s Chats",
                      timeout=MEETING)
    line = _thread(window, preview)
    case.assertTrue(line.name.startswith(title + ", "), f"the Chats line names the peer: {line.name!r}")
    case.assertDrawn(window, label)
    window.click_settled(lambda: _thread(window, preview), "the conversation's Chats line")
    # The page it opens stands under the same name.
    window.wait_for("label", NOT_VERIFIED, timeout=MEETING)
    case.assertIn(title, window.texts(), "the private page is titled with the peer's nickname")


# Each media kind: its card's name and the button that opens it.
OPENER = {PHOTO: SHOW_PHOTO, VOICE: OPEN_VOICE}


def _send_chosen(case, sender, kind, label):
    """Sends what the media page holds once it may be sent; the sender is
    back on the private page with it as its newest card."""
    sender.wait_until(lambda: sender.find(BUTTON, SEND_MEDIA) is not None and sender.find(BUTTON, SEND_MEDIA).enabled(),
                      f"the {kind.lower()} ready to send", timeout=60)
    case.assertDrawn(sender, label + ("-chosen" if kind == PHOTO else "-review"))
    sender.press(BUTTON, SEND_MEDIA)
    sender.wait_until(lambda: sender.find("text", COMPOSER) is not None, "back on the private page", timeout=60)
    sender.wait_until(lambda: _newest_media(sender, kind, OPENER[kind], True) is not None,
                      f"the {kind.lower()} as the sender's newest card", timeout=60)
    case.assertDrawn(sender, label + "-sent")


def _open_received(case, receiver, kind, label):
    """Opens the received card of `kind` once it is the newest."""
    receiver.wait_until(lambda: _newest_media(receiver, kind, OPENER[kind], False) is not None,
                        f"the {kind.lower()} card on {receiver.name}", timeout=MEETING)
    case.assertDrawn(receiver, label + "-card")
    receiver.click_settled(lambda: _newest_media(receiver, kind, OPENER[kind], False),
                           f"the received {kind.lower()}'s button", opens=PHOTO if kind == PHOTO else None)


def _back_to_page(receiver):
    receiver.press(BUTTON, BACK)
    receiver.wait_until(lambda: receiver.find("text", COMPOSER) is not None, "back on the private page")


def _send_photo(case, sender, label, name):
    choose_photo(case, sender, name)
    _send_chosen(case, sender, PHOTO, label)


def choose_photo(case, sender, name, picture=GRADIENT):
    """From a page's "Choose a photo": a new JPEG `name` of `picture`
    chosen in the file dialog of the photo page, which then holds it."""
    _make_photo(sender, name, picture)
    sender.press(BUTTON, CHOOSE_PHOTO, opens=PHOTO)
    case.assertIsNone(sender.find(BUTTON, SEND_MEDIA), "nothing to send before a photo is chosen")
    # The photo page's own "Choose a photo" opens the file dialog.
    sender.press(BUTTON, CHOOSE_PHOTO)
    # The conversations' picture picker opens in the pictures folder, where
    # the photo is (the dialog stands over the pages: no page to wait on).
    sender.wait_until(lambda: sender.find("label", name) is not None, f"{name} in the file dialog")
    sender.click_settled(lambda: sender.find("label", name), f"{name} in the file dialog")
    sender.press(BUTTON, OPEN)
    sender.wait_until(lambda: sender.find(BUTTON, OPEN) is None, "the file dialog closing")


def _show_photo(case, receiver, label):
    _open_received(case, receiver, PHOTO, label)
    # The received photo's page shows it on its own "Show photo".
    receiver.press(BUTTON, SHOW_PHOTO)
    # Shown, the photo may be saved.
    receiver.wait_for(BUTTON, SAVE, timeout=60)
    case.assertIsNone(receiver.find(BUTTON, SHOW_PHOTO), "the photo shown")
    case.assertDrawn(receiver, label + "-shown")
    _back_to_page(receiver)


def _send_voice(case, sender, label, name=None):
    record_voice(case, sender, label)
    _send_chosen(case, sender, VOICE, label)


def record_voice(case, sender, label):
    """From a page's "Record a voice message": three seconds of the sound
    server's tone recorded, and the capture page holding them."""
    sender.reveal(BUTTON, RECORD)
    sender.press(BUTTON, RECORD)
    sender.wait_until(lambda: sender.find("text", COMPOSER) is None, "the voice capture page")
    sender.wait_until(lambda: sender.find(BUTTON, RECORD) is not None and sender.find(BUTTON, RECORD).enabled(),
                      "recording offered", timeout=60)
    case.assertDrawn(sender, label + "-capture")
    sender.press(BUTTON, RECORD)
    sender.wait_for(BUTTON, STOP, timeout=60)
    # Three seconds of the tone: the note's own length, not a measurement.
    time.sleep(3.0)
    case.assertDrawn(sender, label + "-recording")
    sender.press(BUTTON, STOP)


def _play_voice(case, receiver, label):
    _open_received(case, receiver, VOICE, label)
    receiver.wait_for(BUTTON, PLAY, timeout=60)
    receiver.press(BUTTON, PLAY)
    receiver.wait_until(lambda: receiver.find(BUTTON, PLAYING_STOP) is not None, "the note playing", timeout=60)
    # While the note plays the window's accessible frame may not answer at
    # once, which the drawn check needs: that check follows the playback.
    receiver.screenshot(label + "-playing")
    receiver.wait_for(BUTTON, PLAY, timeout=60)
    case.assertDrawn(receiver, label + "-played")
    _back_to_page(receiver)


def _sheet_on(window, text):
    """The "Message actions" button of the card that holds `text`."""
    inside = False
    for control in window.shown():
        if control.role != BUTTON and text in control.name:
            inside = True
        elif inside and control.role == BUTTON and control.name == ACTIONS:
            return control
    return None


def _open_sheet(window, text, tile):
    """Scrolls the card holding `text` into the window and opens its
    message sheet, which offers `tile`."""
    # The texts are the conversation's first cards: back to its start, where
    # they stand in the window (a card scrolled out is not in the tree).
    for _ in range(30):
        if not window.wheel(False, notches=3):
            break
    window.click_settled(lambda: _sheet_on(window, text), f"the sheet button of {text!r}")
    window.wait_for(TILE, tile)


def play_through_a_sound_server(case):
    """The instances started from now on play through a sound server of
    the case's own, until the case ends."""
    from dns_sd_walk import _sound_server  # noqa: E402

    sound = _sound_server(case, verbose=True)
    before = os.environ.get("PULSE_SERVER")
    os.environ["PULSE_SERVER"] = sound
    case.addCleanup(lambda: os.environ.pop("PULSE_SERVER") if before is None else os.environ.update(PULSE_SERVER=before))


def walk_private_exchange(case):
    play_through_a_sound_server(case)
    air, first, second = bitchat_air_walk.two_rooms_on_the_air(case, carry=())

    # A writes in the room; B follows A's author link and writes privately.
    first.type_into("text", COMPOSER, FROM_A_ROOM)
    first.press(BUTTON, SEND)
    second.wait_until(lambda: _shows(second, FROM_A_ROOM), "A's room text in B's room", timeout=MEETING)
    second.reveal("label", AUTHOR_LINK)
    second.press("label", AUTHOR_LINK)
    second.wait_for(BUTTON, CHAT, timeout=MEETING)
    second.press(BUTTON, CHAT)
    second.wait_for("text", COMPOSER, timeout=MEETING)
    second.type_into("text", COMPOSER, PRIVATE_FROM_B)
    second.press(BUTTON, SEND)
    second.wait_until(lambda: _shows(second, PRIVATE_FROM_B), "B's private text on B's page", timeout=MEETING)
    case.assertDrawn(second, "bitchat-exchange-b-wrote")

    # A's Chats name B; the line opens on the request, and A accepts.
    _to_chats(first)
    _open_thread(case, first, PRIVATE_FROM_B, B_NAME, "bitchat-exchange-a-thread-named")
    first.wait_until(lambda: _shows(first, PRIVATE_FROM_B), "B's text in A's request", timeout=MEETING)
    first.reveal(BUTTON, ACCEPT)
    case.assertDrawn(first, "bitchat-exchange-a-request")
    first.press(BUTTON, ACCEPT)
    first.wait_for("text", COMPOSER, timeout=MEETING)
    # A reads B's text on its page: B's row turns "Read".
    second.wait_until(lambda: READ in second.texts(), "B's row read", timeout=MEETING)
    case.assertDrawn(second, "bitchat-exchange-b-row-read")

    # B goes back to Chats; A writes: "Delivered" until B opens it.
    _to_chats(second, under=("Bitchat room",))
    first.type_into("text", COMPOSER, PRIVATE_FROM_A)
    first.press(BUTTON, SEND)
    first.wait_until(lambda: DELIVERED in first.texts(), "A's row delivered", timeout=MEETING)
    case.assertNotIn(READ, first.texts(), "not read while B has not opened it")
    case.assertDrawn(first, "bitchat-exchange-a-row-delivered")
    _open_thread(case, second, PRIVATE_FROM_A, A_NAME, "bitchat-exchange-b-thread-named")
    second.wait_until(lambda: _shows(second, PRIVATE_FROM_A), "A's text on B's page", timeout=MEETING)
    second.wait_for("text", COMPOSER, timeout=MEETING)
    first.wait_until(lambda: READ in first.texts(), "A's row read once B opened it", timeout=MEETING)
    case.assertDrawn(first, "bitchat-exchange-a-row-read")

    # A JPEG each way, shown from the received card; a voice note each way,
    # played from it.
    _media_each_way(case, first, second, PHOTO, _send_photo, _show_photo, names=("well-a.jpg", "well-b.jpg"))
    _media_each_way(case, first, second, VOICE, _send_voice, _play_voice)
    _rest(case, air, first, second)


def _media_each_way(case, first, second, kind, send, open_received, names=(None, None)):
    """One item of `kind` each way: sent, opened on the receiver from its
    card, which turns the sender's card "Read"."""
    word = "photo" if kind == PHOTO else "voice"
    for (sender, receiver), name in zip(((first, second), (second, first)), names):
        send(case, sender, f"bitchat-exchange-{sender.name}-{word}", name)
        open_received(case, receiver, f"bitchat-exchange-{receiver.name}-{word}")
        sender.wait_until(lambda s=sender: _newest_card(s)[0] == kind and any(
            c.name == READ for c in _newest_card(s)[1]), f"{sender.name}'s {word} read", timeout=MEETING)
        case.assertDrawn(sender, f"bitchat-exchange-{sender.name}-{word}-read")


def _rest(case, air, first, second):
    # B's sheet on A's text: Hide until Cancel; Block after the question;
    # Unblock.
    _open_sheet(second, PRIVATE_FROM_A, HIDE)
    case.assertDrawn(second, "bitchat-exchange-b-sheet")
    second.press(TILE, HIDE)
    second.wait_until(lambda: HIDDEN in second.texts(), "the hidden snack bar")
    case.assertFalse(_shows(second, PRIVATE_FROM_A), "A's text hidden")
    case.assertDrawn(second, "bitchat-exchange-b-hidden")
    second.press(BUTTON, CANCEL)
    second.wait_until(lambda: _shows(second, PRIVATE_FROM_A), "A's text back after Cancel")
    case.assertDrawn(second, "bitchat-exchange-b-hide-cancelled")
    _open_sheet(second, PRIVATE_FROM_A, BLOCK)
    second.press(TILE, BLOCK)
    second.wait_until(lambda: CONFIRM_BLOCK in second.texts(), "the question before blocking")
    case.assertDrawn(second, "bitchat-exchange-b-block-asked")
    second.press(TILE, BLOCK)
    second.wait_until(lambda: second.find(TILE, BLOCK) is None, "the sheet closed")
    _open_sheet(second, PRIVATE_FROM_A, UNBLOCK)
    case.assertIsNone(second.find(TILE, BLOCK), "a blocked person's sheet offers Unblock, not Block")
    case.assertDrawn(second, "bitchat-exchange-b-blocked-sheet")
    second.press(TILE, UNBLOCK)
    second.wait_until(lambda: second.find(TILE, UNBLOCK) is None, "the sheet closed")
    _open_sheet(second, PRIVATE_FROM_A, BLOCK)
    case.assertDrawn(second, "bitchat-exchange-b-unblocked-sheet")
    second.press(TILE, CANCEL)
    second.wait_until(lambda: second.find(TILE, BLOCK) is None, "the sheet closed")

    # A restarts: its Chats line opens the conversation with its messages.
    case.assertEqual(first.close(), 0)
    again = case.start(name="a-again", environment=air.environment())
    again.wait_for(BUTTON, "Chats", timeout=MEETING)
    again.move(0, 0)
    again.press(BUTTON, "Chats", opens="Chats")
    again.wait_until(lambda: any(c.role == BUTTON and c.name.startswith(B_NAME + ", " + NOT_VERIFIED)
                                 for c in again.shown()), "the conversation on A's Chats after the restart",
                     timeout=MEETING)
    case.assertDrawn(again, "bitchat-exchange-a-restarted-thread")
    again.click_settled(lambda: next((c for c in again.shown() if c.role == BUTTON
                                      and c.name.startswith(B_NAME + ", " + NOT_VERIFIED)), None),
                        "the conversation's Chats line")
    again.wait_until(lambda: _shows(again, PRIVATE_FROM_A) and _shows(again, PRIVATE_FROM_B),
                     "both texts after the restart", timeout=MEETING)
    case.assertDrawn(again, "bitchat-exchange-a-restarted-page")

    case.assertEqual(second.close(), 0)
    case.assertEqual(again.close(), 0)
