"""Finding and beacon entries between two instances joined by address, on
Linux, where native finding is off: neither the settings tab nor the
emergency tab offers "Who can find me", "Beacon mode" or "I am lost", the
contact's conversation menu offers no search, and the root never shows the
beacon home ("This phone is in beacon mode."). `shot(window, label)` at
each step."""

from private_internet_walk import open_conversation

BUTTON = "push button"
OTHER = {"a": "Ben Okafor", "b": "Ana Lee"}
# An entry every conversation menu holds: the menu is open once it shows.
CLEAR = "Clear Message History"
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
        # The contact's conversation menu: no search without a finding runtime.
        open_conversation(window, OTHER[side])
        window.press(BUTTON, "Show menu")
        window.wait_until(lambda w=window: w.find("menu item", CLEAR) is not None, "the conversation menu")
        assert_no_finding(test, window, "the conversation menu")
        shot(window, f"finding-{side}-conversation-menu")
        window.key("Escape")
        window.press(BUTTON, "Back", opens="Chats")
