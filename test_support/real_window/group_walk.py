"""Two paired instances form a fixed group and talk in it, walked in the real window.

A and B are joined by A's loopback address (the case's
`two_homes_joined_by_address`) and A accepts B's chat request. A opens the
new-conversation sheet and creates the group "Family" with B in its form
(whose button rests, for a screen reader too, until a contact is ticked);
the creation opens the group's conversation, which waits for B: its title,
the waiting notice, the members dialog with B among the people invited and
an actions menu without notification settings. Back on Chats, A's list
shows the group; B's Chats list shows the invitation card, B joins from it
and both lists show the group as a row of two members. Then A opens the
group from its row and sends a text, which B reads in the group's
conversation opened from its own row. B answers; A replies to the answer
from its bubble's actions sheet, quoting it and mentioning B picked from
the suggestions, and B sees the mention in bold. A creates a poll from the
menu, B votes in its card and A sees the vote counted. B reacts to A's
first text from that bubble's sheet, A sees the reaction and B's bubble no
longer says it is being sent. A attaches a photo picked in the file dialog
(a small JPEG made in A's documents folder, where the dialog opens); both
conversations show it as a picture above its tile once the file is whole
on each. Then A opens the notification settings the menu now offers. A
screenshot at each step; every wait is bounded.

The test case hands in itself (`two_homes_joined_by_address`,
`assertDrawn`).
"""

import os
import subprocess
import time

from first_run_walk import tick_role, ticked

BUTTON = "push button"
A_NAME = "Ana Lee"
B_NAME = "Ben Okafor"
GROUP = "Family"
ACCEPT = "Accept"
CREATE = "Create a group"
JOIN = "Join the group"
MEMBERS = GROUP + ", 2 members"
COMPOSER = "Write a message"
TEXT = "Water at the lower spring, bring bottles"
WAITING = "Invitations and messages wait for a reachable member. They remain queued for up to 24 hours."
CONSENT = ("Joining shares your nickname and stable public keys with every member. This authorizes this group "
           "only; private conversations require a separate agreement. Check the invited people before joining.")
ANSWER = "Two bottles each, got it"
MENTION_TAIL = "meet at the spring at noon"
QUESTION = "Where do we meet?"
OPTIONS = ("Hut", "Lake")
ACTIONS = "Message actions"
PHOTO = "lower-spring.jpg"
# The invitation and the answer travel over the pair's session; a loaded
# machine may take a while to carry them.
MEETING = 90


def _card_of(window, name):
    """The list's card of a contact or a group: its name, a comma and what
    follows (a preview, a status or the member count)."""
    return next((c for c in window.shown() if c.role in (BUTTON, "list item") and c.name.startswith(name + ", ")),
                None)


def _invitation_join(window):
    return window.find(BUTTON, JOIN)


def _create_group(case, first):
    first.press(BUTTON, "New")
    first.press(BUTTON, CREATE)
    first.wait_for("text", "Group name")
    first.type_into("text", "Group name", GROUP)
    # Without a contact the form's button rests, and a screen reader hears so.
    submit = first.wait_for(BUTTON, CREATE)
    case.assertFalse(submit.enabled(), "the form's button rests until a contact is chosen")
    contact = tick_role(first, B_NAME)
    first.press(contact, B_NAME)
    first.wait_until(lambda: ticked(first, contact, B_NAME), "B ticked in the form")
    first.wait_until(lambda: first.find(BUTTON, CREATE).enabled(), "the form's button waking")
    case.assertDrawn(first, "group-form-filled")
    # The group's conversation takes the form's place.
    first.press(BUTTON, CREATE, timeout=MEETING, opens=GROUP)


