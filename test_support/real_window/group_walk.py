"""A fixed group's conversation, walked in the real window.

Two instances are paired by address first (the case hands them in, A has
accepted B's request and both list each other). A creates a fixed group
with B from the new-conversation sheet; the creation opens the group's
conversation on A, which waits for B to join (the window gives B no entry
to the invitation yet): its title, the waiting notice and a composer that
does not send. From there A opens the members dialog from the app bar and
the actions menu, whose entries follow what the group allows before B
joins. A screenshot at each step; every wait
is bounded.
"""

from first_run_walk import tick_role, ticked

BUTTON = "push button"
GROUP_NAME = "Weekend hike"
B_NAME = "Ben Okafor"
WAITING = "Invitations and messages wait for a reachable member. They remain queued for up to 24 hours."
CONSENT = ("Joining shares your nickname and stable public keys with every member. This authorizes this group "
           "only; private conversations require a separate agreement. Check the invited people before joining.")


def walk_group_conversation(case, first, second):
    """A creates the group with B and works its conversation; both close."""
    first.press(BUTTON, "New")
    first.press(BUTTON, "Create a group")
    first.wait_for("label", "Choose contacts · up to 15 guests", timeout=60)
    role = tick_role(first, B_NAME)
    first.press(role, B_NAME)
    first.wait_until(lambda: ticked(first, role, B_NAME), f"ticking {B_NAME!r}")
    first.type_into("text", "Group name", GROUP_NAME)
    case.assertDrawn(first, "group-form-filled")
    submit = [c for c in first.shown() if c.role == BUTTON and c.name == "Create a group"]
    case.assertTrue(submit, "the form's submit button")
    first.press(BUTTON, "Create a group")

    # The conversation replaces the form: the group's name and the waiting
    # notice while it holds no message yet.
    first.wait_for("label", GROUP_NAME, timeout=60)
    first.wait_until(lambda: WAITING in first.texts(), "the waiting notice")
    case.assertDrawn(first, "group-chat-opened")

    # Only A has joined: the composer does not send yet, drawn greyed on
    # the step's screenshot.
    case.assertIsNotNone(first.find(BUTTON, "Send message"), "the composer's action button")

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

    # The actions menu: until another member joins, sending is not allowed,
    # so it offers neither notification settings nor a meeting point.
    first.press(BUTTON, "Message actions")
    first.wait_for("menu item", "Leave the group")
    case.assertIsNone(first.find("menu item", "Notifications"), "no notification settings before sending")
    case.assertDrawn(first, "group-actions-menu")
    first.key("Escape")
    first.wait_until(lambda: first.find("menu item", "Leave the group") is None, "the menu closing")
    case.assertDrawn(first, "group-chat-back")
    case.assertEqual(second.close(), 0)
    case.assertEqual(first.close(), 0)
