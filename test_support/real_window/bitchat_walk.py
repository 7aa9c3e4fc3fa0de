"""The Bitchat mode choice in the real window: the information card above
the conversation list ("OK" acknowledges it, after which it stays gone), and
the settings tile with its switch and the nickname, which refuses a name of
26 UTF-8 bytes and applies a shorter one. Used by real_window_test.py; each
step saves a screenshot through `shot(label)`."""

from first_run_walk import ticked, tick_role

BUTTON = "push button"
ROOM_TITLE = "Bitchat room"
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
    window.wait_until(lambda: window.find("label", ROOM_TITLE) is None, "the information card going")
    shot("bitchat-information-acknowledged")


def information_gone(window):
    """Whether Chats shows no information card (after a restart)."""
    window.press(BUTTON, "Chats", opens="Chats")
    window.wait_at_rest()
    return window.find("label", ROOM_TITLE) is None and window.find(BUTTON, OKAY) is None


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
