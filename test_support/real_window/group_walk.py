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
conversation opened from its own row, and A opens the notification
settings the menu now offers. A screenshot at each step; every wait is
bounded.

The test case hands in itself (`two_homes_joined_by_address`,
`assertDrawn`).
"""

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
    first.press(BUTTON, CREATE)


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
    window.press(BUTTON, "Chats")
    window.wait_until(lambda: _card_of(window, GROUP) is not None, f"the group's row on {window.name}",
                      timeout=MEETING)
    window.click_settled(lambda: _card_of(window, GROUP), f"the group's row on {window.name}")
    window.wait_for("text", COMPOSER, timeout=60)


def walk_group_create_join_and_talk(case):
    started = time.monotonic()
    first, second = case.two_homes_joined_by_address()

    # A accepts B's chat request: each lists the other as a contact.
    first.press(BUTTON, ACCEPT, timeout=MEETING)
    for window, other in ((first, B_NAME), (second, A_NAME)):
        window.wait_until(lambda w=window, o=other: _card_of(w, o) is not None, f"{other} listed on {window.name}",
                          timeout=MEETING)
    case.assertDrawn(first, "group-contacts-paired")

    _create_group(case, first)
    _waiting_conversation(case, first)
    first.press(BUTTON, "Back")
    first.wait_for("label", "Chats")
    first.wait_until(lambda: _card_of(first, GROUP) is not None, "the group's row on A", timeout=MEETING)
    case.assertDrawn(first, "group-listed-on-a")

    # B's Chats list shows the invitation card; B joins from it.
    second.press(BUTTON, "Chats")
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

    # A opens the group from its row and writes to it; B reads it in the
    # group's conversation.
    _open_group(first)
    first.type_into("text", COMPOSER, TEXT)
    first.press(BUTTON, "Send message")
    first.wait_until(lambda: first.text_in_view(TEXT), "the post in view on A", timeout=60)
    _open_group(second)
    second.wait_until(lambda: second.text_in_view(TEXT), "the post in view on B", timeout=MEETING)
    case.assertDrawn(second, "group-post-received")

    # With a member to send to, the menu offers the notification settings.
    first.press(BUTTON, "Message actions")
    first.press("menu item", "Notifications")
    first.wait_for(BUTTON, "Close")
    case.assertDrawn(first, "group-notifications-dialog")
    first.press(BUTTON, "Close")

    print(f"group walk: {time.monotonic() - started:.0f} s", flush=True)
    case.assertEqual(second.close(), 0)
    case.assertEqual(first.close(), 0)
