"""The Bitchat mode choice in the real window: the information card above
the conversation list ("OK" acknowledges it, after which it stays gone), and
the settings tile with its switch and the nickname, which refuses a name of
26 UTF-8 bytes and applies a shorter one; then the room tile on Chats and the
public room it opens. Used by real_window_test.py; each step saves a
screenshot through `shot(label)`."""

from first_run_walk import ticked, tick_role

BUTTON = "push button"
ROOM_TITLE = "Bitchat room"
ROOM_HEADING = "Bitchat \u00b7 #mesh"
BACK = "Back"
BLE_RETRY = "Try Bluetooth again"
# The notices of a room that cannot write, one of which a machine without
# Bluetooth shows.
ROOM_NOTICES = (
    "Bluetooth is unavailable on this device.",
    "Turn on Bluetooth to find nearby people.",
    "Starting Bluetooth\u2026",
    "Connection unavailable. Check the local network and try again.",
    "Bluetooth permission is needed for nearby connections. Local Wi-Fi still works.",
)
OKAY = "OK"
TURN_OFF = "Turn off"
MODE_SWITCH = "Talk with Bitchat too"
NAME_TITLE = "Name on Bitchat"
APPLY = "Apply"
TOO_LONG = "Choose a shorter name."
ISOLATE_START = "\u2068"
ISOLATE_END = "\u2069"


def name_row(nickname):
    """The nickname row's accessible name: its title, then the nickname as
    it stands in a sentence of either direction."""
    return f"{NAME_TITLE}, {ISOLATE_START}{nickname}{ISOLATE_END}"


def acknowledge_information(window, shot):
    """On Chats: the information card shows, "OK" takes it away."""
    window.press(BUTTON, "Chats", opens="Chats")
    window.reveal("label", ROOM_TITLE)
    window.wait_for(BUTTON, OKAY)
    shot("bitchat-information-card")
    window.press(BUTTON, OKAY)
    # The card by its own buttons: the room tile below it has the same title.
    window.wait_until(lambda: window.find(BUTTON, OKAY) is None and window.find(BUTTON, TURN_OFF) is None,
                      "the information card going")
    shot("bitchat-information-acknowledged")


def information_gone(window):
    """Whether Chats shows no information card (after a restart)."""
    window.press(BUTTON, "Chats", opens="Chats")
    window.wait_at_rest()
    return window.find(BUTTON, TURN_OFF) is None and window.find(BUTTON, OKAY) is None


def mode_switch(window):
    """The settings tile's switch, scrolled into view, and its role."""
    window.press(BUTTON, "Settings", opens="Settings")
    window.reveal("check box", MODE_SWITCH)
    return tick_role(window, MODE_SWITCH)


def replace_text(window, name, text):
    """Selects what the field holds and types `text` over it."""
    window.press("text", name)
    window.key("ctrl+a")
    window.type_at_focus(text)
    window.wait_until(lambda: window.find("text", name).text() == text, f"the field holding {text!r}")


def walk_nickname(window, shot, nickname, refused, applied):
    """The nickname row opens the field; `refused` (26 bytes) shows the
    error with Apply disabled, `applied` is saved and shown on the row."""
    window.reveal(BUTTON, name_row(nickname))
    window.press(BUTTON, name_row(nickname))
    window.wait_for("text", NAME_TITLE)
    replace_text(window, NAME_TITLE, refused)
    window.wait_for("label", TOO_LONG)
    window.reveal(BUTTON, APPLY)
    apply = window.find(BUTTON, APPLY)
    assert apply is not None and not apply.enabled(), "Apply is disabled for a name that is too long"
    shot("bitchat-name-too-long")
    replace_text(window, NAME_TITLE, applied)
    window.wait_until(lambda: window.find("label", TOO_LONG) is None, "the error going")
    window.reveal(BUTTON, APPLY)
    window.press(BUTTON, APPLY)
    window.wait_for(BUTTON, name_row(applied))
    shot("bitchat-name-applied")


def turn_mode(window, role, on):
    """The switch flipped, and seen flipped."""
    window.reveal(role, MODE_SWITCH)
    window.press(role, MODE_SWITCH)
    window.wait_until(lambda: ticked(window, role, MODE_SWITCH) is on, "the Bitchat switch " + ("on" if on else "off"))


def walk_room(window, shot):
    """On Chats the room tile opens the public room: its heading, the notice
    of a room that cannot write here (no Bluetooth), and back."""
    window.press(BUTTON, "Chats", opens="Chats")
    # The tile shows once the discovery runtime runs again after the mode
    # was turned on, which a busy machine takes its time over; it stands at
    # the top of the list, so no scrolling finds it sooner.
    window.wait_for(BUTTON, ROOM_TITLE)
    window.reveal(BUTTON, ROOM_TITLE)
    shot("bitchat-room-tile")
    window.press(BUTTON, ROOM_TITLE)
    window.wait_for("label", ROOM_HEADING)
    window.wait_until(lambda: any(window.find("label", notice) is not None for notice in ROOM_NOTICES),
                      "the notice of a room that cannot write")
    shot("bitchat-room-page")
    # Bluetooth cannot start here: the retry ends and the button is offered
    # again.
    window.reveal(BUTTON, BLE_RETRY)
    window.press(BUTTON, BLE_RETRY)
    window.wait_until(lambda: window.find(BUTTON, BLE_RETRY) is not None and window.find(BUTTON, BLE_RETRY).enabled(),
                      "the Bluetooth retry ending")
    shot("bitchat-room-bluetooth-retried")
    window.press(BUTTON, BACK)
    window.wait_until(lambda: window.find("label", ROOM_HEADING) is None, "the room page closing")
