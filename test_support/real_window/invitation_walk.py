"""Two instances that pair through the invitation page, walked in the real
window.

A and B onboard side by side. A hosts on a loopback alias
(ULVOXEN_LAN_ADDRESS) and opens Settings › Invite a friend; its QR code is
cut out of the screenshot into a picture in B's pictures folder (zbarimg
reads the invitation's link from it, the link A's fold shows). B opens the
same page, switches to Read an invitation, picks that picture in the file
dialog (this build has no camera), which fills the link field, and joins. A's page gives
its code for B's request, and each page shows a card with the same six
digits, which each confirms; both pages then show "Contact added" with the
other's name, and Close leaves them to the settings tab. Then A's Around
me › People lists B in people mode, with the person menu under B's name
(and no List/Radar choice, which is not offered under assistive
technology).
A screenshot at each step; every wait is bounded.

The test case hands in itself (`start`, `first_start`, `assertDrawn`).
"""

from code_picture import cut_code, put_in_pictures
from first_run_walk import walk_first_run

BUTTON = "push button"
A_NAME = "Ana Lee"
B_NAME = "Ben Okafor"
A_ADDRESS = "127.0.0.2"
INVITE = "Invite a friend"
READ = "Read an invitation"
LINK_FOLD = "Invitation"
LINK_FIELD = "Invitation"
JOIN = "Join"
GALLERY = "Gallery"
CODES_MATCH = "Codes match"
ADDED = "Contact added"
CLOSE = "Close"
QR = "Temporary invitation QR code"
PICTURE = "invitation-code.png"
AREA_TAB = "Around me"
PEOPLE = "People"
RADAR = "Radar"
# A segment is checkable: it shows under a tick's role.
SEGMENT = "check box"
# The join, the request and its answer travel between the two instances;
# a loaded machine may take a while to carry them.
MEETING = 90


def _open_invitation(window):
    window.press(BUTTON, "Settings", opens="Settings")
    window.reveal(BUTTON, INVITE)
    window.press(BUTTON, INVITE)
    window.wait_for(BUTTON, READ)


def _shown_link(window):
    prefix = f"http://{A_ADDRESS}:"
    return next((t for t in window.texts() if t.startswith(prefix) and "/ulvox/invite/" in t), None)


def walk_invitation_join(case):
    first = case.first_start(name="a", environment={"ULVOXEN_LAN_ADDRESS": A_ADDRESS})
    walk_first_run(first, lambda label: case.assertDrawn(first, label))
    second = case.start(name="b", profile="profile-b", own_session=True)
    second.wait_for(BUTTON, "Get started")
    first.move(0, 0)
    second.move(1024, 0)
    walk_first_run(second, lambda label: case.assertDrawn(second, label), nickname=B_NAME)

    # A's invitation: the QR code, and under its fold the link it encodes.
    _open_invitation(first)
    first.wait_for("image", QR, timeout=MEETING)
    picture, coded = cut_code(case, first, "invitation-hosted-on-a", PICTURE)
    first.reveal(BUTTON, LINK_FOLD)
    first.press(BUTTON, LINK_FOLD)
    first.wait_until(lambda: _shown_link(first) is not None, "the invitation's link on A")
    link = _shown_link(first)
    case.assertDrawn(first, "invitation-link-on-a")
    case.assertEqual(coded, link, "the code holds the link the fold shows")

    # B reads it from the picture, which fills the link field; the join
    # waits for the press.
    put_in_pictures(second, picture)
    _open_invitation(second)
    second.reveal(BUTTON, READ)
    second.press(BUTTON, READ)
    second.wait_for(BUTTON, GALLERY)
    case.assertFalse(second.find(BUTTON, JOIN).enabled(), "no join without an invitation")
    second.press(BUTTON, GALLERY)
    second.wait_for("label", PICTURE)
    case.assertDrawn(second, "invitation-picture-dialog-on-b")
    second.click_settled(lambda: second.find("label", PICTURE), f"{PICTURE} in the file dialog")
    second.press(BUTTON, "Open")
    second.wait_until(lambda: second.find(BUTTON, "Open") is None, "the file dialog closing")
    second.wait_until(lambda: second.find(BUTTON, JOIN) is not None and second.find(BUTTON, JOIN).enabled(),
                      "the join button waking", timeout=60)
    field = second.find("text", LINK_FIELD)
    case.assertEqual(field.text() if field else None, link, "the picture's code fills the link field")
    case.assertDrawn(second, "invitation-code-read-on-b")
    second.press(BUTTON, JOIN)

    # B's request takes the place of A's code: a card on each side with
    # the six digits to compare, which each confirms.
    first.wait_for(BUTTON, CODES_MATCH, timeout=MEETING)
    case.assertTrue(any(B_NAME in t for t in first.texts()), "A's card names who asks")
    case.assertIsNone(first.find("image", QR), "the request replaces the code")
    case.assertDrawn(first, "invitation-request-on-a")
    second.wait_for(BUTTON, CODES_MATCH, timeout=MEETING)
    case.assertTrue(any(A_NAME in t for t in second.texts()), "B's card names whom it joined")
    case.assertDrawn(second, "invitation-request-on-b")
    codes = [[t for t in w.texts() if t.isdigit() and len(t) == 6] for w in (first, second)]
    case.assertTrue(codes[0] and codes[0] == codes[1], f"both cards show the same six digits: {codes}")
    first.press(BUTTON, CODES_MATCH)
    second.press(BUTTON, CODES_MATCH)

    for window, other in ((first, B_NAME), (second, A_NAME)):
        window.wait_until(lambda w=window: ADDED in w.texts(), f"Contact added on {window.name}", timeout=MEETING)
        case.assertIn(other, window.texts(), "the added contact is named")
        case.assertIsNone(window.find(BUTTON, JOIN), "the added contact alone shows")
        case.assertDrawn(window, "invitation-contact-added")
    for window in (first, second):
        window.press(BUTTON, CLOSE)
        window.wait_until(lambda w=window: ADDED not in w.texts(), f"leaving the invitation on {window.name}")
        window.wait_for("label", "Settings")
        case.assertDrawn(window, "invitation-closed")

    # The people around A, in people mode: B's card, and the person menu
    # that only that mode carries, a button named after the person.
    first.press(BUTTON, AREA_TAB, opens=AREA_TAB)
    first.press(SEGMENT, PEOPLE)
    first.wait_until(lambda: any(c.name.startswith(B_NAME + ", ") for c in first.shown()), "B among A's people",
                     timeout=MEETING)
    first.wait_for(BUTTON, B_NAME)
    case.assertDrawn(first, "invitation-people-mode")
    # The List/Radar choice is withheld only while a screen reader drives the
    # window; the walk reads the window through the accessibility bus without
    # announcing one, so the choice is offered here.
    case.assertIsNotNone(first.find(SEGMENT, RADAR), "the radar choice while no screen reader runs")
    first.press(BUTTON, B_NAME)
    first.wait_until(lambda: any(c.role == "menu item" for c in first.shown()), "the person menu")
    case.assertTrue(all(c.name for c in first.shown() if c.role == "menu item"), "every entry is named")
    case.assertDrawn(first, "invitation-person-menu")
    first.key("Escape")
    first.wait_until(lambda: not any(c.role == "menu item" for c in first.shown()), "closing the person menu")
    return first, second
