"""An arrival check-in between two instances joined by address: A opens
Protection on the emergency tab, starts a one-minute trip to B through the
creation dialog and its review; B's check-ins page shows A's trip; once the
minute is over A's banner asks "I have arrived", A confirms on its page and
B's card turns to "Arrival confirmed". `shot(window, label)` at each step."""

from first_run_walk import BUTTON

CHECK_BOX = "check box"
TEXT = "text"
TAB = "Emergency"
PROTECTION = "Protection, Let my contacts know if I don't arrive"
PROTECTION_TRIP = "Protection, My trip"
START_TRIP = "Start a trip"
BANNER_OPEN = "Let my contacts know if I don't arrive"
ARRIVED = "I have arrived"
ISOLATES = "\u2066\u2067\u2068\u2069"


def plain(text):
    return "".join(ch for ch in text if ch not in ISOLATES)


def isolated(name):
    return "\u2068" + name + "\u2069"


def dialog_shown(window):
    return next((shown for shown in window.shown() if shown.role == "dialog"), None)


def open_protection(window, entry=PROTECTION):
    window.press(BUTTON, TAB, opens=TAB)
    window.reveal(BUTTON, entry)
    window.press(BUTTON, entry)
    window.wait_until(lambda: "Protection" in window.texts() and "Learn more" in window.texts(),
                      "the check-ins page in its protection form")


def walk_arrival(test, first, second, shot):
    open_protection(first)
    window_texts = first.texts()
    test.assertIn("Choose who to notify and how long your trip will take.", window_texts)
    shot(first, "arrival-a-introduction")

    first.press(BUTTON, START_TRIP)
    first.wait_until(lambda: dialog_shown(first) is not None, "the creation dialog on A")
    first.press(CHECK_BOX, isolated("Ben Okafor"))
    first.press(CHECK_BOX, "Other")
    field = first.press(TEXT, "Duration in minutes")
    first.key("ctrl+a")
    first.type_at_focus("1")
    first.wait_until(lambda: field.text() == "1", "one minute typed")
    shot(first, "arrival-a-creation")
    first.press(BUTTON, "Start")
    first.wait_for(BUTTON, "Entrust check-in")
    test.assertTrue(any(plain(t) == "1 min" for t in first.texts()), "the review shows one minute")
    test.assertTrue(any(t.startswith("Unverified contacts can recognize you") for t in first.texts()),
                    "B was not verified in person: the consent warning")
    shot(first, "arrival-a-review")
    first.press(BUTTON, "Entrust check-in")
    first.wait_until(lambda: dialog_shown(first) is None, "the dialogs closing on A")
    first.wait_until(lambda: "Time remaining: 1 min" in first.texts(), "A's trip on its page", timeout=30)
    first.wait_until(lambda: any(plain(t).startswith("Received") for t in first.texts()),
                     "B's receipt of A's check-in", timeout=120)
    shot(first, "arrival-a-trip")

    open_protection(second)
    second.wait_until(lambda: isolated("Ana Lee") in second.texts() and "My contacts' trips" in second.texts(),
                      "A's trip on B's page", timeout=60)
    shot(second, "arrival-b-watching")

    # The minute passes: A's page and, once A's window is in front again
    # (the banner's tick runs only while the application is resumed, and a
    # window behind another is inactive), its banner ask for the confirmation.
    first.wait_until(lambda: ARRIVED in first.texts(), "A's trip due", timeout=150)
    first.activate()
    first.wait_for(BUTTON, BANNER_OPEN, timeout=90)
    test.assertGreaterEqual(sum(1 for t in first.texts() if t == ARRIVED), 3,
                            "the banner's text, the trip's status and its button")
    shot(first, "arrival-a-due")
    second.wait_until(lambda: "Waiting for confirmation · 15-minute grace period" in second.texts(),
                      "B waiting for A's confirmation", timeout=120)
    shot(second, "arrival-b-grace")

    first.press(BUTTON, ARRIVED)
    first.wait_until(lambda: "Arrival confirmed" in first.texts(), "A's trip confirmed", timeout=30)
    shot(first, "arrival-a-confirmed")
    second.wait_until(lambda: "Arrival confirmed" in second.texts(), "B's card confirmed", timeout=120)
    shot(second, "arrival-b-confirmed")
