"""An arrival check-in between two instances joined by address: A opens
Protection on the emergency tab, starts a one-minute trip to B through the
creation dialog and its review; B's check-ins page shows A's trip; once the
minute is over A's banner asks "I have arrived", A confirms on its page and
B's card turns to "Arrival confirmed". `walk_arrival_from_notification`
confirms from the journey reminder's button on A's desktop notification
server instead. `shot(window, label)` at each step."""

import json
import os

from first_run_walk import BUTTON

CHECK_BOX = "check box"
TEXT = "text"
TAB = "Emergency"
PROTECTION = "Protection, Let my contacts know if I don't arrive"
PROTECTION_TRIP = "Protection, My trip"
START_TRIP = "Start a trip"
BANNER_OPEN = "Let my contacts know if I don't arrive"
ARRIVED = "I have arrived"
GRACE = "Waiting for confirmation · 15-minute grace period"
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


def start_trip(test, first, second, shot):
    """A starts a one-minute trip to B, which B's page shows."""
    open_protection(first)
    window_texts = first.texts()
    test.assertIn("Choose who to notify and how long your trip will take.", window_texts)
    shot(first, "arrival-a-introduction")

    create_trip(test, first, shot)

    open_protection(second)
    second.wait_until(lambda: isolated("Ana Lee") in second.texts() and "My contacts' trips" in second.texts(),
                      "A's trip on B's page", timeout=60)
    shot(second, "arrival-b-watching")


def create_trip(test, first, shot):
    """From A's page: a one-minute trip to B, entrusted and received."""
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


def walk_arrival(test, first, second, shot):
    start_trip(test, first, second, shot)
    # The minute passes: A's page and, once A's window is in front again
    # (the banner's tick runs only while the application is resumed, and a
    # window behind another is inactive), its banner ask for the confirmation.
    first.wait_until(lambda: ARRIVED in first.texts(), "A's trip due", timeout=150)
    first.activate()
    first.wait_for(BUTTON, BANNER_OPEN, timeout=90)
    test.assertGreaterEqual(sum(1 for t in first.texts() if t == ARRIVED), 3,
                            "the banner's text, the trip's status and its button")
    shot(first, "arrival-a-due")
    second.wait_until(lambda: GRACE in second.texts(), "B waiting for A's confirmation", timeout=120)
    shot(second, "arrival-b-grace")

    first.press(BUTTON, ARRIVED)
    first.wait_until(lambda: "Arrival confirmed" in first.texts(), "A's trip confirmed", timeout=30)
    shot(first, "arrival-a-confirmed")
    second.wait_until(lambda: "Arrival confirmed" in second.texts(), "B's card confirmed", timeout=120)
    shot(second, "arrival-b-confirmed")


SAVED = "Saved on this device"
REPLY = "Reply"
QUESTION = "Did you get home all right?"
ANSWER = "Yes, home and dry"


def keep_notifications(window, server, label):
    """What the server shows now, beside the window's screenshots (the
    server draws nothing of its own)."""
    path = os.path.join(window.shots, f"{label}.json")
    with open(path, "w", encoding="utf-8") as file:
        json.dump(server.shown(), file, ensure_ascii=False, indent=2)
    return path


def buttons_gone(server, notification):
    """Whether a pressed notification no longer offers its buttons: answered
    in place ("Saved on this device", no buttons), or withdrawn, as a
    finished or replaced trip withdraws its reminder, whichever the
    application did first."""
    now = next((shown for shown in server.shown() if shown["id"] == notification["id"]), None)
    return now is None or (now["body"] == SAVED and not now["actions"])


