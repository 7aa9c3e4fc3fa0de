"""A walk through the settings tab in the real window, for a developer to
look at.

Takes a fresh profile through the first run to the home, then opens the
settings tab and every entry of it by its accessible name, as a screen
reader user finds them, and finds the page, dialog or named placeholder it
leads to (the two contact lists show their empty states); works the
own contact details (filled in and saved), the offline translation page
and its language packs, the appearance sheet, the
notification cooldown, the message retention, the legal documents (document
and language chips, the privacy policy dialog's way to them) and the
emergency erase page up to its confirmation, which it cancels. A screenshot
is saved at each step. It asserts nothing beyond reaching what each entry
opens and the packs the translation page lists.

    settings_walk.py EXECUTABLE OUT_DIR
"""

import os
import sys
import time

from first_run_walk import BUTTON, drawn_shot, walk_first_run
from emergency_walk import RELAY_ENTRY, walk_relay_mode

ARRIVAL_ENTRY = "Let my contacts know if I don't arrive, Choose who to notify and how long your trip will take."
from guide_walk import GUIDE_TITLE, walk_guide
from window_driver import UlvoxenWindow, WindowError, keyring_held

# The legal page's choices are chips, checkable buttons.
CHIP = "check box"

# The browser monitor entry and what its page offers while idle. The walk
# opens it and leaves it without creating a code: a code opens a host on
# the machine's own network.
BROWSER_MONITOR_ENTRY = "Baby monitor on a computer, Connect both devices to the same Wi-Fi."
BROWSER_MONITOR_CREATE = "Create a code"

MY_PROFILE = "My profile, Optional profile"

# The contact lists, and what each shows on a fresh profile.
CONTACT_LISTS = (
    ("Blocked Users, Manage devices you have blocked.", "blocked-users", "No users are currently blocked."),
    ("Chats, Allow recognition and automatic reconnection", "trusted-devices",
     "People you agree to chat with will appear here."),
)


# What the walk stores as the own contact details, and how the page shows
# it once read back (numbers are kept without their spaces).
CONTACT_DETAILS_FIELD = "Phone numbers (one per line)"
CONTACT_DETAILS_PHONE = "+41 79 555 01 23"
CONTACT_DETAILS_STORED = CONTACT_DETAILS_PHONE.replace(" ", "")


def press_revealed(window, role, name):
    window.reveal(role, name)
    return window.press(role, name)


def back(window, shown_role, shown_name):
    """The back action (Escape) until what the entry opened is gone."""
    window.key("Escape")
    window.wait_until(lambda: window.find(shown_role, shown_name) is None, f"leaving {shown_name!r}")


def open_contact_details(window, nickname):
    """The entry sits under the nickname's expansion, which is opened for it."""
    press_revealed(window, BUTTON, nickname)
    press_revealed(window, BUTTON, "My contact details")
    field = window.wait_for("text", CONTACT_DETAILS_FIELD)
    return field


def walk_contact_details(window, shot, nickname="Ana Lee"):
    """Fills in a phone number on the own contact details page and saves
    it; the page closes once the details are stored."""
    open_contact_details(window, nickname)
    shot("contact-details")
    window.type_into("text", CONTACT_DETAILS_FIELD, CONTACT_DETAILS_PHONE)
    shot("contact-details-filled")
    window.press(BUTTON, "Save Changes")
    window.wait_until(lambda: window.find("text", CONTACT_DETAILS_FIELD) is None, "the details page closing")
    window.wait_for("label", "Settings")
    shot("contact-details-saved")
    # The nickname's expansion folds again: the open profile form above
    # the other entries made every later search scroll past it.
    press_revealed(window, BUTTON, nickname)
    window.wait_until(lambda: window.find(BUTTON, "My contact details") is None, "folding the nickname's expansion")


def read_contact_details(window, shot, nickname="Ana Lee"):
    """The stored phone number, as the details page shows it after a restart."""
    window.press(BUTTON, "Settings")
    window.wait_for(BUTTON, "Offline translation")
    field = open_contact_details(window, nickname)
    window.wait_until(lambda: CONTACT_DETAILS_STORED in (window.find("text", CONTACT_DETAILS_FIELD).text() or ""),
                      "the stored phone number on the details page")
    shot("contact-details-read-back")
    shown = window.find("text", CONTACT_DETAILS_FIELD).text()
    back(window, "text", CONTACT_DETAILS_FIELD)
    return shown or field.text()


