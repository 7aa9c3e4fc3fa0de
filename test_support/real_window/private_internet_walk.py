"""Private messages over the Internet between two instances joined by
address, in the session's namespace (only loopback: no relay is ever
reached): both start it in the application and switch it on in the
settings' sheet; each conversation's sheet offers to allow it over the
direct session that joins them (no "meet again"); after a restart the
switch is still on and the sheet offers it again. `shot(window, label)` at
each step."""

BUTTON = "push button"
SHEET_TITLE = "Private messages over the Internet"
SWITCH = "Allow sending over the Internet"
ALLOW = "Allow for this conversation"
PROXIMITY = "Meet again to allow or extend sending over the Internet."
ONLY_WHILE_OPEN = "Messages are sent and received over the Internet only while Ulvoxen is open."
EXPIRY = "Internet delivery is available until "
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

    # Each conversation's sheet offers to allow it: their direct session is
    # an authenticated session with the contact, so an agreement travels in it.
    for window, other in ((first, "Ben Okafor"), (second, "Ana Lee")):
        with test.subTest(conversation_sheet=window.name):
            open_sheet_for(window, other)
            window.wait_for(BUTTON, ALLOW, timeout=60)
            test.assertNotIn(PROXIMITY, window.texts(), "they are together: nothing to meet again for")
            test.assertIn(ONLY_WHILE_OPEN, window.texts())
            test.assertFalse(shows_expiry(window), "no route yet")
            test.assertEqual(every_control_named(window), [])
            shot(window, "private-internet-may-allow")
            leave_sheet(window, other)


def switch_kept_after_restart(test, window, shot, other="Ben Okafor"):
    """The restarted instance's settings sheet shows the switch still on,
    and its conversation's sheet offers to allow it again."""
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
    window.wait_for(BUTTON, ALLOW, timeout=60)
    test.assertNotIn(PROXIMITY, window.texts(), "the direct session is back after the restart")
    shot(window, "private-internet-may-allow-after-restart")
    leave_sheet(window, other)
