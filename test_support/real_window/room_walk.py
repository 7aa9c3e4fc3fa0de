"""Two instances joined by address share a private room, walked in the real window.

A and B are joined by A's loopback address (the case's
`two_homes_joined_by_address`) and A accepts B's chat request, so the two
have a link that floods room frames. A opens the new-conversation sheet,
chooses "New room", names the room and creates it; the room's page takes the
entry's place, with the owner's Invite and Members buttons. A opens the
invitation page: its code is cut out of the screenshot and read with
zbarimg, and that link is what B types. B opens "Join a room" from its own
sheet, types the link, views the room (its name previewed) and joins; B's
page waits until A's service accepts the join request, then offers the
composer. B writes, A reads it in its room; A answers and B reads that.
Both conversation lists show the room as a row, which opens the room. At
last A opens the members page, removes B after the confirmation, and B's
row leaves A's members list; B's join screen then reads the same link from
the picture of the code picked with its gallery button. A screenshot at each step; every wait is
bounded.

The test case hands in itself (`two_homes_joined_by_address`,
`assertDrawn`).
"""

import os
import subprocess
import time

BUTTON = "push button"
A_NAME = "Ana Lee"
B_NAME = "Ben Okafor"
ACCEPT = "Accept"
ROOM = "North camp"
CREATE = "New room"
JOIN_ROOM = "Join a room"
NAME_FIELD = "Room name"
LINK_FIELD = "Invitation link"
REVIEW = "View room"
JOIN = "Join"
INVITE = "Invite"
MEMBERS = "Members"
CODE = "Room invitation code"
WAITING = "Waiting for the person who created the room. You can write after they accept."
COMPOSER = "Message"
SEND = "Send message"
REMOVE = "Remove from room"
REMOVAL_WARNING = "The invitation link will change."
FROM_B = "Tents are up by the birches"
FROM_A = "Good, fire pit at dusk"
PICTURE = "room-code.png"
# Join requests, certificates and texts are flooded at most eight frames a
# minute per room; a loaded machine may take a while to carry them.
MEETING = 150


def _card_of(window, name):
    return next((c for c in window.shown() if c.role in (BUTTON, "list item") and c.name.startswith(name + ", ")),
                None)


def _resting(window, role, name, timeout=15):
    """A control's place on the screen once two looks agree."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        control = window.find(role, name)
        if control is not None:
            box = window._extents(control)
            here = (box.x, box.y, box.width, box.height)
            if here == last and box.width > 0:
                return box
            last = here
        if time.monotonic() > deadline:
            raise AssertionError(f"{name} never stood still within {timeout} s")
        time.sleep(0.3)


def _create_room(case, first):
    first.press(BUTTON, "New")
    # The sheet offers creating and joining a room; it rises from the
    # window's edge, so both are waited for.
    first.wait_for(BUTTON, CREATE, timeout=60)
    first.wait_for(BUTTON, JOIN_ROOM)
    case.assertDrawn(first, "room-sheet-on-a")
    first.press(BUTTON, CREATE)
    first.wait_for("text", NAME_FIELD)
    first.type_into("text", NAME_FIELD, ROOM)
    case.assertDrawn(first, "room-name-typed-on-a")
    # The room's page takes the entry's place.
    first.press(BUTTON, CREATE)
    first.wait_for(BUTTON, INVITE, timeout=60)
    first.wait_until(lambda: first.find("text", NAME_FIELD) is None, "the entry giving way to the room")
    case.assertIn(ROOM, first.texts())
    case.assertIsNotNone(first.find(BUTTON, MEMBERS), "the owner's members button")
    case.assertIsNotNone(first.find("text", COMPOSER), "the owner writes at once")
    case.assertDrawn(first, "room-created-on-a")


def _read_link(case, first):
    """The invitation page's code, cut out of the screenshot and read."""
    first.press(BUTTON, INVITE)
    first.wait_for("image", CODE, timeout=60)
    case.assertIsNotNone(first.find(BUTTON, "Copy link"), "the owner may copy the link")
    box = _resting(first, "image", CODE)
    shot = first.screenshot("room-invite-on-a")
    case.assertGreaterEqual(first.window_colours(shot), 2, f"{shot} shows a blank window")
    margin = 16
    picture = os.path.join(os.path.dirname(shot), PICTURE)
    subprocess.run(["convert", shot, "-crop", f"{box.width + 2 * margin}x{box.height + 2 * margin}"
                    f"+{box.x - margin}+{box.y - margin}", "+repage", picture], check=True)
    decoded = subprocess.run(["zbarimg", "--quiet", "--raw", picture], capture_output=True, text=True)
    case.assertEqual(decoded.returncode, 0, f"{picture} holds a readable code")
    link = decoded.stdout.strip()
    case.assertTrue(link.startswith("ulvoxen:room/"), f"the code holds a room link: {link[:40]}")
    first.press(BUTTON, "Back")
    first.wait_for(BUTTON, INVITE)
    return link, picture


