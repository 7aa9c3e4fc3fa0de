"""Verification in person between two contacts, walked in the real window.

Two instances that are contacts already (joined by address, say) verify
each other as two people side by side do: A asks from B's conversation's
menu ("Verify in person") and confirms; each conversation then shows the
request as a card above the list; each card opens the verification dialog
("Verify NAME") with the code, the two codes are the same, and each
confirms "Codes match". Both conversations' headers then read "Verified
device" and the menu no longer offers to verify.

A screenshot at each step (through `shot(window, label)`); every wait is
bounded.
"""

import re

from private_internet_walk import open_conversation

BUTTON = "push button"
VERIFY = "Verify in person"
CODES_MATCH = "Codes match"
COMPARE_CODE = "Compare this code with the other person"
VERIFIED = "Verified device"
NOT_VERIFIED = "Not verified"
# The pairing's code exchange runs over the pair's link: as long as a
# meeting in the other walks.
MEETING = 90


def _code(window):
    """The six digits the open dialog shows, or None. A screen reader reads
    the dialog's code digit by digit ("3 7 2 4 6 2")."""
    return next((c.name.replace(" ", "") for c in window.shown()
                 if c.role == "label" and re.fullmatch(r"[0-9]( [0-9]){5}", c.name)), None)


def _starting(window, role, start):
    return next((c for c in window.shown() if c.role == role and c.name.startswith(start)), None)


def _open_dialog(case, window, other):
    """The request's card above the conversation opens its dialog, which
    names the other and shows the code with "Codes match". Answers the
    code."""
    window.wait_for(BUTTON, VERIFY, timeout=MEETING)
    window.click_settled(lambda: window.find(BUTTON, VERIFY), f"the verification's card on {window.name}",
                         opens=f"Verify \u2068{other}\u2069")
    window.wait_for(BUTTON, CODES_MATCH, timeout=MEETING)
    window.wait_until(lambda: _code(window) is not None, f"the code in the dialog on {window.name}", timeout=MEETING)
    case.assertTrue(any(t.startswith("Compare this code with the one on") for t in window.texts()),
                    f"the dialog on {window.name} asks to compare the codes")
    return _code(window)


def verify_in_person(case, first, second, shot, first_name="Ana Lee", second_name="Ben Okafor", opened=False):
    """A (first) and B (second), contacts, verify each other in person from
    their conversations, which are left open. `opened`: each already shows
    the other's conversation."""
    if not opened:
        for window, other in ((first, second_name), (second, first_name)):
            open_conversation(window, other)
    for window in (first, second):
        window.wait_for("label", NOT_VERIFIED, timeout=MEETING)

    # A asks from the conversation's menu and confirms.
    first.press(BUTTON, "Show menu")
    first.wait_until(lambda: _starting(first, "menu item", VERIFY) is not None, "the verification entry")
    first.wait_until(lambda: _starting(first, "menu item", VERIFY).enabled(), "the verification entry enabled",
                     timeout=MEETING)
    first.click_settled(lambda: _starting(first, "menu item", VERIFY), "the verification entry")
    first.wait_until(lambda: any(COMPARE_CODE in t for t in first.texts()), "the verification's confirmation")
    shot(first, "verify-asked-a")
    first.press(BUTTON, VERIFY)
    first.wait_until(lambda: not any(COMPARE_CODE in t for t in first.texts()), "the confirmation closing")

    # Each card opens the dialog with the same code.
    received = _open_dialog(case, second, first_name)
    shot(second, "verify-dialog-b")
    sent = _open_dialog(case, first, second_name)
    shot(first, "verify-dialog-a")
    case.assertEqual(sent, received, "both dialogs show the same code")

    # Both confirm: the dialogs close and both headers read verified.
    for window in (second, first):
        window.press(BUTTON, CODES_MATCH)
    for window in (first, second):
        window.wait_until(lambda w=window: w.find(BUTTON, CODES_MATCH) is None, f"the dialog closing on {window.name}",
                          timeout=MEETING)
        window.wait_for("label", VERIFIED, timeout=MEETING)
        case.assertNotIn(NOT_VERIFIED, window.texts())
        window.wait_until(lambda w=window: w.find(BUTTON, VERIFY) is None, f"the request's card gone on {window.name}",
                          timeout=MEETING)
        shot(window, f"verify-verified-{window.name}")
