"""Private messages over the Internet between two instances joined by
address, in the session's namespace (only loopback: no relay is ever
reached): both start it in the application and switch it on in the
settings' sheet; A allows it in the conversation's sheet over the direct
session that joins them, B's sheet shows A's request and B allows it too;
both sheets show the expiry, A's again after a restart, with the switch
still on. `shot(window, label)` at each step."""

BUTTON = "push button"
SHEET_TITLE = "Private messages over the Internet"
SWITCH = "Allow sending over the Internet"
ALLOW = "Allow for this conversation"
PROXIMITY = "Meet again to allow or extend sending over the Internet."
ONLY_WHILE_OPEN = "Messages are sent and received over the Internet only while Ulvoxen is open."
EXPIRY = "Internet delivery is available until "
WAITING = "Waiting for the other person to agree."
PEER_AGREED = "The other person chose private messages over the Internet."
UNAVAILABLE = "Private messages over the Internet are unavailable on this device."
COMPOSER = "Write a message"


def sheet_open(window):
    return window.find(BUTTON, "Learn more") is not None


def close_sheet(window, outside):
    """A tap outside the modal sheet closes it: on the label `outside`."""
    window.press("label", outside)
    window.wait_until(lambda: not sheet_open(window), "the private internet sheet closing")


def switch_role(window):
    from first_run_walk import tick_role  # noqa: E402

    return tick_role(window, SWITCH)


def open_settings_sheet(test, window):
    """The settings' sheet, without a peer."""
    window.press(BUTTON, "Settings", opens="Settings")
    # The entry stands in the contacts and safety section, folded at first.
    if window.find(BUTTON, SHEET_TITLE) is None:
        window.reveal(BUTTON, "Contacts and safety")
        window.press(BUTTON, "Contacts and safety")
    window.reveal(BUTTON, SHEET_TITLE)
    window.press(BUTTON, SHEET_TITLE)
    window.wait_for(BUTTON, "Learn more")
    test.assertNotIn(UNAVAILABLE, window.texts(), "private internet started in the application")


def back_to_chats(window):
    window.press(BUTTON, "Chats", opens="Chats")
    window.wait_for("label", "Chats")


def switch_on(test, window, shot):
    open_settings_sheet(test, window)
    role = switch_role(window)
    test.assertFalse(window.find(role, SWITCH).checked(), "it starts off")
    window.press(role, SWITCH)
    window.wait_until(lambda: window.find(role, SWITCH) is not None and window.find(role, SWITCH).checked(),
                      "the switch turning on", timeout=30)
    shot(window, "private-internet-switched-on")
    close_sheet(window, "Settings")
    back_to_chats(window)


def open_conversation(window, other):
    window.click_settled(lambda: next((c for c in window.shown() if c.name.startswith(other + ", ")), None),
                         f"{other}'s card", opens=other)
    window.wait_for("text", COMPOSER)


def open_conversation_sheet(window):
    """The conversation's menu opens the sheet for this contact."""
    window.press(BUTTON, "Show menu")
    window.wait_until(lambda: window.find("menu item", SHEET_TITLE) is not None, "the sheet's entry in the menu")
    window.click_settled(lambda: window.find("menu item", SHEET_TITLE), "the private internet entry")
    window.wait_for(BUTTON, "Learn more")


def every_control_named(window):
    return [c for c in window.shown() if c.role in (BUTTON, "check box", "text", "menu item") and not c.name]


def shows_expiry(window):
    return any(t.startswith(EXPIRY) for t in window.texts())


def open_sheet_for(window, other):
    open_conversation(window, other)
    open_conversation_sheet(window)


def leave_sheet(window, other):
    close_sheet(window, other)
    window.press(BUTTON, "Back", opens="Chats")


def walk_private_internet(test, first, second, shot):
    for window in (first, second):
        with test.subTest(switch_on=window.name):
            switch_on(test, window, shot)

    # A allows it in the conversation's sheet: their direct session is an
    # authenticated session with the contact, so the agreement travels in it.
    with test.subTest(allow=first.name):
        open_sheet_for(first, "Ben Okafor")
        first.wait_for(BUTTON, ALLOW, timeout=60)
        test.assertNotIn(PROXIMITY, first.texts(), "they are together: nothing to meet again for")
        test.assertIn(ONLY_WHILE_OPEN, first.texts())
        test.assertEqual(every_control_named(first), [])
        shot(first, "private-internet-a-may-allow")
        first.press(BUTTON, ALLOW)
        first.wait_for("label", WAITING, timeout=60)
        test.assertFalse(shows_expiry(first), "no route before B agrees")
        shot(first, "private-internet-a-waiting-for-b")
        leave_sheet(first, "Ben Okafor")

    # B's sheet shows A's request; B allows it and the route stands.
    with test.subTest(allow=second.name):
        open_sheet_for(second, "Ana Lee")
        second.wait_for("label", PEER_AGREED, timeout=60)
        test.assertIsNotNone(second.find(BUTTON, ALLOW))
        test.assertEqual(every_control_named(second), [])
        shot(second, "private-internet-b-sees-the-request")
        second.press(BUTTON, ALLOW)
        second.wait_until(lambda: shows_expiry(second), "B's sheet showing the expiry", timeout=60)
        test.assertNotIn(PEER_AGREED, second.texts())
        shot(second, "private-internet-b-expiry")
        leave_sheet(second, "Ana Lee")

    with test.subTest(expiry=first.name):
        open_sheet_for(first, "Ben Okafor")
        first.wait_until(lambda: shows_expiry(first), "A's sheet showing the expiry", timeout=60)
        test.assertNotIn(WAITING, first.texts())
        shot(first, "private-internet-a-expiry")
        leave_sheet(first, "Ben Okafor")


def switch_kept_after_restart(test, window, shot, other="Ben Okafor"):
    """The restarted instance's settings sheet shows the switch still on,
    and its conversation's sheet the expiry."""
    window.wait_for("label", "Chats", timeout=60)
    open_settings_sheet(test, window)
    role = switch_role(window)
    window.wait_until(lambda: window.find(role, SWITCH) is not None and window.find(role, SWITCH).checked(),
                      "the switch read back on", timeout=30)
    shot(window, "private-internet-switch-after-restart")
    close_sheet(window, "Settings")
    back_to_chats(window)
    window.wait_until(lambda: any(t.startswith(other + ", ") for t in window.texts()),
                      f"{other} listed as a contact", timeout=60)
    open_sheet_for(window, other)
    window.wait_until(lambda: shows_expiry(window), "the expiry after the restart", timeout=60)
    shot(window, "private-internet-expiry-after-restart")
    leave_sheet(window, other)
