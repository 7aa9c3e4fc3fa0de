"""Two paired instances meet in a gathering, walked in the real window.

A and B are joined by A's loopback address (the case's
`two_homes_joined_by_address`) and A accepts B's chat request. That one
LAN session carries the rest: the join looks for the host among the direct
mesh links, and the session's link is one to the alias A's presence is
signed with. A opens the groups list from the new-conversation sheet and
creates the open gathering "Picnic" there; its conversation replaces the
form, and A opens the gathering's QR sheet from the conversation's actions
menu. The code on A's screen is cut out of the screenshot into a picture
in B's pictures folder (zbarimg checks that it reads). B opens the join
screen from its own groups list, picks that picture in the file dialog
(this build has no camera), which fills the invitation field, and joins;
A accepts B's arrival in the sheet. B's join screen gives way to the
gathering's conversation, and each side's members dialog lists both
people. Then A writes in the gathering and B reads it in its own
conversation. A screenshot at each step; every wait is bounded.

The test case hands in itself (`two_homes_joined_by_address`,
`assertDrawn`).
"""

import os
import subprocess
import time

BUTTON = "push button"
A_NAME = "Ana Lee"
B_NAME = "Ben Okafor"
GATHERING = "Picnic"
ACCEPT = "Accept"
GROUPS = "Private groups"
CREATE = "Create a gathering"
JOIN_LIST = "Join a gathering"
JOIN = "Join the group"
MENU = "Message actions"
SHOW_CODE = "Show QR code"
QR = "Temporary invitation QR code"
HINT = "Show this code to people who want to join. It is valid for two minutes."
WAITING = "1 person is waiting"
FIELD = "Invitation"
PICTURE = "gathering-code.png"
COMPOSER = "Write a message"
POST = "Blankets by the old oak, food at noon"
CONSENT = ("Joining shares your nickname and stable public keys with every member. This authorizes this group "
           "only; private conversations require a separate agreement. Check the invited people before joining.")
# The request, the arrival and its admission travel between the two
# instances; a loaded machine may take a while to carry them.
MEETING = 90


def _card_of(window, name):
    """The list's card of a contact: its name, a comma and what follows."""
    return next((c for c in window.shown() if c.role in (BUTTON, "list item") and c.name.startswith(name + ", ")),
                None)


def _open_groups_list(window):
    # Both windows rest on Chats, whose tab button counts the request.
    window.press(BUTTON, "New")
    window.press(BUTTON, GROUPS)
    window.wait_for(BUTTON, JOIN_LIST)


def _create_gathering(case, first):
    _open_groups_list(first)
    case.assertIsNotNone(first.find(BUTTON, CREATE), "the list offers the gathering form")
    case.assertDrawn(first, "gathering-groups-list-on-a")
    # The list's safety button opens the "I'm safe" dialog, which with no
    # group yet asks to join or create one first; Cancel leaves it.
    first.press(BUTTON, "Choose my groups")
    first.wait_for("dialog", "I’m safe")
    case.assertIn("I’m safe: Join or create a private group first.", first.texts())
    case.assertDrawn(first, "gathering-safety-status-on-a")
    first.press(BUTTON, "Cancel")
    first.wait_until(lambda: first.find("dialog", "I’m safe") is None, "the I'm safe dialog closing")
    first.wait_for(BUTTON, JOIN_LIST)
    first.press(BUTTON, CREATE)
    first.wait_for("text", "Group name")
    case.assertIn("Anyone who scans the QR code", first.texts())
    # What the form still needs shows before anything is typed, as a guide.
    case.assertIn("Give the gathering a name.", first.texts())
    case.assertDrawn(first, "gathering-form-empty")
    first.type_into("text", "Group name", GATHERING)
    first.wait_until(lambda: first.find(BUTTON, CREATE) is not None and first.find(BUTTON, CREATE).enabled(),
                     "the form's button waking")
    case.assertDrawn(first, "gathering-form-filled")
    # The gathering's conversation takes the form's place.
    first.press(BUTTON, CREATE, timeout=60, opens=GATHERING)
    # The conversation replaces the form: an open gathering of one member
    # offers its code.
    first.wait_until(lambda: first.find("text", "Group name") is None, "the form giving way to the gathering",
                     timeout=60)
    first.wait_for("label", GATHERING, timeout=60)
    first.wait_for(BUTTON, SHOW_CODE, timeout=60)
    case.assertDrawn(first, "gathering-chat-opened-on-a")


def _show_code(case, first):
    """The QR sheet from the conversation's actions menu; answers the
    picture of the code cut out of the screen."""
    first.press(BUTTON, MENU)
    first.press("menu item", SHOW_CODE)
    first.wait_for("image", QR, timeout=60)
    first.wait_until(lambda: HINT in first.texts(), "the code's hint")
    # The sheet slides in: cut the code once it rests where it is drawn.
    box = _resting(first)
    shot = first.screenshot("gathering-qr-sheet-on-a")
    case.assertGreaterEqual(first.window_colours(shot), 2, f"{shot} shows a blank window")
    # A quiet margin of light around the code, as a printed code has.
    margin = 16
    picture = os.path.join(os.path.dirname(shot), PICTURE)
    subprocess.run(["convert", shot, "-crop", f"{box.width + 2 * margin}x{box.height + 2 * margin}"
                    f"+{box.x - margin}+{box.y - margin}", "+repage", picture], check=True)
    return picture


