"""Two paired instances create and join a fixed group, walked in the real window.

A and B are joined by A's loopback address (the case's
`two_homes_joined_by_address`) and A accepts B's chat request. A opens the
new-conversation sheet, creates the group "Family" with B in its form and
comes back to Chats, whose list shows the group; B's Chats list shows the
invitation card, B joins from it, and both lists then show the group as a
row of two members. A screenshot at each step; every wait is bounded.

The test case hands in itself (`two_homes_joined_by_address`,
`assertDrawn`).
"""

import time

from first_run_walk import tick_role

BUTTON = "push button"
A_NAME = "Ana Lee"
B_NAME = "Ben Okafor"
GROUP = "Family"
ACCEPT = "Accept"
CREATE = "Create a group"
JOIN = "Join the group"
MEMBERS = GROUP + ", 2 members"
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


def walk_group_create_and_join(case):
    started = time.monotonic()
    first, second = case.two_homes_joined_by_address()

    # A accepts B's chat request: each lists the other as a contact.
    first.press(BUTTON, ACCEPT, timeout=MEETING)
    for window, other in ((first, B_NAME), (second, A_NAME)):
        window.wait_until(lambda w=window, o=other: _card_of(w, o) is not None, f"{other} listed on {window.name}",
                          timeout=MEETING)
    case.assertDrawn(first, "group-contacts-paired")

    # A creates the group with B from the new-conversation sheet.
    first.press(BUTTON, "New")
    first.press(BUTTON, CREATE)
    first.wait_for("text", "Group name")
    first.type_into("text", "Group name", GROUP)
    # Without a contact the form's button rests, and a screen reader hears so.
    submit = first.wait_for(BUTTON, CREATE)
    case.assertFalse(submit.enabled(), "the form's button rests until a contact is chosen")
    contact = tick_role(first, B_NAME)
    first.press(contact, B_NAME)
    first.wait_until(lambda: first.find(contact, B_NAME).checked(), "B ticked in the form")
    first.wait_until(lambda: first.find(BUTTON, CREATE).enabled(), "the form's button waking")
    case.assertDrawn(first, "group-form-filled")
    first.press(BUTTON, CREATE)
    # The created group replaces the form by its conversation.
    first.wait_until(lambda: first.find("text", "Group name") is None, "the form giving way to the group",
                     timeout=MEETING)
    case.assertDrawn(first, "group-created")
    first.key("Escape")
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

    print(f"group walk: {time.monotonic() - started:.0f} s", flush=True)
    case.assertEqual(second.close(), 0)
    case.assertEqual(first.close(), 0)