def _waiting_conversation(case, first):
    """The conversation replaces the form and waits for B to join."""
    first.wait_until(lambda: first.find("text", "Group name") is None, "the form giving way to the group",
                     timeout=MEETING)
    first.wait_for("label", GROUP, timeout=60)
    first.wait_until(lambda: WAITING in first.texts(), "the waiting notice")
    case.assertDrawn(first, "group-chat-opened")
    # The members dialog from the app bar: the consent text, A as the
    # roster's one member, and B among the people invited.
    first.press(BUTTON, "Members")
    first.wait_until(lambda: CONSENT in first.texts(), "the members dialog")
    texts = first.texts()
    case.assertIn("People invited", texts)
    case.assertGreater(texts.index(B_NAME), texts.index("People invited"), "B listed as invited")
    case.assertDrawn(first, "group-members-dialog")
    first.press(BUTTON, "Close")
    first.wait_until(lambda: CONSENT not in first.texts(), "the members dialog closing")
    # Until another member joins, sending is not allowed, so the menu
    # offers no notification settings.
    first.press(BUTTON, "Message actions")
    first.wait_for("menu item", "Leave the group")
    case.assertIsNone(first.find("menu item", "Notifications"), "no notification settings before sending")
    case.assertDrawn(first, "group-actions-menu")
    first.key("Escape")
    first.wait_until(lambda: first.find("menu item", "Leave the group") is None, "the menu closing")


def _open_group(window):
    window.press(BUTTON, "Chats", opens="Chats")
    window.wait_until(lambda: _card_of(window, GROUP) is not None, f"the group's row on {window.name}",
                      timeout=MEETING)
    window.click_settled(lambda: _card_of(window, GROUP), f"the group's row on {window.name}", opens=GROUP)
    window.wait_for("text", COMPOSER, timeout=60)


def _box(window, control):
    return window._extents(control)


def _actions_buttons(window):
    return [c for c in window.shown() if c.role == BUTTON and c.name == ACTIONS]


def _menu_button(window):
    """The app bar's actions menu: the topmost of the buttons named so (each
    bubble has one too)."""
    buttons = _actions_buttons(window)
    return min(buttons, key=lambda c: _box(window, c).y) if buttons else None


def _bubble_actions(window, text):
    """The actions button of the bubble showing `text`: the nearest under
    the text, in the bubble's footer."""
    shown = [c for c in window.shown() if c.name and text in c.name and c.role != BUTTON and window.in_view(c)]
    if not shown:
        return None
    top = _box(window, shown[-1]).y
    below = [c for c in _actions_buttons(window) if _box(window, c).y > top and window.in_view(c)]
    return min(below, key=lambda c: _box(window, c).y - top) if below else None


def _type_more(window, text):
    """Types at the keyboard's focus, where the last field left it."""
    window.activate()
    subprocess.run(["xdotool", "type", "--delay", "20", "--", text], check=True)


def _named(window, roles, name):
    return next((c for c in window.shown() if c.role in roles and c.name == name), None)


def _quote_mention_and_poll(case, first, second):
    # B answers A's text.
    second.type_into("text", COMPOSER, ANSWER)
    second.press(BUTTON, "Send message")
    first.wait_until(lambda: first.text_in_view(ANSWER), "B's answer in view on A", timeout=MEETING)
    # A replies to it from the bubble's sheet: the quote leads the composer.
    first.click_settled(lambda: _bubble_actions(first, ANSWER), "the actions of B's answer on A")
    first.press("list item", "Reply")
    first.wait_until(lambda: sum(ANSWER in name for name in first.texts()) >= 2, "the quoted answer in the composer")
    # "@Be" offers B; choosing B writes the mention, then the rest follows.
    first.type_into("text", COMPOSER, "@Be")
    first.click_settled(lambda: _named(first, (BUTTON, "list item"), B_NAME)
                        or next((c for c in first.shown() if c.name.startswith(B_NAME + ", ")), None),
                        "B among the suggestions")
    first.wait_until(lambda: (first.find("text", COMPOSER).text() or "").startswith("@" + B_NAME),
                     "the mention in the draft")
    case.assertDrawn(first, "group-reply-quoting-and-mentioning")
    _type_more(first, MENTION_TAIL)
    first.wait_until(lambda: (first.find("text", COMPOSER).text() or "").endswith(MENTION_TAIL), "the draft's tail")
    first.press(BUTTON, "Send message")
    second.wait_until(lambda: second.text_in_view(MENTION_TAIL), "the mention in view on B", timeout=MEETING)
    case.assertDrawn(second, "group-mention-received")

    # A creates a poll from the menu; B votes in its card.
    first.click_settled(lambda: _menu_button(first), "the actions menu on A")
    first.press("menu item", "Poll")
    first.type_into("text", "Question", QUESTION)
    for number, option in enumerate(OPTIONS, start=1):
        first.type_into("text", f"Option {number}", option)
    case.assertDrawn(first, "group-poll-form")
    first.press(BUTTON, "Send")
    first.wait_until(lambda: first.find("text", "Question") is None, "the poll form closing")
    first.wait_until(lambda: first.text_in_view(QUESTION), "the poll in view on A", timeout=60)
    vote_roles = (BUTTON, "toggle button", "check box", "radio button")
    second.wait_until(lambda: second.text_in_view(QUESTION), "the poll in view on B", timeout=MEETING)
    second.click_settled(lambda: _named(second, vote_roles, OPTIONS[0]), "the poll's first option on B")
    counted = f"{OPTIONS[0]}, 1 vote received"
    second.wait_until(lambda: counted in second.texts(), "the vote counted on B", timeout=60)
    case.assertDrawn(second, "group-poll-voted-on-b")
    first.wait_until(lambda: counted in first.texts(), "B's vote counted on A", timeout=MEETING)
    case.assertDrawn(first, "group-poll-vote-on-a")