def walk_settings(window, shot, lan_address=None):
    """lan_address: the address the instance was started to host on
    (ULVOXEN_LAN_ADDRESS); without one, a session with nothing but loopback
    has no address to invite to."""
    window.press(BUTTON, "Settings")
    # The first entries: the later ones may lie below the fold.
    window.wait_for(BUTTON, "Offline translation")
    shot("settings")
    # The executable exports the translation engine and the build ships the
    # catalogue of the packs made from Debian's Apertium pairs: the entry is
    # offered and its page lists them, the pairs into English first.
    press_revealed(window, BUTTON, "Offline translation")
    window.wait_until(lambda: any("Spanish → English" in text for text in window.texts()), "the language packs")
    assert any("French → Spanish" in text for text in window.texts()), "every pack of the catalogue is listed"
    shot("offline-translation")
    window.key("Escape")
    window.wait_until(lambda: not any("French → Spanish" in text for text in window.texts()),
                      "leaving the language packs")
    window.wait_for(BUTTON, "Offline translation")

    walk_contact_details(window, shot)

    # The invitation page hosts an invitation on the local network at once
    # and shows it as a QR code with its link once the host has an address;
    # without one it says the search stopped and offers Retry. Leaving it
    # ends the invitation.
    # Its link is folded under "Invitation" with the hint. Reading another
    # device's invitation ends the hosted one; a picture comes from the
    # files (this build has no camera).
    press_revealed(window, BUTTON, "Invite a friend")
    window.wait_for(BUTTON, "Read an invitation")
    if lan_address is None:
        window.wait_until(lambda: window.find("image", "Temporary invitation QR code") is not None
                          or window.find(BUTTON, "Retry") is not None, "the invitation or its failure")
    else:
        window.wait_for("image", "Temporary invitation QR code")
        assert window.find(BUTTON, "Retry") is None, "a hosted invitation offers no Retry"
        press_revealed(window, BUTTON, "Invitation")
        link = f"http://{lan_address}:"
        window.wait_until(lambda: any(link in text for text in window.texts()), "the invitation's link")
        assert any("scan this code" in text for text in window.texts()), "the hint shows with the link"
        # Copying the link says so in a snack bar.
        press_revealed(window, BUTTON, "Copy")
        window.wait_until(lambda: any("Invitation copied" in text for text in window.texts()),
                          "the copied link's snack bar")
    shot("opened-AppInvitationPage")
    press_revealed(window, BUTTON, "Read an invitation")
    window.wait_for(BUTTON, "Join")
    window.wait_for(BUTTON, "Gallery")
    assert window.find(BUTTON, "Camera") is None, "no camera button without a camera"
    assert window.find("image", "Temporary invitation QR code") is None, "reading ends the hosted invitation"
    shot("reading-AppInvitationPage")
    # The picture comes through the file dialog; cancelling it says nothing.
    window.press(BUTTON, "Gallery")
    window.wait_for(BUTTON, "Cancel")
    shot("picture-dialog-AppInvitationPage")
    window.press(BUTTON, "Cancel")
    window.wait_until(lambda: window.find(BUTTON, "Cancel") is None, "closing the picture dialog")
    window.wait_for(BUTTON, "Join")
    assert not any("not recognized" in text for text in window.texts()), "a cancelled pick is silent"
    back(window, BUTTON, "Join")

    # The self-test takes its local checks and waits for a second phone;
    # with the translation engine it offers the language packs too.
    press_revealed(window, BUTTON, "Check that Ulvoxen works")
    window.wait_for(BUTTON, "Test connection", timeout=30)
    shot("opened-self-test")
    press_revealed(window, BUTTON, "Prepare languages")
    window.wait_until(lambda: any("Spanish → English" in text for text in window.texts()),
                      "the language packs from the self-test")
    shot("self-test-languages")
    window.key("Escape")
    window.wait_for(BUTTON, "Test connection")
    back(window, BUTTON, "Test connection")

    # The own social profile's page (walked whole on its own).
    press_revealed(window, BUTTON, MY_PROFILE)
    window.wait_for(BUTTON, "What others see")
    shot("opened-own-profile")
    back(window, BUTTON, "What others see")

    # A complete profile may be moved to another device: the transfer page
    # opens on the source's side, reading the new device's code.
    press_revealed(window, BUTTON, "Transfer my profile")
    window.wait_for(BUTTON, "Read the code")
    shot("profile-transfer-source")
    back(window, BUTTON, "Read the code")

    # The connection options open the home's connection panel.
    press_revealed(window, BUTTON, "Connection options, Ready to connect without Internet")
    window.wait_for("label", "Connection options")
    shot("connection-options")
    window.press(BUTTON, "Close")
    window.wait_until(lambda: "Connection options" not in window.texts(), "closing the connection panel")

    # The appearance: the theme turns dark at once, then back to automatic.
    for current, chosen in (("Automatic", "Dark"), ("Dark", "Automatic")):
        press_revealed(window, BUTTON, "Appearance, " + current)
        window.wait_for("radio button", chosen)
        shot("appearance-sheet-" + current.lower())
        window.press("radio button", chosen)
        window.wait_until(lambda: window.find("radio button", chosen) is None, "closing the appearance sheet")
        window.reveal(BUTTON, "Appearance, " + chosen)
        shot("appearance-" + chosen.lower())

    # The notification cooldown: a choice stored at once.
    press_revealed(window, "combo box", "Notification Cooldown")
    window.wait_for("menu item", "15 minutes")
    shot("cooldown-choices")
    window.press("menu item", "15 minutes")
    window.wait_until(lambda: window.find("menu item", "15 minutes") is None, "closing the cooldown choices")
    time.sleep(0.5)
    shot("cooldown-chosen")

    press_revealed(window, BUTTON, "Contacts and safety")
    window.reveal(BUTTON, "Clear Message History, Delete all stored messages")
    shot("contacts-and-safety")
    press_revealed(window, BUTTON, "Clear Message History, Delete all stored messages")
    window.wait_for(BUTTON, "Clear")
    shot("clear-history-dialog")
    window.press(BUTTON, "Cancel")
    window.wait_until(lambda: window.find(BUTTON, "Clear") is None, "closing the clear-history dialog")

    # The emergency erase page, up to its confirmation, which is cancelled.
    press_revealed(window, BUTTON, "Emergency erase")
    for label in ("Erase my data", "Press 2 more times", "Press once more"):
        window.wait_for(BUTTON, label)
        shot("erase-" + label.lower().replace(" ", "-"))
        window.press(BUTTON, label)
    window.wait_for(BUTTON, "Cancel")
    shot("erase-confirmation")
    window.press(BUTTON, "Cancel")
    window.wait_until(lambda: window.find(BUTTON, "Cancel") is None, "cancelling the erase")
    shot("erase-cancelled")
    back(window, BUTTON, "Erase my data")

    for entry, name, empty in CONTACT_LISTS:
        press_revealed(window, BUTTON, entry)
        window.wait_for("label", empty)
        shot(name)
        back(window, "label", empty)

    # The message retention: a choice stored at once.
    press_revealed(window, "combo box", "Message Retention")
    window.wait_for("menu item", "Keep last 50 messages")
    shot("retention-choices")
    window.press("menu item", "Keep last 50 messages")
    window.wait_until(lambda: window.find("menu item", "Keep last 50 messages") is None,
                      "closing the retention choices")
    time.sleep(0.5)
    shot("retention-chosen")

    # The private internet sheet, without a peer.
    press_revealed(window, BUTTON, "Private messages over the Internet")
    window.wait_for(BUTTON, "Learn more")
    shot("private-internet")
    # A tap outside the modal sheet closes it.
    window.press("label", "Settings")
    window.wait_until(lambda: window.find(BUTTON, "Learn more") is None, "closing the private internet sheet")

    press_revealed(window, BUTTON, "A good place to connect, Rules, hidden authors and messages")
    window.wait_until(lambda: window.find(BUTTON, "Contacts and safety") is None, "the community page")
    shot("community")
    # The terms' own way to the legal documents, over the community page.
    press_revealed(window, BUTTON, "Terms of use")
    press_revealed(window, BUTTON, "Legal information")
    window.wait_for(CHIP, "Legal notice")
    shot("community-legal-terms")
    back(window, CHIP, "Legal notice")
    window.wait_for(BUTTON, "Legal information")
    window.press(BUTTON, "Back")
    window.wait_for("label", "Settings")

    press_revealed(window, BUTTON, RELAY_ENTRY)
    walk_relay_mode(window, shot, "settings-relay")
    window.wait_for("label", "Settings")

    # The arrival check-ins page in its plain form: without a trip its
    # introduction offers to start one.
    press_revealed(window, BUTTON, ARRIVAL_ENTRY)
    window.wait_for(BUTTON, "Start a trip")
    shot("settings-arrival")
    window.key("Escape")
    window.wait_for("label", "Settings")

    press_revealed(window, BUTTON, BROWSER_MONITOR_ENTRY)
    window.wait_for(BUTTON, BROWSER_MONITOR_CREATE)
    shot("opened-browser-monitor")
    back(window, BUTTON, BROWSER_MONITOR_CREATE)

    press_revealed(window, BUTTON, "Advanced")
    press_revealed(window, BUTTON, "Statistics")
    # The card unfolds under its row. A row revealed low in the window (its
    # centre may stand down to 24 pixels above the edge) leaves the card's
    # title below the edge, out of the tree however long the walk waits: the
    # title is scrolled to, as a reader would. Should it still not come, the
    # screen as it stands shows whether the card opened.
    try:
        window.reveal("label", "App Statistics")
    except WindowError:
        shot("statistics-missing")
        raise
    shot("statistics")
    # In a window 480 wide the two security facts share the row without one
    # running over the other.
    frame = window.extents(window.frame())
    window.resize(480, frame[3])
    names = ("Encryption: ChaCha20-Poly1305", "Database: SQLite")
    facts = [window.reveal("label", name) for name in names]

    def facts_in_view():
        # The page lays out again for the new width when it gets to it, which
        # on a busy machine can be after both facts were scrolled to: they
        # move, and a reader scrolls to them again.
        found = [window.find("label", name) for name in names]
        if all(fact is not None and window.in_view(fact) for fact in found):
            facts[:] = found
            return True
        if any(fact is None for fact in found):
            for name in names:
                window.reveal("label", name)
            return False
        # A reveal ends once a control's centre is inside the window, and
        # these wrap to several lines at this width: one may still stand
        # partly below (or above) the edge. A notch towards it, as a reader.
        _, frame_y, _, frame_height = window.extents(window.frame())
        boxes = [window.extents(fact) for fact in found]
        window.wheel(any(y + height > frame_y + frame_height for _, y, _, height in boxes), notches=1)
        return False

    try:
        window.wait_until(facts_in_view, "the security facts in view")
    except WindowError as error:
        boxes = [window.extents(fact) if fact is not None else None
                 for fact in (window.find("label", name) for name in names)]
        shot("security-facts-missing")
        raise WindowError(f"{error}; the window {window.extents(window.frame())}, the facts {boxes}") from None
    (ax, ay, aw, ah), (bx, by, bw, bh) = (window.extents(fact) for fact in facts)
    if not (ax + aw <= bx or bx + bw <= ax or ay + ah <= by or by + bh <= ay):
        raise WindowError(f"the security facts overlap at 480 wide: {(ax, ay, aw, ah)} and {(bx, by, bw, bh)}")
    shot("statistics-480-wide")
    window.resize(frame[2], frame[3])
    press_revealed(window, BUTTON, "Connection health, Field test")
    window.wait_until(lambda: window.find(BUTTON, "Advanced") is None, "the connection health page")
    shot("connection-health")
    window.key("Escape")
    window.wait_for("label", "Settings")

    press_revealed(window, BUTTON, GUIDE_TITLE)
    walk_guide(window, shot, "settings-guide")
    window.wait_for("label", "Settings")

    press_revealed(window, BUTTON, "About")
    press_revealed(window, BUTTON,
                   "Outdoor use, Ulvoxen is not an avalanche transceiver and does not notify emergency services.")
    window.wait_until(lambda: any("Carry the safety equipment" in text for text in window.texts()),
                      "the outdoor-use warning")
    shot("outdoor-safety")
    window.press(BUTTON, "Close")
    window.wait_until(lambda: not any("Carry the safety equipment" in text for text in window.texts()),
                      "closing the outdoor-use warning")

    # The privacy policy's way to the legal documents keeps it underneath.
    press_revealed(window, BUTTON, "Privacy Policy, View privacy policy")
    window.wait_for(BUTTON, "Legal information")
    shot("privacy-policy")
    window.press(BUTTON, "Legal information")
    window.wait_for(CHIP, "Terms of use")
    shot("legal-privacy")
    window.key("Escape")
    window.wait_for(BUTTON, "Legal information")
    shot("privacy-policy-again")
    window.press(BUTTON, "Close")
    window.wait_until(lambda: window.find(BUTTON, "Close") is None, "closing the privacy policy")

    press_revealed(window, BUTTON, "Legal information, Terms of use")
    window.wait_for(CHIP, "Legal notice")
    shot("legal-terms")
    window.press(CHIP, "Français")
    time.sleep(0.5)
    shot("legal-terms-french")
    window.press(CHIP, "Legal notice")
    time.sleep(0.5)
    shot("legal-notice-french")
    window.press(CHIP, "English")
    time.sleep(0.5)
    shot("legal-notice-english")
    window.press(BUTTON, "Back")
    window.wait_until(lambda: window.find(CHIP, "Legal notice") is None, "leaving the legal documents")

    press_revealed(window, BUTTON, "Software licenses, Third-party components and their sources")
    window.wait_until(lambda: window.find(BUTTON, "About") is None, "the licence page")
    shot("software-licenses")
    window.press(BUTTON, "Back")
    window.reveal(BUTTON, "About")
    shot("settings-again")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    executable, out = sys.argv[1], os.path.abspath(sys.argv[2])
    profile = os.path.join(out, "profile")
    with keyring_held():
        window = UlvoxenWindow(executable, profile, out)
        window.wait_for("label", "Opening Ulvoxen…")
    shot = lambda label: print(drawn_shot(window, label))  # noqa: E731
    walk_first_run(window, shot)
    walk_settings(window, shot)
    window.close()


if __name__ == "__main__":
    main()