def walk_arrival_from_notification(test, first, second, shot, server):
    """As walk_arrival, but once the minute is over A confirms from the
    journey reminder's "I have arrived" on A's desktop notification server
    (`server`, a NotificationServer with typed replies on A's session bus),
    not on its page; on a second trip A adds time from the reminder; then A
    answers B's text from its notification's reply field."""
    start_trip(test, first, second, shot)

    reminder = None

    def due():
        nonlocal reminder
        reminder = server.with_button(ARRIVED)
        return reminder is not None

    first.wait_until(due, "the journey reminder with its buttons on A's desktop", timeout=150)
    labels = [button["label"] for button in reminder["actions"] if button["key"] != "default"]
    test.assertEqual(labels[0], ARRIVED, "the confirmation first")
    test.assertEqual(len(labels), 4, f"I have arrived and three lengths of Add time: {labels}")
    test.assertNotIn("inline-reply", [button["key"] for button in reminder["actions"]],
                     "no typed reply where the server does not offer one")
    keep_notifications(first, server, "arrival-a-reminder")
    shot(first, "arrival-a-reminder-shown")
    second.wait_until(lambda: GRACE in second.texts(), "B waiting for A's confirmation", timeout=120)

    # Pressed on the desktop, with A's window behind B's: the application
    # carries it out and answers on the notification, whose buttons go.
    server.press(reminder, ARRIVED)
    answered = {reminder["id"]}
    first.wait_until(lambda: buttons_gone(server, reminder), "the reminder answered or withdrawn", timeout=60)
    first.wait_until(lambda: "Arrival confirmed" in first.texts(), "A's trip confirmed", timeout=30)
    keep_notifications(first, server, "arrival-a-reminder-answered")
    shot(first, "arrival-a-confirmed-from-notification")
    second.wait_until(lambda: "Arrival confirmed" in second.texts(), "B's card confirmed", timeout=120)
    shot(second, "arrival-b-confirmed-from-notification")

    # A second trip; at its due moment A adds a quarter of an hour from the
    # reminder instead: the trip runs on, on both instances.
    first.activate()
    first.wait_for(BUTTON, START_TRIP)
    create_trip(test, first, shot)
    first.wait_until(lambda: due() and reminder["id"] not in answered, "the second trip's reminder", timeout=150)
    extensions = [button["label"] for button in reminder["actions"] if button["key"].startswith("extend:")]
    test.assertEqual(len(extensions), 3, f"three lengths of Add time: {extensions}")
    keep_notifications(first, server, "arrival-a-second-reminder")
    second.wait_until(lambda: GRACE in second.texts(), "B waiting for A's second confirmation", timeout=120)
    server.press(reminder, extensions[0])
    first.wait_until(lambda: buttons_gone(server, reminder), "the second reminder answered or withdrawn",
                     timeout=60)
    keep_notifications(first, server, "arrival-a-extension-answered")
    first.wait_until(lambda: any(t in first.texts() for t in ("Time remaining: 15 min", "Time remaining: 14 min")),
                     "A's trip running on for a quarter of an hour", timeout=30)
    shot(first, "arrival-a-extended-from-notification")
    second.wait_until(lambda: GRACE not in second.texts(), "B's card out of its grace period", timeout=120)
    shot(second, "arrival-b-extended")

    # B writes to A; A answers in the notification's reply field, which a
    # server with typed replies shows beside "Mark as read".
    second.key("Escape")
    second.wait_until(lambda: "My contacts' trips" not in second.texts(), "B leaving its check-ins page")
    second.press(BUTTON, "Chats", opens="Chats")
    second.click_settled(lambda: next((c for c in second.shown() if c.name.startswith("Ana Lee, ")), None),
                         "A's card on B", opens="Ana Lee")
    second.wait_for("text", "Write a message")
    second.type_into("text", "Write a message", QUESTION)
    second.press(BUTTON, "Send message")
    message = None

    def received():
        nonlocal message
        message = server.with_button(REPLY)
        return message is not None

    first.wait_until(received, "B's text on A's desktop with its reply field", timeout=90)
    test.assertIn("Mark as read", [button["label"] for button in message["actions"]])
    keep_notifications(first, server, "arrival-a-message-notification")
    server.reply(message, ANSWER)
    first.wait_until(lambda: buttons_gone(server, message), "the typed reply's notification answered", timeout=60)
    keep_notifications(first, server, "arrival-a-message-answered")
    second.wait_until(lambda: second.text_in_view(ANSWER), "A's typed reply in B's conversation", timeout=90)
    shot(second, "arrival-b-typed-reply-received")
