"""The emergency tools in the real window, as a screen reader user finds
them: the relay mode screen switched on and off (on a computer the state
card then reads what the power supply allows). Shared by the settings walk
and the emergency tab's walk, which both open these tools."""

from first_run_walk import BUTTON

RELAY_ENTRY = "Relay mode, Help messages travel around you. Keep this device plugged in; the screen can stay off."
RELAY_START = "Enable relay mode"
RELAY_STOP = "Stop relay mode"
RELAY_DESKTOP_HINT = "Keep Ulvoxen open and the computer plugged in."


def walk_relay_mode(window, shot, prefix="relay"):
    """From the relay mode screen just opened back to where it was opened."""
    window.wait_for(BUTTON, RELAY_START)
    window.wait_until(lambda: any(RELAY_DESKTOP_HINT in text for text in window.texts()), "the desktop hint")
    shot(prefix + "-off")
    window.press(BUTTON, RELAY_START)
    window.wait_for(BUTTON, RELAY_STOP)
    shot(prefix + "-on")
    window.press(BUTTON, RELAY_STOP)
    window.wait_for(BUTTON, RELAY_START)
    shot(prefix + "-off-again")
    window.key("Escape")
    window.wait_until(lambda: window.find(BUTTON, RELAY_START) is None, "leaving relay mode")


TAB = "Emergency"
SOS = "SOS"
SOS_NOTE = "This SOS does not call emergency services."
SAFETY = "I’m safe"
EXPRESS = "Quick messages"
PROTECTION = "Protection, Let my contacts know if I don't arrive"
SELF_TEST = "Check that Ulvoxen works"
OUTDOOR = "Outdoor use"
OUTDOOR_DETAILS = "Carry the safety equipment appropriate for your trip."


def dialog_shown(window):
    return next((shown for shown in window.shown() if shown.role == "dialog"), None)


def open_placeholder(window, shot, entry, page):
    """An entry whose screen is not built yet opens its named placeholder."""
    window.reveal(BUTTON, entry)
    window.press(BUTTON, entry)
    window.wait_for("label", page)
    shot("emergency-" + page)
    window.key("Escape")
    window.wait_until(lambda: window.find("label", page) is None, f"leaving {page}")


NO_RECIPIENTS = "First agree to a conversation or join a private group with another member."
SELF_TEST_TITLE = "Connection test"
SELF_TEST_START = "Test connection"
SELF_TEST_PASSED = "It works"
SELF_TEST_PRIVATE = "No messages, contacts or location are shared."


def open_self_test(window, shot, label):
    """The self-test screen from the tab, its local checks taken."""
    window.reveal(BUTTON, SELF_TEST)
    window.press(BUTTON, SELF_TEST)
    window.wait_for(BUTTON, SELF_TEST_START, timeout=30)
    window.wait_until(lambda: any(SELF_TEST_PRIVATE in text for text in window.texts()), "the self-test hint")
    shot(label)


def leave_self_test(window):
    window.key("Escape")
    window.wait_until(lambda: window.find(BUTTON, SELF_TEST_START) is None and
                      window.find(BUTTON, "Retry") is None, "leaving the self-test")
    window.wait_for(BUTTON, SOS)


def walk_emergency_tab(window, shot):
    """Each entry of the emergency tab by its accessible name: the SOS
    dialog (closed unsent), the guide, the "I'm safe" flow's first dialog,
    quick messages without anybody to write to, relay mode on and off, the
    protection placeholder, the self-test's local checks, and the outdoor
    section unfolded."""
    from guide_walk import GUIDE_TITLE, walk_guide  # noqa: E402

    window.press(BUTTON, TAB, opens=TAB)
    window.wait_for(BUTTON, SOS)
    window.wait_until(lambda: any(SOS_NOTE in text for text in window.texts()), "the SOS note")
    shot("emergency-tab")
    window.press(BUTTON, SOS)
    window.wait_until(lambda: dialog_shown(window) is not None, "the SOS dialog opening")
    shot("emergency-sos-dialog")
    window.key("Escape")
    window.wait_until(lambda: dialog_shown(window) is None, "Escape closing the SOS dialog")

    window.press(BUTTON, GUIDE_TITLE)
    walk_guide(window, shot, "emergency-guide")
    window.wait_for(BUTTON, SOS)

    # Without a group the flow says so in its first dialog.
    window.press(BUTTON, SAFETY)
    window.wait_until(lambda: dialog_shown(window) is not None, "the safety status dialog")
    assert any("Join or create a private group first." in text for text in window.texts()), "the no-group dialog"
    shot("emergency-safety")
    window.press(BUTTON, "Cancel")
    window.wait_until(lambda: dialog_shown(window) is None, "closing the safety status dialog")

    # Nobody to write to yet: the recipient dialog says how to get somebody.
    window.press(BUTTON, EXPRESS)
    window.wait_until(lambda: any(NO_RECIPIENTS in text for text in window.texts()), "the empty recipient dialog")
    shot("emergency-express-empty")
    window.press(BUTTON, "Cancel")
    window.wait_until(lambda: dialog_shown(window) is None, "closing the recipient dialog")
    # Protection opens the arrival check-ins page; without a trip its
    # introduction offers to start one.
    window.reveal(BUTTON, PROTECTION)
    window.press(BUTTON, PROTECTION)
    window.wait_for(BUTTON, "Start a trip")
    shot("emergency-protection")
    window.key("Escape")
    window.wait_until(lambda: window.find(BUTTON, "Start a trip") is None, "leaving the check-ins page")

    window.reveal(BUTTON, "Relay mode")
    window.press(BUTTON, "Relay mode")
    walk_relay_mode(window, shot, "emergency-relay")
    window.wait_for(BUTTON, SOS)

    open_self_test(window, shot, "emergency-self-test")
    leave_self_test(window)

    window.reveal(BUTTON, OUTDOOR)
    window.press(BUTTON, OUTDOOR)
    window.wait_until(lambda: any(OUTDOOR_DETAILS in text for text in window.texts()), "the outdoor details")
    shot("emergency-outdoor")


