"""The private Bitchat page in the real window, reached from the public room
over the loopback Bluetooth air (bitchat_air_walk.two_rooms_on_the_air).

A writes in the room; in B's room A's name is a link while A is present,
"Write to Ana Lee privately". B follows it: the private page opens with A's
name as its title, says it is not verified, and offers to start ("Chat").
Once the channel is open B writes to A: the text stands in B's thread with
its delivery state, and its "Message actions" sheet offers Copy (the snack
bar says "Message copied") and Block, which asks "Block this person?"
first; Cancel leaves A unblocked.

A send made while the runtime's own flush after the start still ran used
to fail ("Connection failed. Please try again."); it now waits for it."""

import bitchat_air_walk as air_walk

BUTTON = "push button"
AUTHOR_LINK = f"Write to {air_walk.A_NAME} privately"
# The name line is a link, read as a label that presses.
LINK = "label"
NOT_VERIFIED = "Bitchat \u00b7 Not verified"
START = "Chat"
WORKING = "In progress\u2026"
FROM_B = "Meet me at the well"
STATES = ("Pending", "Sent", "Delivered", "Read")
ACTIONS = "Message actions"
COPY = "Copy"
COPIED = "Message copied"
BLOCK = "Block"
CONFIRM_BLOCK = "Block this person?"
CANCEL = "Cancel"
# The sheet's tiles.
TILE = "list item"


def walk_private_page_from_the_room(case):
    _air, first, second = air_walk.two_rooms_on_the_air(case)

    # A writes in the room; B sees it under A's name, a link while A is here.
    first.type_into("text", air_walk.COMPOSER, air_walk.FROM_A)
    first.press(BUTTON, air_walk.SEND)
    second.wait_until(lambda: air_walk.FROM_A in second.texts(), "A's message in B's room",
                      timeout=air_walk.MEETING)
    second.wait_for(LINK, AUTHOR_LINK, timeout=air_walk.MEETING)
    case.assertDrawn(second, "bitchat-private-author-link")

    # The link opens the private page with A's name.
    second.press(LINK, AUTHOR_LINK)
    second.wait_for("label", NOT_VERIFIED)
    case.assertIn(air_walk.A_NAME, second.texts(), "the page stands under A's name")
    case.assertDrawn(second, "bitchat-private-page-opened")

    # No conversation yet: "Chat" starts one, and reads "In progress..."
    # while the channel opens, or gives way to the composer once it is open.
    second.wait_for(BUTTON, START, timeout=air_walk.MEETING)
    second.press(BUTTON, START)
    second.wait_until(lambda: WORKING in second.texts() or second.find("text", air_walk.COMPOSER) is not None,
                      "the start under way", timeout=air_walk.MEETING)
    case.assertDrawn(second, "bitchat-private-page-started")

    _send_and_go_through_the_sheet(case, second)

    case.assertEqual(second.close(), 0)
    case.assertEqual(first.close(), 0)


def _send_and_go_through_the_sheet(case, second):
    # B writes to A: the text stands in B's thread with its state.
    second.wait_for("text", air_walk.COMPOSER, timeout=air_walk.MEETING)
    second.type_into("text", air_walk.COMPOSER, FROM_B)
    second.press(BUTTON, air_walk.SEND)
    second.wait_until(lambda: FROM_B in second.texts() and any(state in second.texts() for state in STATES),
                      "B's text in B's thread with its state", timeout=air_walk.MEETING)
    case.assertDrawn(second, "bitchat-private-text-sent")

    # The card's sheet: Copy says so in a snack bar.
    second.press(BUTTON, ACTIONS)
    # The sheet slides up from the window's edge: its lower tiles show only
    # as it rises, so each is waited for, not looked up once.
    second.wait_for(TILE, COPY)
    second.wait_for(TILE, BLOCK)
    case.assertDrawn(second, "bitchat-private-actions-sheet")
    second.press(TILE, COPY)
    second.wait_until(lambda: COPIED in second.texts(), "the copy's snack bar")
    case.assertDrawn(second, "bitchat-private-message-copied")

    # Block asks first; Cancel leaves A as it was.
    second.press(BUTTON, ACTIONS)
    second.wait_for(TILE, BLOCK)
    second.press(TILE, BLOCK)
    second.wait_until(lambda: CONFIRM_BLOCK in second.texts(), "the question before blocking")
    case.assertIsNone(second.find(TILE, COPY), "only Block and Cancel while asking")
    case.assertDrawn(second, "bitchat-private-block-asked")
    second.press(TILE, CANCEL)
    second.wait_until(lambda: CONFIRM_BLOCK not in second.texts(), "the sheet closed")
    case.assertIn(FROM_B, second.texts(), "the thread as it was")
    case.assertDrawn(second, "bitchat-private-block-cancelled")
