"""Finding and beacon entries between two instances joined by address, on
Linux, where native finding is off: neither the settings tab nor the
emergency tab offers "Who can find me", "Beacon mode" or "I am lost", the
contact's conversation menu offers no search, and the root never shows the
beacon home ("This phone is in beacon mode."). `shot(window, label)` at
each step."""

BUTTON = "push button"
FINDING_ENTRIES = ("Who can find me", "Beacon mode", "I am lost", "Find someone you trust", "Search active users")
BEACON_HOME = ("This phone is in beacon mode.", "Leave beacon mode")


def shown_names(window):
    return {c.name for c in window.shown()} | set(window.texts())


def assert_no_finding(test, window, where):
    names = shown_names(window)
    for entry in FINDING_ENTRIES + BEACON_HOME:
        test.assertNotIn(entry, names, f"{entry!r} shown in {where}")


def walk_finding(test, first, second, shot):
    for window, side in ((first, "a"), (second, "b")):
        assert_no_finding(test, window, "the home")
        window.press(BUTTON, "Settings", opens="Settings")
        # The finding and beacon entries would stand among the contacts and
        # safety entries, opened here.
        window.reveal(BUTTON, "Contacts and safety")
        window.press(BUTTON, "Contacts and safety")
        shot(window, f"finding-{side}-contacts-and-safety")
        # Every settings entry, above and below the fold too.
        for down in (False, True):
            for _ in range(8):
                assert_no_finding(test, window, "the settings tab")
                if not window.wheel(down):
                    break
        shot(window, f"finding-{side}-settings")
        window.press(BUTTON, "Emergency", opens="Emergency")
        assert_no_finding(test, window, "the emergency tab")
        shot(window, f"finding-{side}-emergency")
        window.press(BUTTON, "Chats", opens="Chats")
        assert_no_finding(test, window, "the chats")
        shot(window, f"finding-{side}-chats")
