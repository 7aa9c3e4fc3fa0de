"""A field test on the connection health page while two paired instances
text, walked in the real window.

A and B are joined by A's loopback address and A accepts B's request. A
opens the connection health page from the connection options and starts a
field test, goes to its conversation with B and sends a text that B
receives, comes back to the page, where the test still runs and counts the
delivered text, and exports the log through the save dialog under the name
it suggests, "Ulvoxen-test.csv". The file is read back: its header's 22
columns, and start, sample and delivered rows of as many cells. A
screenshot at each step; every control is found by its accessible name and
every wait is bounded.

The test case hands in itself (`two_homes_joined_by_address`, `assertDrawn`,
`open_connection_panel`, `scroll_connection_panel_until`).
"""

import csv
import io
import os


BUTTON = "push button"
ACCEPT = "Accept"
HEALTH = "Connection health"
FIELD_TEST = "Field test"
START_TEST = "Start a new test"
STOP_TEST = "Stop recording"
EXPORT = "Export CSV"
COMPOSER = "Write a message"
FILE_NAME = "Ulvoxen-test.csv"
COLUMNS = 22
A_NAME = "Ana Lee"
B_NAME = "Ben Okafor"
TEXT = "Testing the link from the ridge"


def _card(window, name):
    return next((c for c in window.shown() if c.name.startswith(name + ", ")), None)


def _health_entry(window):
    return next((c for c in window.shown() if c.name == HEALTH or c.name.startswith(HEALTH + ",")), None)


def _open_health(case, window, label):
    """Settings, the connection options, their advanced section, then the
    connection health entry, scrolled into view as a person scrolls."""
    case.open_connection_panel(window)
    case.scroll_connection_panel_until(
        window, lambda: _health_entry(window) is not None and window.in_view(_health_entry(window)),
        "the connection health entry")
    case.assertDrawn(window, f"{label}-entry")
    window.click_settled(lambda: _health_entry(window), "the connection health entry", opens=HEALTH)
    window.wait_for("label", FIELD_TEST)
    case.assertDrawn(window, label)


def _delivered(window):
    return any(t.startswith("Private messages: ") and " delivered" in t and not t.startswith("Private messages: 0 ")
               for t in window.texts())


def _back_to_chats(window):
    window.press(BUTTON, "Back")
    window.wait_until(lambda: window.find("label", FIELD_TEST) is None, "leaving the connection health page")
    window.press(BUTTON, "Chats", opens="Chats")
    window.wait_for("label", "Chats")


def _save_control(window):
    # The dialog is titled after the export; its accept button names the save.
    return window.find(BUTTON, "Save File")


def walk_field_test_while_texting(case):
    first, second = case.two_homes_joined_by_address()
    first.wait_for(BUTTON, ACCEPT, timeout=60)
    first.press(BUTTON, ACCEPT)
    for window, other in ((first, B_NAME), (second, A_NAME)):
        window.wait_until(lambda w=window, o=other: _card(w, o) is not None, f"{other} listed as a contact",
                          timeout=60)
    case.assertDrawn(first, "field-test-paired")

    # A starts a field test on the connection health page.
    _open_health(case, first, "field-test-page")
    case.assertIsNone(first.find(BUTTON, STOP_TEST), "no test runs before it is started")
    first.press(BUTTON, START_TEST)
    first.wait_for(BUTTON, STOP_TEST)
    case.assertDrawn(first, "field-test-started")

    # While it runs, A texts B.
    _back_to_chats(first)
    first.click_settled(lambda: _card(first, B_NAME), "B's card on A", opens=B_NAME)
    first.wait_for("text", COMPOSER)
    first.type_into("text", COMPOSER, TEXT)
    first.press(BUTTON, "Send message")
    first.wait_until(lambda: first.text_in_view(TEXT), "the sent text in view on A", timeout=60)
    case.assertDrawn(first, "field-test-text-sent")
    second.click_settled(lambda: _card(second, A_NAME), "A's card on B", opens=A_NAME)
    second.wait_for("text", COMPOSER)
    second.wait_until(lambda: second.text_in_view(TEXT), "the text in view on B", timeout=60)
    case.assertDrawn(second, "field-test-text-received")

    # Back on the page: the test still runs and counts the delivered text.
    # On the way, the chats show the text on B's row.
    first.press(BUTTON, "Back", opens="Chats")
    first.wait_for("label", "Chats")
    case.assertDrawn(first, "field-test-chats-after-text")
    _open_health(case, first, "field-test-page-again")
    first.wait_for(BUTTON, STOP_TEST)
    first.wait_until(lambda: _delivered(first), "the delivered text counted on the page", timeout=60)
    case.assertDrawn(first, "field-test-delivery-counted")

    # The export saves the log under the name it suggests.
    documents = os.path.join(first.profile, "home", "Documents")
    os.makedirs(documents, exist_ok=True)
    first.press(BUTTON, EXPORT)
    first.wait_for("dialog", EXPORT, timeout=30)
    first.wait_until(lambda: _save_control(first) is not None, "the save dialog's accept button")
    case.assertIsNone(first.find(BUTTON, "Open"), "no Open button in the save dialog")
    case.assertDrawn(first, "field-test-save-dialog")
    # Accepted as suggested: the log lands under its own name.
    saved = os.path.join(documents, FILE_NAME)
    first.click_settled(lambda: _save_control(first), "the save dialog's accept button")
    first.wait_until(lambda: os.path.exists(saved) and os.path.getsize(saved) > 0, "the exported log written",
                     timeout=30)
    case.assertDrawn(first, "field-test-exported")

    with open(saved, encoding="utf-8") as file:
        rows = list(csv.reader(io.StringIO(file.read())))
    case.assertGreaterEqual(len(rows), 4, rows)
    case.assertEqual(len(rows[0]), COLUMNS, rows[0])
    case.assertEqual(rows[0][:2], ["elapsed_ms", "event"])
    for row in rows[1:]:
        case.assertEqual(len(row), COLUMNS, row)
    events = [row[1] for row in rows[1:]]
    case.assertEqual(events[0], "start", events)
    case.assertIn("sample", events)
    case.assertIn("delivered", events)
    delivered = next(row for row in rows[1:] if row[1] == "delivered")
    case.assertTrue(delivered[2].isdigit() and delivered[3].isdigit(), delivered)
    print(f"field test walk: {len(rows) - 1} rows, events {sorted(set(events))}", flush=True)

    case.assertEqual(second.close(), 0)
    case.assertEqual(first.close(), 0)
