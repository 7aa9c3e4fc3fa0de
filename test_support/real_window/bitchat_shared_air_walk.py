"""Two instances that hear all of each other on the loopback Bluetooth air,
the own service as well as Bitchat's, as two phones of this messenger in
range do: the own mesh takes the one connection between them and the
Bitchat link shares it.

A and B open the Bitchat room; a text of each reaches the other's room. B
opens A's author link ("Write to Ana Lee privately"), starts a conversation
("Chat") and writes privately; A's Chats then list B's private conversation,
which opens on B's text as a request, and A accepts it.

Each instance stands on a display of its own (B's to the right of A's on
every screenshot)."""

import bitchat_air_walk
from bitchat_air_walk import A_NAME, B_NAME, BUTTON, COMPOSER, MEETING, SEND

FROM_A = "The shelter by the school has dry blankets"
FROM_B = "Thanks, we bring bread for everyone tonight"
PRIVATE_FROM_B = "Can you keep two places for my parents?"
AUTHOR_LINK = f"Write to {A_NAME} privately"
# The private page of a person without a conversation yet starts one.
CHAT = "Chat"
ACCEPT = "Accept"


def _shows(window, text):
    return text in window.texts()


def _thread_with(window, preview):
    """The Chats line of the private conversation whose newest text is
    `preview` (its name is the title, the subtitle and the preview). The
    title is the peer's nickname once its announcement is stored, else
    "Bitchat": which one comes first is the air's timing."""
    for control in window.shown():
        if control.role == BUTTON and preview in control.name:
            return control
    return None


def walk_room_and_private_texts_sharing_the_connection(case):
    air, first, second = bitchat_air_walk.two_rooms_on_the_air(case, carry=())

    # The room, both ways.
    first.type_into("text", COMPOSER, FROM_A)
    first.press(BUTTON, SEND)
    second.wait_until(lambda: _shows(second, FROM_A), "A's room text in B's room", timeout=MEETING)
    case.assertIn(A_NAME, second.texts(), "A's text stands under A's name")
    case.assertDrawn(second, "bitchat-shared-room-a-to-b")
    second.type_into("text", COMPOSER, FROM_B)
    second.press(BUTTON, SEND)
    first.wait_until(lambda: _shows(first, FROM_B), "B's room text in A's room", timeout=MEETING)
    case.assertIn(B_NAME, first.texts(), "B's text stands under B's name")
    case.assertDrawn(first, "bitchat-shared-room-b-to-a")

    # B writes to A privately from A's author link.
    # The underlined author line reads as a label to the accessibility tree.
    second.reveal("label", AUTHOR_LINK)
    second.press("label", AUTHOR_LINK)
    second.wait_for(BUTTON, CHAT, timeout=MEETING)
    case.assertDrawn(second, "bitchat-shared-private-page-b")
    second.press(BUTTON, CHAT)
    second.wait_for("text", COMPOSER, timeout=MEETING)
    case.assertDrawn(second, "bitchat-shared-private-composer-b")
    second.type_into("text", COMPOSER, PRIVATE_FROM_B)
    second.press(BUTTON, SEND)
    second.wait_until(lambda: _shows(second, PRIVATE_FROM_B), "B's private text on B's page", timeout=MEETING)
    case.assertDrawn(second, "bitchat-shared-private-sent-b")

    # A's Chats list B's private conversation, which opens on B's text.
    first.press(BUTTON, "Back")
    first.wait_for(BUTTON, "Chats")
    first.press(BUTTON, "Chats", opens="Chats")
    first.wait_until(lambda: _thread_with(first, PRIVATE_FROM_B) is not None, "B's private conversation on A's Chats",
                     timeout=MEETING)
    case.assertDrawn(first, "bitchat-shared-private-thread-a")
    first.click_settled(lambda: _thread_with(first, PRIVATE_FROM_B), "B's private conversation line")
    # B's first text is a request: A reads it in the request and accepts.
    first.wait_until(lambda: any(PRIVATE_FROM_B in text for text in first.texts()), "B's private text on A's page",
                     timeout=MEETING)
    case.assertDrawn(first, "bitchat-shared-private-request-a")
    first.reveal(BUTTON, ACCEPT)
    first.press(BUTTON, ACCEPT)
    first.wait_for("text", COMPOSER, timeout=MEETING)
    case.assertTrue(any(PRIVATE_FROM_B in text for text in first.texts()), "B's text stays after Accept")
    case.assertDrawn(first, "bitchat-shared-private-accepted-a")

    case.assertEqual(second.close(), 0)
    case.assertEqual(first.close(), 0)
