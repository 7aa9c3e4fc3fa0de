"""An SOS between two instances joined by address: A presses the home's
SOS button, the dialog counts down and sends to the people nearby; A's home
shows the SOS's card; B's banner "SOS from Ana Lee" shows above its pages,
stays over another tab and its View SOS opens the public area on the SOS;
A ends the SOS from its card and B's banner goes. `shot(window, label)` at
each step. `walk_choose_my_groups` forms a fixed group of A and B, and A
chooses it under the groups list's "Choose my groups", which keeps it."""

BUTTON = "push button"
CHECK_BOX = "check box"
MEETING_POINT = "The north gate at six"
SEND_SOS = "Send SOS"
ISOLATES = "\u2066\u2067\u2068\u2069"


def plain(text):
    return "".join(ch for ch in text if ch not in ISOLATES)


def banner_on(window, sender):
    wanted = "SOS from " + sender
    return next((c for c in window.shown() if plain(c.name) == wanted), None)


def sos_dialog(window):
    return next((c for c in window.shown() if c.role == "dialog"), None)


def walk_sos(test, first, second, shot):
    first.press(BUTTON, "Chats", opens="Chats")
    first.press(BUTTON, SEND_SOS)
    first.wait_until(lambda: sos_dialog(first) is not None, "the SOS dialog opening on A")
    shot(first, "sos-a-dialog-counting")
    # Nothing pressed: the countdown sends when it reaches zero.
    first.wait_until(lambda: sos_dialog(first) is None, "the countdown sending A's SOS", timeout=60)
    shot(first, "sos-a-sent")
    # A's home shows the card of the SOS it sent, with its end button.
    first.wait_until(lambda: any(t.startswith("SOS sent at ") for t in first.texts()), "A's SOS card", timeout=30)
    test.assertIsNotNone(first.find(BUTTON, "I no longer need help"))
    shot(first, "sos-a-card")

    second.wait_until(lambda: banner_on(second, "Ana Lee") is not None, "A's SOS announced on B", timeout=120)
    shot(second, "sos-b-banner")
    test.assertIsNotNone(second.find(BUTTON, "View SOS"))
    test.assertIsNotNone(second.find(BUTTON, "Close"))
    # The banner stays above every page: another tab keeps it.
    second.press(BUTTON, "Settings", opens="Settings")
    test.assertIsNotNone(banner_on(second, "Ana Lee"), "the banner over the settings tab")
    shot(second, "sos-b-banner-over-settings")

    # View SOS opens the public area on A's SOS; the banner stays until closed.
    second.press(BUTTON, "View SOS")
    second.wait_until(lambda: any(plain(t).startswith("I need help.") for t in second.texts()) or
                      any("I need help." in plain(t) for t in second.texts()), "A's SOS shown on B", timeout=60)
    shot(second, "sos-b-viewed")
    test.assertIsNotNone(banner_on(second, "Ana Lee"), "the banner stays while the SOS is viewed")

    # A ends its SOS from the card: B's banner goes by itself.
    first.press(BUTTON, "I no longer need help")
    first.wait_for(BUTTON, "Confirm")
    shot(first, "sos-a-end-confirmation")
    first.press(BUTTON, "Confirm")
    first.wait_until(lambda: "Situation resolved" in first.texts(), "the end on A's card", timeout=30)
    shot(first, "sos-a-ended")
    second.wait_until(lambda: banner_on(second, "Ana Lee") is None, "B's banner going once A ended the SOS",
                      timeout=120)
    shot(second, "sos-b-banner-gone")


def walk_private_sos(test, first, second, shot):
    """A second SOS, to B alone through Change: the countdown stops, A sends
    it, A's card counts B's receipt, and B's View SOS opens the conversation
    with A."""
    first.press(BUTTON, SEND_SOS)
    first.wait_until(lambda: sos_dialog(first) is not None, "the second SOS dialog opening on A")
    first.press(BUTTON, "Change")
    first.wait_for(CHECK_BOX, "People nearby (public)")
    first.press(CHECK_BOX, "Ben Okafor")
    first.press(CHECK_BOX, "People nearby (public)")
    shot(first, "sos-a-picker-b-only")
    first.press(BUTTON, "Continue")
    first.wait_until(lambda: any(plain(t) == "Recipients: Ben Okafor" for t in first.texts()), "B alone as recipient")
    shot(first, "sos-a-dialog-b-only")
    # Change ended the countdown: the dialog's own Send SOS sends, the last
    # of that name in the tree (the home's button stands under the dialog).
    first.click_settled(lambda: ([c for c in first.shown() if c.role == BUTTON and c.name == SEND_SOS] or [None])[-1],
                        "the dialog's Send SOS")
    first.wait_until(lambda: sos_dialog(first) is None, "A's private SOS sent", timeout=60)
    first.wait_until(lambda: "Received by 1 of 1 contact" in first.texts(), "B's receipt on A's card", timeout=90)
    shot(first, "sos-a-card-received")

    second.wait_until(lambda: banner_on(second, "Ana Lee") is not None, "A's private SOS announced on B", timeout=120)
    shot(second, "sos-b-private-banner")
    second.press(BUTTON, "View SOS", opens="Ana Lee")
    shot(second, "sos-b-private-conversation")


