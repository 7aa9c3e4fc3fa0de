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