def _make_photo(window):
    """A small JPEG (colour bars, 320 by 200) in the folder the file dialog
    opens in."""
    documents = os.path.join(window.profile, "home", "Documents")
    os.makedirs(documents, exist_ok=True)
    path = os.path.join(documents, PHOTO)
    subprocess.run(["gst-launch-1.0", "-q", "videotestsrc", "num-buffers=1", "pattern=smpte", "!",
                    "video/x-raw,width=320,height=200", "!", "jpegenc", "quality=70", "!", "filesink",
                    f"location={path}"], check=True, timeout=30)
    return path


def _to_newest(window):
    """Turns the wheel down over the list in one quick run, far enough to
    come back from the first text to the newest end."""
    window.activate()
    frame = window._extents(window.frame())
    x, y = frame.x + frame.width // 2, frame.y + frame.height // 2
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "--repeat", "16", "--delay", "15", "5"],
                   check=True, timeout=30)
    time.sleep(0.3)


def _preview(window):
    """The picture of the photo, shown once its file is whole here."""
    return next((c for c in window.shown() if c.role == "image" and c.name == PHOTO and window.in_view(c)), None)


def _photo(case, first, second):
    # Both lists back at their newest end (the reaction scrolled them up),
    # where a new post stays in view.
    for window in (first, second):
        _to_newest(window)
    # A picks the photo in the file dialog the attach button opens.
    _make_photo(first)
    first.press(BUTTON, "Attach a file")
    first.wait_for("label", PHOTO)
    case.assertDrawn(first, "group-photo-file-dialog")
    first.click_settled(lambda: first.find("label", PHOTO), f"{PHOTO} in the file dialog")
    first.press(BUTTON, "Open")
    first.wait_until(lambda: first.find(BUTTON, "Open") is None, "the file dialog closing")
    first.wait_until(lambda: _preview(first) is not None, "the photo in view on A", timeout=60)
    case.assertDrawn(first, "group-photo-posted-on-a")
    # B's copy arrives block by block; the picture shows once it is whole.
    second.wait_until(lambda: _preview(second) is not None, "the completed photo in view on B", timeout=MEETING)
    case.assertTrue(any(PHOTO in name and "Save File" in name for name in second.texts()),
                    "B's tile offers the whole file")
    case.assertDrawn(second, "group-photo-received-on-b")