def _join_room(case, second, link):
    second.press(BUTTON, "New")
    second.wait_for(BUTTON, JOIN_ROOM, timeout=60)
    second.press(BUTTON, JOIN_ROOM)
    second.wait_for("text", LINK_FIELD)
    review = second.wait_for(BUTTON, REVIEW)
    case.assertFalse(review.enabled(), "no preview without a link")
    second.type_into("text", LINK_FIELD, link)
    second.wait_until(lambda: second.find(BUTTON, REVIEW) is not None and second.find(BUTTON, REVIEW).enabled(),
                      "the preview button waking")
    case.assertDrawn(second, "room-link-typed-on-b")
    second.press(BUTTON, REVIEW)
    # The invitation read: its room's name shows and the button joins.
    second.wait_for(BUTTON, JOIN, timeout=60)
    case.assertIn(ROOM, second.texts())
    case.assertDrawn(second, "room-previewed-on-b")
    second.press(BUTTON, JOIN)
    second.wait_until(lambda: second.find("text", LINK_FIELD) is None, "the entry giving way to the room",
                      timeout=60)
    second.wait_until(lambda: ROOM in second.texts(), "the room's page on B", timeout=60)
    # Until A accepts, B waits; a fast owner may have accepted already.
    if WAITING in second.texts():
        case.assertDrawn(second, "room-waiting-on-b")
    second.wait_for("text", COMPOSER, timeout=MEETING)
    case.assertNotIn(WAITING, second.texts())
    case.assertIsNone(second.find(BUTTON, INVITE), "a member has no owner's buttons")
    case.assertDrawn(second, "room-accepted-on-b")


def _asked(window):
    """The removal question, titled with the member's name: a screen reader
    reads its text after the name."""
    return any(REMOVAL_WARNING in text for text in window.texts())


def _write(window, text):
    window.type_into("text", COMPOSER, text)
    window.press(BUTTON, SEND)
    window.wait_until(lambda: window.text_in_view(text), f"the text in view on {window.name}", timeout=60)


def _room_row(case, window, label):
    """Back on Chats, the room is a row of the list that opens the room."""
    window.press(BUTTON, "Back")
    window.wait_for("label", "Chats", timeout=60)
    window.wait_for(BUTTON, ROOM, timeout=60)
    case.assertDrawn(window, label)
    window.press(BUTTON, ROOM)
    window.wait_for("text", COMPOSER, timeout=60)


def _read_code_from_a_picture(case, second, picture):
    """The join screen's gallery button reads the link from a picture of the
    code: the picked file's code previews the room at once. The gallery
    opens in the pictures folder, where the picture is put."""
    pictures = os.path.join(second.profile, "home", "Pictures")
    os.makedirs(pictures, exist_ok=True)
    with open(picture, "rb") as source, open(os.path.join(pictures, PICTURE), "wb") as target:
        target.write(source.read())
    second.press(BUTTON, "Back")
    second.wait_for("label", "Chats", timeout=60)
    second.press(BUTTON, "New")
    second.wait_for(BUTTON, JOIN_ROOM, timeout=60)
    second.press(BUTTON, JOIN_ROOM)
    second.wait_for(BUTTON, "Gallery")
    second.press(BUTTON, "Gallery")
    second.wait_for("label", PICTURE)
    case.assertDrawn(second, "room-picture-dialog-on-b")
    second.click_settled(lambda: second.find("label", PICTURE), f"{PICTURE} in the file dialog")
    second.press(BUTTON, "Open")
    second.wait_until(lambda: second.find(BUTTON, "Open") is None, "the file dialog closing")
    second.wait_for(BUTTON, JOIN, timeout=60)
    case.assertIn(ROOM, second.texts())
    case.assertDrawn(second, "room-code-read-on-b")
    second.press(BUTTON, "Back")
    second.wait_for("label", "Chats", timeout=60)


def walk_room_create_join_write_and_remove(case):
    first, second = case.two_homes_joined_by_address()
    started = time.monotonic()
    first.press(BUTTON, ACCEPT, timeout=MEETING)
    for window, other in ((first, B_NAME), (second, A_NAME)):
        window.wait_until(lambda w=window, o=other: _card_of(w, o) is not None, f"{other} listed on {window.name}",
                          timeout=MEETING)

    _create_room(case, first)
    link, picture = _read_link(case, first)
    _join_room(case, second, link)

    _write(second, FROM_B)
    case.assertDrawn(second, "room-text-sent-on-b")
    first.wait_until(lambda: first.text_in_view(FROM_B), "B's text in view on A", timeout=MEETING)
    case.assertIn(B_NAME, first.texts(), "the line is signed with B's name")
    case.assertDrawn(first, "room-text-received-on-a")
    _write(first, FROM_A)
    second.wait_until(lambda: second.text_in_view(FROM_A), "A's text in view on B", timeout=MEETING)
    case.assertDrawn(second, "room-text-received-on-b")

    _room_row(case, first, "room-row-on-a")
    _room_row(case, second, "room-row-on-b")

    # A removes B from the members page, after the confirmation.
    first.press(BUTTON, MEMBERS)
    first.wait_until(lambda: B_NAME in first.texts(), "B among the members", timeout=60)
    case.assertDrawn(first, "room-members-on-a")
    page_button = first.find(BUTTON, REMOVE)
    page_box = first._extents(page_button)
    first.press(BUTTON, REMOVE)
    first.wait_until(lambda: _asked(first), "the removal question")
    case.assertDrawn(first, "room-removal-question-on-a")

    def dialog_button():
        # The dialog's own button, not the page's under it.
        return next((c for c in first.shown() if c.role == BUTTON and c.name == REMOVE
                     and (first._extents(c).x, first._extents(c).y) != (page_box.x, page_box.y)), None)

    first.click_settled(dialog_button, "the dialog's removal button")
    first.wait_until(lambda: not _asked(first), "the question closing")
    first.wait_until(lambda: B_NAME not in first.texts(), "B leaving the members", timeout=60)
    case.assertDrawn(first, "room-member-removed-on-a")

    _read_code_from_a_picture(case, second, picture)

    print(f"room walk: {time.monotonic() - started:.0f} s after pairing", flush=True)
    case.assertEqual(second.close(), 0)
    case.assertEqual(first.close(), 0)
