"""A first-run walk through the real window, for a developer to look at.

Starts ulvoxen on a fresh profile and goes through the first run as a person
does: the welcome page, the age gate (the date typed in the order and digits
the field's example shows), the community rules, the profile form and the
setup step (two uses ticked, their settings page) to the home page; then starts it again on the same profile,
which opens without the age gate. A screenshot is saved at each step. It
asserts nothing beyond reaching the pages.

    first_run_walk.py EXECUTABLE OUT_DIR
"""

import os
import re
import sys
import time

from catalogue_texts import CatalogueTexts
from window_driver import UlvoxenWindow, keyring_held

BUTTON = "push button"
ENGLISH = CatalogueTexts("en")


def example_pattern(texts):
    """The date picker's hint ("e.g. 03/02/2001") as a pattern whose one
    group is the example, in the locale's own words around it."""
    before, _, after = texts["birthDateInputExample"].partition("{example}")
    return re.compile("^" + re.escape(before) + "(.+)" + re.escape(after) + "$")


def typed_birth_date(example, ascii_digits=False, born="1990"):
    """The example (3 February 2001 in the locale's order and digits) with
    the year `born` (1990: the user is an adult); with `ascii_digits`,
    written as a Latin keyboard types it."""
    for zero in ("0", "\u06f0", "\u0660", "\u0e50"):
        digits = {str(value): chr(ord(zero) + value) for value in range(10)}
        year, adult = ("".join(digits[d] for d in text) for text in ("2001", born))
        if year in example:
            typed = example.replace(year, adult)
            if ascii_digits:
                typed = "".join(str(ord(c) - ord(zero)) if ord(zero) <= ord(c) <= ord(zero) + 9 else c for c in typed)
            return typed
    return example


TICK_ROLES = ("check box", "toggle button", BUTTON)


def tick_role(window, name):
    """The role under which a ticking row shows: a check box, or the button
    Qt Quick Controls report for a checkable row."""
    window.wait_until(lambda: any(window.find(role, name) for role in TICK_ROLES), f"{name!r} showing")
    return next(role for role in TICK_ROLES if window.find(role, name) is not None)


def walk_first_run(window, shot, nickname="Ana Lee", texts=ENGLISH, ok="OK", ascii_digits=False, born="1990",
                   legal=False):
    """From the welcome page to the home page; `shot(label)` at each step.
    The controls are named in the locale of `texts`; `ok` is the toolkit's
    own word on the date picker's confirming button. `ascii_digits` types the
    date in ASCII digits where the example shows the locale's own: xdotool
    loses keys of characters the keyboard map lacks. `born` is the year of
    birth typed (3 February of it). With `legal`, the community rules' own
    way to the legal documents is taken there and back before agreeing."""
    window.wait_for(BUTTON, texts["startAction"])
    shot("welcome")
    window.press(BUTTON, texts["startAction"], opens=texts["birthDateTitle"])

    window.wait_for(BUTTON, texts["birthDateLabel"])
    shot("age-gate")
    window.press(BUTTON, texts["birthDateLabel"])
    window.wait_for("text", texts["birthDateLabel"])
    example_hint = example_pattern(texts)
    example = next((m.group(1) for m in map(example_hint.match, window.texts()) if m), "02/03/2001")
    window.type_into("text", texts["birthDateLabel"], typed_birth_date(example, ascii_digits, born))
    shot("date-typed")
    window.press(BUTTON, ok)
    window.wait_until(lambda: window.find("text", texts["birthDateLabel"]) is None, "closing the date picker")
    shot("date-chosen")
    window.press(BUTTON, texts["continueAction"], opens=texts["communityTitle"])

    window.wait_for(BUTTON, texts["communityAgree"])
    shot("community")
    if legal:
        walk_onboarding_legal(window, shot, texts)
    window.press(BUTTON, texts["communityAgree"], opens=texts["login_title"])

    window.wait_for("text", texts["nickname_prompt"])
    window.type_into("text", texts["nickname_prompt"], nickname)
    shot("profile")
    window.press(BUTTON, texts["continueAction"], opens=texts["setupUseTitle"])

    # The setup step: tick two uses, look at the advice they give, finish.
    window.wait_for("label", texts["setupUseTitle"])
    shot("setup-uses")
    for use in (texts["setupClose"], texts["setupEmergency"]):
        role = tick_role(window, use)
        window.press(role, use)
        window.wait_until(lambda: ticked(window, role, use), f"ticking {use!r}")
    shot("setup-ticked")
    window.press(BUTTON, texts["continueAction"], opens=texts["setupSettingsTitle"])
    window.wait_for("label", texts["setupSettingsTitle"])
    shot("setup-settings")
    window.press(BUTTON, texts["finishProfile"], opens=texts["conversationListTitle"])
    window.wait_for("label", texts["conversationListTitle"])
    # Bluetooth explains itself once, on the kit's notice dialog, before it
    # first starts.
    window.wait_for(BUTTON, texts["close"])
    shot("bluetooth-explained")
    # The dialog's button is the last of that name: in some languages a
    # button of the list behind it reads the same (Urdu's "Turn off" on the
    # Bitchat card is its "Close"), and the modal dialog holds that one off.
    def closes():
        return [c for c in window.shown() if c.role == BUTTON and c.name == texts["close"]]
    shown = len(closes())
    window.click_settled(lambda: (closes() or [None])[-1], "the Bluetooth explanation's close")
    window.wait_until(lambda: len(closes()) < shown, "closing the Bluetooth explanation")
    shot("home")