def _resting(window, timeout=15):
    """The code's place on the screen once two looks agree."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        code = window.find("image", QR)
        if code is not None:
            box = window._extents(code)
            here = (box.x, box.y, box.width, box.height)
            if here == last and box.width > 0:
                return box
            last = here
        case_over = time.monotonic() > deadline
        if case_over:
            raise AssertionError(f"the code never stood still within {timeout} s")
        time.sleep(0.3)


def _join_by_picture(case, second, picture):
    pictures = os.path.join(second.profile, "home", "Pictures")
    os.makedirs(pictures, exist_ok=True)
    with open(picture, "rb") as source, open(os.path.join(pictures, PICTURE), "wb") as target:
        target.write(source.read())
    _open_groups_list(second)
    second.press(BUTTON, JOIN_LIST)
    second.wait_for(BUTTON, "Gallery")
    case.assertIsNone(second.find(BUTTON, "Camera"), "no camera button without a camera")
    case.assertFalse(second.find(BUTTON, JOIN).enabled(), "no join without an invitation")
    case.assertDrawn(second, "gathering-join-screen-on-b")
    second.press(BUTTON, "Gallery")
    second.wait_for("label", PICTURE)
    case.assertDrawn(second, "gathering-picture-dialog-on-b")
    second.click_settled(lambda: second.find("label", PICTURE), f"{PICTURE} in the file dialog")
    second.press(BUTTON, "Open")
    second.wait_until(lambda: second.find(BUTTON, "Open") is None, "the file dialog closing")
    # The code read from the picture fills the field; joining waits for
    # the press.
    second.wait_until(lambda: second.find(BUTTON, JOIN) is not None and second.find(BUTTON, JOIN).enabled(),
                      "the join button waking", timeout=60)
    case.assertNotIn("Invitation not recognized or expired. Ask for a new code.", second.texts())
    case.assertDrawn(second, "gathering-code-read-on-b")
    second.press(BUTTON, JOIN)


def _waiting(window):
    """The sheet's section of people waiting, whatever its state adds."""
    return any(text.startswith(WAITING) for text in window.texts())


def _members_listed(case, window, label):
    window.press(BUTTON, "Members")
    window.wait_until(lambda: CONSENT in window.texts(), f"the members dialog on {window.name}")
    window.wait_until(lambda: A_NAME in window.texts() and B_NAME in window.texts(),
                      f"both members in the dialog on {window.name}", timeout=MEETING)
    case.assertDrawn(window, label)
    window.press(BUTTON, "Close")
    window.wait_until(lambda: CONSENT not in window.texts(), "the members dialog closing")


def walk_gathering_create_show_code_and_join(case):
    first, second = case.two_homes_joined_by_address()
    started = time.monotonic()

    # A accepts B's chat request: each lists the other as a contact.
    first.press(BUTTON, ACCEPT, timeout=MEETING)
    for window, other in ((first, B_NAME), (second, A_NAME)):
        window.wait_until(lambda w=window, o=other: _card_of(w, o) is not None, f"{other} listed on {window.name}",
                          timeout=MEETING)
    case.assertDrawn(first, "gathering-contacts-paired")

    _create_gathering(case, first)
    picture = _show_code(case, first)
    decoded = subprocess.run(["zbarimg", "--quiet", "--raw", picture], capture_output=True, text=True)
    case.assertEqual(decoded.returncode, 0, f"{picture} holds a readable code")

    _join_by_picture(case, second, picture)
    # A's sheet lists B waiting for approval; A accepts.
    first.wait_until(lambda: _waiting(first), "B waiting in A's sheet", timeout=MEETING)
    case.assertIn(B_NAME, first.texts())
    case.assertDrawn(first, "gathering-arrival-on-a")
    first.press(BUTTON, ACCEPT)
    # B's join screen gives way to the gathering's conversation.
    second.wait_until(lambda: second.find(BUTTON, JOIN) is None and second.find("label", GATHERING) is not None,
                      "the gathering's conversation on B", timeout=MEETING)
    second.wait_for("text", COMPOSER, timeout=60)
    case.assertDrawn(second, "gathering-joined-on-b")
    first.wait_until(lambda: not _waiting(first), "the arrival leaving A's sheet", timeout=MEETING)
    first.key("Escape")
    first.wait_until(lambda: first.find("image", QR) is None, "the sheet closing")

    _members_listed(case, first, "gathering-two-members-on-a")
    _members_listed(case, second, "gathering-two-members-on-b")

    # A writes in the gathering; B reads it in its conversation.
    first.type_into("text", COMPOSER, POST)
    first.press(BUTTON, "Send message")
    first.wait_until(lambda: first.text_in_view(POST), "the post in view on A", timeout=60)
    case.assertDrawn(first, "gathering-post-sent-on-a")
    second.wait_until(lambda: second.text_in_view(POST), "A's post in view on B", timeout=MEETING)
    case.assertDrawn(second, "gathering-post-received-on-b")

    # The groups list dates the gathering by its post, as the conversation
    # list dates a chat: the time of day without seconds.
    first.press(BUTTON, "Back")
    first.wait_until(lambda: first.find(BUTTON, JOIN_LIST) or first.find(BUTTON, "New"), "a page under the gathering")
    if first.find(BUTTON, JOIN_LIST) is None:
        _open_groups_list(first)
    first.wait_until(lambda: any(t.startswith(GATHERING + ", ") for t in first.texts()), "the gathering's card")
    card = next(t for t in first.texts() if t.startswith(GATHERING + ", "))
    case.assertRegex(card, r"[0-9]{1,2}:[0-9]{2}\u202f?\s?[AP]M$", "the card's time as the chats write it")
    case.assertDrawn(first, "gathering-groups-list-dated")

    print(f"gathering walk: {time.monotonic() - started:.0f} s after pairing", flush=True)
    case.assertEqual(second.close(), 0)
    case.assertEqual(first.close(), 0)