def _reaction(case, first, second):
    # B reacts to A's first text from its sheet; A sees the heart.
    # A's first text may have scrolled up out of the window.
    for _ in range(10):
        if _bubble_actions(second, TEXT) is not None:
            break
        second.activate()
        second.wheel(False, notches=2)
    second.click_settled(lambda: _bubble_actions(second, TEXT), "the actions of A's text on B")
    second.press(BUTTON, "Heart")
    second.wait_until(lambda: second.find(BUTTON, "Thumbs up") is None, "the sheet closing on B")
    second.wait_until(lambda: second.find("label", "Heart") is not None, "the reaction on B", timeout=60)
    # On A the text stands above the later posts: scrolled up to, it shows
    # B's heart once that arrives.
    deadline = time.monotonic() + MEETING
    while first.find("label", "Heart") is None or not first.in_view(first.find("label", "Heart")):
        case.assertLess(time.monotonic(), deadline, "B's reaction on A")
        if not first.text_in_view(TEXT):
            first.activate()
            first.wheel(False, notches=2)
        else:
            time.sleep(0.2)
    case.assertDrawn(first, "group-reaction-on-a")
    # Once sent, B's bubble no longer says the reaction is being sent.
    second.wait_until(lambda: "Sending reaction" not in second.texts(), "B's reaction no longer pending",
                      timeout=30)
    case.assertDrawn(second, "group-reaction-sent-on-b")


def form_group(case, first, second):
    """A accepts B's chat request, creates the group with B and B joins it
    from its invitation card, until both count two members: the steps every
    walk in a fixed group of A and B starts with."""
    # A accepts B's chat request: each lists the other as a contact.
    first.press(BUTTON, ACCEPT, timeout=MEETING)
    for window, other in ((first, B_NAME), (second, A_NAME)):
        window.wait_until(lambda w=window, o=other: _card_of(w, o) is not None, f"{other} listed on {window.name}",
                          timeout=MEETING)
    case.assertDrawn(first, "group-contacts-paired")

    _create_group(case, first)
    _waiting_conversation(case, first)
    first.press(BUTTON, "Back", opens="Chats")
    first.wait_for("label", "Chats")
    first.wait_until(lambda: _card_of(first, GROUP) is not None, "the group's row on A", timeout=MEETING)
    case.assertDrawn(first, "group-listed-on-a")

    # B's Chats list shows the invitation card; B joins from it.
    second.press(BUTTON, "Chats", opens="Chats")
    second.wait_until(lambda: _invitation_join(second) is not None, "the invitation card on B", timeout=MEETING)
    case.assertIn(GROUP, second.texts())
    case.assertDrawn(second, "group-invitation-on-b")
    second.click_settled(lambda: _invitation_join(second), "the invitation's join button")
    second.wait_until(lambda: _invitation_join(second) is None and _card_of(second, GROUP) is not None,
                      "the group's row on B", timeout=MEETING)
    case.assertDrawn(second, "group-joined-on-b")
    # B's acceptance reaches A: both count the two members.
    for window in (first, second):
        window.wait_until(lambda w=window: w.find("list item", MEMBERS) or w.find(BUTTON, MEMBERS),
                          f"two members of the group on {window.name}", timeout=MEETING)
    case.assertDrawn(first, "group-two-members-on-a")


def walk_group_create_join_and_talk(case):
    started = time.monotonic()
    first, second = case.two_homes_joined_by_address()

    form_group(case, first, second)

    # A opens the group from its row and writes to it; B reads it in the
    # group's conversation.
    _open_group(first)
    first.type_into("text", COMPOSER, TEXT)
    first.press(BUTTON, "Send message")
    first.wait_until(lambda: first.text_in_view(TEXT), "the post in view on A", timeout=60)
    _open_group(second)
    second.wait_until(lambda: second.text_in_view(TEXT), "the post in view on B", timeout=MEETING)
    case.assertDrawn(second, "group-post-received")
    talked = time.monotonic()

    _quote_mention_and_poll(case, first, second)
    _reaction(case, first, second)
    photo = time.monotonic()
    _photo(case, first, second)
    print(f"group walk: photo {time.monotonic() - photo:.0f} s", flush=True)
    print(f"group walk: quote, mention, poll, photo and reaction {time.monotonic() - talked:.0f} s", flush=True)

    # With a member to send to, the menu offers the notification settings.
    first.click_settled(lambda: _menu_button(first), "the actions menu on A")
    first.press("menu item", "Notifications")
    first.wait_for(BUTTON, "Close")
    case.assertDrawn(first, "group-notifications-dialog")
    first.press(BUTTON, "Close")

    print(f"group walk: {time.monotonic() - started:.0f} s", flush=True)
    case.assertEqual(second.close(), 0)
    case.assertEqual(first.close(), 0)