# The legal page's document and language choices are chips, checkable buttons.
CHIP = "check box"


def walk_onboarding_legal(window, shot, texts=ENGLISH):
    """On the first run's community rules: the terms unfold, their Legal
    information opens the legal documents on the terms, and the back action
    comes back to the rules, still waiting for the agreement."""
    window.reveal(BUTTON, texts["communityDetailsTitle"])
    window.press(BUTTON, texts["communityDetailsTitle"])
    window.reveal(BUTTON, texts["legalDocumentsTitle"])
    window.press(BUTTON, texts["legalDocumentsTitle"])
    window.wait_for(CHIP, texts["legalPublisher"])
    if texts["error_generic"] in window.texts():
        raise AssertionError("the community rules showed an error opening the legal documents")
    shot("community-legal-terms")
    window.key("Escape")
    window.wait_until(lambda: window.find(CHIP, texts["legalPublisher"]) is None, "leaving the legal documents")
    window.wait_for(BUTTON, texts["communityAgree"])
    shot("community-after-legal")


TABS = ("Around me", "Emergency", "Settings", "Chats")
VISIBLE = "Visible to people I have not paired with"
SHARE_GENDER = "Show my gender to nearby people"
# A row of the new-conversation sheet.
NEW_CONVERSATION_ROW = "Add a contact in person"


def walk_home(window, shot):
    """Each tab of the home, the new-conversation sheet, both privacy
    switches of the profile card flipped, and the section Advanced of the
    settings opened; `shot(label)` at each step."""
    for tab in TABS:
        window.press(BUTTON, tab, opens=tab)
        window.wait_for("label", tab)
        shot("tab-" + tab.lower().replace(" ", "-"))
    window.press(BUTTON, "New")
    # The sheet is known by its own rows, not by a second "New" somewhere.
    window.wait_until(lambda: window.find(BUTTON, NEW_CONVERSATION_ROW) is not None, "the new-conversation sheet")
    shot("new-conversation-sheet")
    # A tap outside the modal sheet closes it.
    window.press("label", "Chats")
    window.wait_until(lambda: window.find(BUTTON, NEW_CONVERSATION_ROW) is None, "closing the sheet")
    window.press(BUTTON, "Settings", opens="Settings")
    window.press(BUTTON, "Ana Lee")
    # A switch row is checkable: it shows under a tick's role.
    switch = tick_role(window, SHARE_GENDER)
    shot("profile-card")
    before = (window.find(switch, VISIBLE).checked(), window.find(switch, SHARE_GENDER).checked())
    window.press(switch, VISIBLE)
    window.wait_until(lambda: ticked(window, switch, VISIBLE) == (not before[0]), "the visibility switch flipping")
    window.press(switch, SHARE_GENDER)
    window.wait_until(lambda: ticked(window, switch, SHARE_GENDER) == (not before[1]), "the gender switch flipping")
    shot("switches-flipped")
    # The section Advanced holds the automatic battery card; the profile
    # card folds first, so that it opens on the screen.
    window.press(BUTTON, "Ana Lee")
    window.wait_until(lambda: window.find(switch, VISIBLE) is None, "folding the profile card")
    # Below the sections the tab holds now, it may need scrolling to.
    window.reveal(BUTTON, "Advanced")
    window.press(BUTTON, "Advanced")
    window.reveal("label", "Automatic battery management")
    shot("settings-advanced")
    return (not before[0], not before[1])


def ticked(window, role, name):
    """Whether the control is ticked, or None while the tree holds none of
    that name: a page relaid out after a tap rebuilds part of its tree."""
    control = window.find(role, name)
    return None if control is None else control.checked()


def read_switches(window):
    """The two privacy switches as the profile card shows them."""
    window.press(BUTTON, "Settings", opens="Settings")
    window.press(BUTTON, "Ana Lee")
    switch = tick_role(window, SHARE_GENDER)
    return (window.find(switch, VISIBLE).checked(), window.find(switch, SHARE_GENDER).checked())


def drawn_shot(window, label, bound=15):
    """A screenshot once the window shows more than a flat colour (its next
    frame after a page shows is painted a little later), or at the bound."""
    deadline = time.monotonic() + bound
    while True:
        path = window.screenshot(label)
        if window.window_colours(path) >= 10 or time.monotonic() > deadline:
            return path


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    executable, out = sys.argv[1], os.path.abspath(sys.argv[2])
    profile = os.path.join(out, "profile")
    with keyring_held():
        window = UlvoxenWindow(executable, profile, out)
        window.wait_for("label", "Opening Ulvoxen…")
        print(window.screenshot("startup"))
    walk_first_run(window, lambda label: print(drawn_shot(window, label)))
    print("shown:", window.texts())
    flipped = walk_home(window, lambda label: print(drawn_shot(window, label)))
    window.close()
    again = UlvoxenWindow(executable, profile, out, name="second-start")
    again.wait_for("label", "Chats")
    print(drawn_shot(again, "second-start"))
    print("shown:", again.texts())
    read = read_switches(again)
    print(drawn_shot(again, "switches-read-back"))
    print("switches flipped:", flipped, "read back after the restart:", read)
    again.close()


if __name__ == "__main__":
    main()
