"""The emergency tools in the real window, as a screen reader user finds
them: the relay mode screen switched on and off (on a computer the state
card then reads what the power supply allows). Shared by the settings walk
and the emergency tab's walk, which both open these tools."""

from first_run_walk import BUTTON

RELAY_ENTRY = "Relay mode, Help messages travel around you. Keep this device plugged in; the screen can stay off."
RELAY_START = "Enable relay mode"
RELAY_STOP = "Stop relay mode"
RELAY_DESKTOP_HINT = "Keep Ulvoxen open and the computer plugged in."


def walk_relay_mode(window, shot, prefix="relay"):
    """From the relay mode screen just opened back to where it was opened."""
    window.wait_for(BUTTON, RELAY_START)
    window.wait_until(lambda: any(RELAY_DESKTOP_HINT in text for text in window.texts()), "the desktop hint")
    shot(prefix + "-off")
    window.press(BUTTON, RELAY_START)
    window.wait_for(BUTTON, RELAY_STOP)
    shot(prefix + "-on")
    window.press(BUTTON, RELAY_STOP)
    window.wait_for(BUTTON, RELAY_START)
    shot(prefix + "-off-again")
    window.key("Escape")
    window.wait_until(lambda: window.find(BUTTON, RELAY_START) is None, "leaving relay mode")


TAB = "Emergency"
SOS = "SOS"
SOS_NOTE = "This SOS does not call emergency services."
SAFETY = "I’m safe"
EXPRESS = "Quick messages"
PROTECTION = "Protection, Let my contacts know if I don't arrive"
SELF_TEST = "Check that Ulvoxen works"
OUTDOOR = "Outdoor use"
OUTDOOR_DETAILS = "Carry the safety equipment appropriate for your trip."


def dialog_shown(window):
    return next((shown for shown in window.shown() if shown.role == "dialog"), None)


def open_placeholder(window, shot, entry, page):
    """An entry whose screen is not built yet opens its named placeholder."""
    window.reveal(BUTTON, entry)
    window.press(BUTTON, entry)
    window.wait_for("label", page)
    shot("emergency-" + page)
    window.key("Escape")
    window.wait_until(lambda: window.find("label", page) is None, f"leaving {page}")


def walk_emergency_tab(window, shot):
    """Each entry of the emergency tab by its accessible name: the SOS
    dialog (closed unsent), the guide, the "I'm safe" flow's first dialog,
    relay mode on and off, the placeholders of the screens not built yet,
    and the outdoor section unfolded."""
    from guide_walk import GUIDE_TITLE, walk_guide  # noqa: E402

    window.press(BUTTON, TAB, opens=TAB)
    window.wait_for(BUTTON, SOS)
    window.wait_until(lambda: any(SOS_NOTE in text for text in window.texts()), "the SOS note")
    shot("emergency-tab")
    window.press(BUTTON, SOS)
    window.wait_until(lambda: dialog_shown(window) is not None, "the SOS dialog opening")
    shot("emergency-sos-dialog")
    window.key("Escape")
    window.wait_until(lambda: dialog_shown(window) is None, "Escape closing the SOS dialog")

    window.press(BUTTON, GUIDE_TITLE)
    walk_guide(window, shot, "emergency-guide")
    window.wait_for(BUTTON, SOS)

    # Without a group the flow says so in its first dialog.
    window.press(BUTTON, SAFETY)
    window.wait_until(lambda: dialog_shown(window) is not None, "the safety status dialog")
    assert any("Join or create a private group first." in text for text in window.texts()), "the no-group dialog"
    shot("emergency-safety")
    window.press(BUTTON, "Cancel")
    window.wait_until(lambda: dialog_shown(window) is None, "closing the safety status dialog")

    open_placeholder(window, shot, EXPRESS, "EmergencyExpress")
    # Protection opens the arrival check-ins page; without a trip its
    # introduction offers to start one.
    window.reveal(BUTTON, PROTECTION)
    window.press(BUTTON, PROTECTION)
    window.wait_for(BUTTON, "Start a trip")
    shot("emergency-protection")
    window.key("Escape")
    window.wait_until(lambda: window.find(BUTTON, "Start a trip") is None, "leaving the check-ins page")

    window.reveal(BUTTON, "Relay mode")
    window.press(BUTTON, "Relay mode")
    walk_relay_mode(window, shot, "emergency-relay")
    window.wait_for(BUTTON, SOS)

    open_placeholder(window, shot, SELF_TEST, "SelfTestPage")

    window.reveal(BUTTON, OUTDOOR)
    window.press(BUTTON, OUTDOOR)
    window.wait_until(lambda: any(OUTDOOR_DETAILS in text for text in window.texts()), "the outdoor details")
    shot("emergency-outdoor")