def walk_emergency_pair(test, first, second, shot):
    """Two contacts: A sends B a quick message from the emergency tab and
    B's conversation with A shows it; then both open the self-test, press
    Test connection and each sees the test pass over the local network.
    `shot(window, label)` at each step."""
    for window in (first, second):
        window.press(BUTTON, TAB, opens=TAB)
        window.wait_for(BUTTON, SOS)
    shot(first, "emergency-pair-a-tab")

    first.reveal(BUTTON, EXPRESS)
    first.press(BUTTON, EXPRESS)
    first.wait_for(BUTTON, "Ben Okafor")
    shot(first, "emergency-pair-a-recipients")
    first.press(BUTTON, "Ben Okafor")
    phrase = "I need water"
    first.wait_for(BUTTON, phrase)
    shot(first, "emergency-pair-a-picker")
    # No screen reader drives the window (the driver is none): the picker
    # sends the phrase by itself once its few seconds of undo ran out.
    first.press(BUTTON, phrase)
    first.wait_until(lambda: first.find(BUTTON, "Send") is None and first.find(BUTTON, phrase) is None,
                     "the picker sending by itself", timeout=30)
    first.wait_until(lambda: "Pending" in first.texts(), "the pending note on A", timeout=30)
    shot(first, "emergency-pair-a-pending")

    second.press(BUTTON, "Chats", opens="Chats")
    second.click_settled(lambda: next((c for c in second.shown() if c.name.startswith("Ana Lee, ")), None),
                         "A's card on B", opens="Ana Lee")
    second.wait_until(lambda: second.text_in_view(phrase), "the quick message in view on B", timeout=90)
    shot(second, "emergency-pair-b-received")
    second.key("Escape")
    second.wait_for("label", "Chats")
    second.press(BUTTON, TAB, opens=TAB)
    second.wait_for(BUTTON, SOS)

    for window, label in ((first, "a"), (second, "b")):
        open_self_test(window, lambda name, w=window: shot(w, name), f"emergency-pair-{label}-self-test")
    for window in (first, second):
        window.press(BUTTON, SELF_TEST_START)
    for window, label in ((first, "a"), (second, "b")):
        window.wait_until(lambda w=window: SELF_TEST_PASSED in w.texts(), f"the self-test passing on {label}",
                          timeout=120)
        test.assertTrue(any(text.startswith("Local Wi-Fi: It works · Response in ") for text in window.texts()),
                        f"the local Wi-Fi line on {label}")
        shot(window, f"emergency-pair-{label}-self-test-passed")
    for window in (first, second):
        leave_self_test(window)

    # An SOS from the tab: once sent, its card stands at the top of the tab.
    first.press(BUTTON, SOS)
    first.wait_until(lambda: dialog_shown(first) is not None, "the SOS dialog opening on A")
    first.wait_until(lambda: dialog_shown(first) is None, "the countdown sending A's SOS", timeout=60)
    first.wait_until(lambda: any(text.startswith("SOS sent at ") for text in first.texts()), "the SOS card on the tab",
                     timeout=30)
    test.assertIsNotNone(first.find(BUTTON, SOS))
    shot(first, "emergency-pair-a-sos-card")


SAFE_MESSAGE = "I’m safe."
SAFE_STORED = "Status saved for one group."


def walk_safe_to_the_kept_group(case):
    """A and B form a group, A keeps it as its safety group, then A's
    emergency tab sends "I'm safe" at once to it and B's group conversation
    shows it."""
    from group_walk import GROUP, _open_group, form_group  # noqa: E402
    from sos_walk import choose_safety_group  # noqa: E402

    first, second = case.two_homes_joined_by_address()
    form_group(case, first, second)
    choose_safety_group(case, first, GROUP)

    first.press(BUTTON, TAB, opens=TAB)
    first.wait_for(BUTTON, SOS)
    first.press(BUTTON, SAFETY)
    first.wait_until(lambda: any(SAFE_STORED in text for text in first.texts()), "the status stored on A",
                     timeout=60)
    case.assertDrawn(first, "emergency-safe-sent")

    _open_group(second)
    second.wait_until(lambda: second.text_in_view(SAFE_MESSAGE), "A's status in B's group conversation", timeout=90)
    case.assertDrawn(second, "emergency-safe-received")
    case.assertEqual(second.close(), 0)
    case.assertEqual(first.close(), 0)