def last_named(window, role, name):
    """The last shown control of `role` named `name`: a dialog's own button
    comes after the page's of the same name in the tree."""
    found = [c for c in window.shown() if c.role == role and c.name == name]
    return found[-1] if found else None


def walk_meeting_point(test, first, second, shot):
    """A sends B a typed meeting point from the conversation's attachment
    menu; B's conversation shows it."""
    first.click_settled(lambda: next((c for c in first.shown() if c.name.startswith("Ben Okafor, ")), None),
                        "B's row on A", opens="Ben Okafor")
    first.press(BUTTON, "Attach a file")
    first.press("menu item", "Meeting point")
    first.wait_until(lambda: sos_dialog(first) is not None, "the meeting-point dialog opening on A")
    first.type_into("text", "Meeting point", MEETING_POINT)
    first.press(BUTTON, "Enter coordinates")
    first.type_into("text", "Latitude", "45.5")
    first.type_into("text", "Longitude", "-73.25")
    first.wait_until(lambda: "45.5000000, -73.2500000" in first.texts(), "the typed position on A")
    shot(first, "meeting-a-dialog")
    first.click_settled(lambda: last_named(first, BUTTON, "Send message"), "the dialog's Send message")
    first.wait_until(lambda: sos_dialog(first) is None, "the meeting point sent")
    second.wait_until(lambda: any(MEETING_POINT in plain(t) for t in second.texts()), "the meeting point on B",
                      timeout=90)
    shot(second, "meeting-b-received")


CHOOSE_HINT = "Choose the private groups to notify. No position is shared and nothing is posted publicly."
CHOOSE_GROUPS = "Choose my groups"


def open_safety_groups(window):
    """The groups list's "Choose my groups", from the new-conversation sheet."""
    window.press(BUTTON, "Chats", opens="Chats")
    window.press(BUTTON, "New")
    window.press(BUTTON, "Private groups")
    window.press(BUTTON, CHOOSE_GROUPS)
    window.wait_until(lambda: CHOOSE_HINT in window.texts(), "the group choice")


def walk_choose_my_groups(case):
    from group_walk import GROUP, form_group  # noqa: E402

    first, second = case.two_homes_joined_by_address()
    form_group(case, first, second)
    choose_safety_group(case, first, GROUP)

    walk_group_sos(case, first, second, GROUP)
    case.assertEqual(second.close(), 0)
    case.assertEqual(first.close(), 0)


def choose_safety_group(case, first, GROUP):
    """A chooses the group under "Choose my groups", which keeps it; back on
    the Chats list."""
    open_safety_groups(first)
    row = first.wait_for(CHECK_BOX, GROUP)
    case.assertFalse(row.checked(), "no group is chosen yet")
    case.assertFalse(first.find(BUTTON, "Save Changes").enabled(), "nothing to save without a group")
    case.assertDrawn(first, "safety-groups-choice")
    first.press(CHECK_BOX, GROUP)
    first.wait_until(lambda: first.find(CHECK_BOX, GROUP).checked(), "the group ticked")
    case.assertDrawn(first, "safety-groups-ticked")
    first.press(BUTTON, "Save Changes")
    first.wait_until(lambda: CHOOSE_HINT not in first.texts(), "the choice closing")

    # Opened again, the choice holds the group.
    first.press(BUTTON, CHOOSE_GROUPS)
    first.wait_until(lambda: CHOOSE_HINT in first.texts(), "the group choice again")
    first.wait_until(lambda: first.find(CHECK_BOX, GROUP).checked(), "the group still chosen")
    case.assertDrawn(first, "safety-groups-kept")
    first.press(BUTTON, "Cancel")
    first.wait_until(lambda: CHOOSE_HINT not in first.texts(), "the choice closing again")
    first.key("Escape", opens="Chats")


def set_ticked(window, name, wanted):
    box = window.wait_for(CHECK_BOX, name)
    if box.checked() != wanted:
        window.press(CHECK_BOX, name)
        window.wait_until(lambda: window.find(CHECK_BOX, name).checked() == wanted, f"{name} ticked {wanted}")


def walk_group_sos(case, first, second, group):
    """An SOS to the group alone through Change: B's banner announces it from
    the group's messages, and View SOS opens the group's conversation."""
    first.press(BUTTON, SEND_SOS)
    first.wait_until(lambda: sos_dialog(first) is not None, "the SOS dialog opening on A")
    first.press(BUTTON, "Change")
    first.wait_for(CHECK_BOX, "People nearby (public)")
    set_ticked(first, group, True)
    set_ticked(first, "Ben Okafor", False)
    set_ticked(first, "People nearby (public)", False)
    case.assertDrawn(first, "sos-group-picker")
    first.press(BUTTON, "Continue")
    first.wait_until(lambda: any(plain(t) == "Recipients: " + group for t in first.texts()), "the group alone as recipient")
    case.assertDrawn(first, "sos-group-dialog")
    first.click_settled(lambda: last_named(first, BUTTON, SEND_SOS), "the dialog's Send SOS")
    first.wait_until(lambda: sos_dialog(first) is None, "A's group SOS sent", timeout=60)

    second.wait_until(lambda: banner_on(second, "Ana Lee") is not None, "A's group SOS announced on B", timeout=120)
    case.assertDrawn(second, "sos-group-banner")
    second.press(BUTTON, "View SOS", opens=group)
    case.assertDrawn(second, "sos-group-conversation")
