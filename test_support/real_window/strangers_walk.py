"""Two people who are not contacts, met through a third who is a contact of
each: C shows its address, A and B each join it and C accepts both, so A
and B are each C's contact and never each other's; what A and B send to
everyone nearby, or to each other, goes through C's mesh.

`walk_area_reply_between_strangers`: A asks for help in the area; B reads
the need under Around me › Messages, answers it with "Chat" and confirms the
chat request; A's Chats show the request on its pairing card, where A
accepts; B's "Chat" on the need then opens their conversation.

`walk_hello_and_moment_between_strangers`: both turn sociable mode on; B
finds A among the people around it and says hello from A's profile; A opens
the hello from its Chats and accepts, and both list the other as a contact.
What the mesh sends only to a neighbour (its direct send, hop limit 1: wave
photos, moments) does not cross C, so the hello offers no photo. Then B
joins A's address, and their direct session carries A's moment: A shares it
("Saved on this device"), B's Moments list A, B reads it, hides it and shows
it again; A deletes it and it leaves B's page.

The test case hands in itself (`first_start`, `start`, `assertDrawn`,
`share_address`, `join_address`)."""

from area_walk import BUTTON, COMPOSER, MESSAGES, NEED, SEGMENT, confirm, every_control_named, open_section
from first_run_walk import walk_first_run

A_NAME = "Ana Lee"
B_NAME = "Ben Okafor"
C_NAME = "Cleo Diaz"
ACCEPT = "Accept"
# Each frame crosses two links and C's relaying; the first presence of a
# stranger comes with C's next announcement. A bound against a hang only.
MEETING = 120
# Where each of the three windows stands on the screen (3072 wide).
PLACES = {"a": 0, "b": 1024, "c": 2048}


def listed(window, name):
    """Whether `window`'s Chats list `name` as a contact (its card reads the
    name, a comma and a status; a request card names it in a sentence)."""
    return any(t.startswith(name + ", ") for t in window.texts())


def three_homes_around_a_contact(case):
    """A, B and C onboard side by side; C shares its address, A and then B
    join it, and C accepts each request. Answers (A, B, C)."""
    shot = lambda window: lambda label: case.assertDrawn(window, label)  # noqa: E731
    first = case.first_start(name="a")
    walk_first_run(first, shot(first), nickname=A_NAME)
    first.move(PLACES["a"], 0)
    # One after the other, as two second users start their sessions.
    second = case.start(name="b", profile="profile-b", own_session=True)
    second.wait_for(BUTTON, "Get started")
    second.move(PLACES["b"], 0)
    walk_first_run(second, shot(second), nickname=B_NAME)
    hub = case.start(name="c", profile="profile-c", own_session=True)
    hub.wait_for(BUTTON, "Get started")
    hub.move(PLACES["c"], 0)
    walk_first_run(hub, shot(hub), nickname=C_NAME)

    address = case.share_address(hub)
    for window, name in ((first, A_NAME), (second, B_NAME)):
        case.join_address(window, address)
        hub.wait_until(lambda n=name: any(n in t and "would like to chat" in t for t in hub.texts()),
                       f"{name}'s request on C", timeout=MEETING)
        hub.press(BUTTON, ACCEPT)
        hub.wait_until(lambda n=name: listed(hub, n), f"{name} listed as C's contact", timeout=MEETING)
        window.wait_until(lambda w=window: listed(w, C_NAME), f"C listed as {name}'s contact", timeout=MEETING)
    case.assertDrawn(hub, "strangers-c-with-both-contacts")
    case.assertFalse(listed(first, B_NAME) or listed(second, A_NAME), "A and B are not each other's contacts")
    return first, second, hub


REPLY_HINT = "Send a chat request. Private messages are possible only after the other person agrees."
REQUEST_SENT = "Chat request sent to"
WAITING = "Waiting for the other person’s consent. Device verification remains optional."
AID_FIELD = "Describe your need or offer"
GENERIC_ERROR = "Something went wrong. Please try again."
WAITING_FOR_ANSWER = "Waiting for the other person…"


def walk_area_reply_between_strangers(case, first, second, shot):
    # A asks for help through the publish options: its first publication.
    open_section(first, MESSAGES)
    first.press(BUTTON, "Public message options")
    first.press(BUTTON, "Post a need or offer")
    first.wait_for("text", AID_FIELD)
    first.type_into("text", AID_FIELD, NEED)
    shot(first, "strangers-need-typed")
    first.press(BUTTON, "Send")
    first.wait_until(lambda: first.find("text", AID_FIELD) is None, "the composer closing", timeout=30)
    first.wait_until(lambda: NEED in first.texts(), "A's need in A's list", timeout=30)
    shot(first, "strangers-need-published")

    # B, a stranger to A, reads it through C.
    open_section(second, MESSAGES)
    second.wait_until(lambda: NEED in second.texts(), "A's need on B", timeout=MEETING)
    shot(second, "strangers-need-received")
    case.assertEqual(every_control_named(second), [])
    second.press(SEGMENT, "Mutual aid")
    second.wait_until(lambda: any(c.role == BUTTON and c.name == "Chat" and c.enabled() for c in second.shown()),
                      "the need's Chat button enabled", timeout=MEETING)
    shot(second, "strangers-need-chat")

    # No conversation with a stranger: Chat asks to send a request.
    second.press(BUTTON, "Chat")
    second.wait_until(lambda: REPLY_HINT in second.texts(), "the chat request's confirmation")
    shot(second, "strangers-chat-confirmation")
    confirm(second)
    second.wait_until(lambda: any(t.startswith(REQUEST_SENT) and A_NAME in t for t in second.texts()),
                      "the request sent to A", timeout=MEETING)
    shot(second, "strangers-chat-request-sent")
    second.wait_until(lambda: WAITING in second.texts(), "the need waiting for A's consent")
    case.assertEqual(every_control_named(second), [])

    # A's Chats list B's request on the pairing card, the Chats badge
    # counting it; A accepts.
    first.press(BUTTON, "Chats, 1", opens="Chats")
    first.wait_until(lambda: f"\u2068{B_NAME}\u2069 would like to chat with you" in first.texts(),
                     "B's request on A", timeout=MEETING)
    for answer in ("Block", "Ignore", ACCEPT, "Why this request?"):
        case.assertIsNotNone(first.find(BUTTON, answer), f"the pairing card's {answer!r}")
    case.assertEqual(every_control_named(first), [])
    shot(first, "strangers-request-on-a")
    first.press(BUTTON, ACCEPT)
    first.wait_until(lambda: listed(first, B_NAME), "B listed as A's contact", timeout=MEETING)
    shot(first, "strangers-b-contact-on-a")

    # Now A's contact, B's Chat on the need opens their conversation.
    second.wait_until(lambda: WAITING not in second.texts(), "the need no longer waiting", timeout=MEETING)
    second.press(BUTTON, "Chat")
    second.wait_until(lambda: second.find(SEGMENT, "Mutual aid") is None, "the conversation with A opening",
                      timeout=MEETING)
    case.assertIsNotNone(second.find("text", COMPOSER), "the conversation's composer")
    shot(second, "strangers-conversation-from-the-need")


HELLO = "Say hello"
HELLO_SENT = "Hello sent"
HELLO_RECEIVED = "Hello received"


def say_hello_between_strangers(case, first, second, shot, neighbours=False):
    """Both turn sociable mode on; B gives its profile a photo, finds A among
    the people around it and says hello from A's profile; A's Chats show the
    hello, which A opens and accepts; then both list the other as a contact.
    Through C the hello offers no photo, which only a neighbour is sent; as
    `neighbours` A shows B's photo before accepting."""
    from moments_walk import turn_sociable_on
    from social_profile_walk import AREA_TAB, PEOPLE, PHOTO_LABEL, SHOW_PHOTO, VIEW_PROFILE, give_a_photo

    turn_sociable_on(case, first)
    turn_sociable_on(case, second)
    give_a_photo(second, shot)

    second.press(BUTTON, AREA_TAB, opens=AREA_TAB)
    second.press(SEGMENT, PEOPLE)
    second.wait_until(lambda: any(c.name.startswith(A_NAME + ", ") for c in second.shown()), "A among B's people",
                      timeout=MEETING)
    shot(second, "strangers-a-among-b-people")
    case.assertEqual(every_control_named(second), [])
    second.press(BUTTON, A_NAME)
    second.wait_for("menu item", VIEW_PROFILE)
    second.press("menu item", VIEW_PROFILE)
    second.wait_for("label", VIEW_PROFILE)
    second.wait_until(lambda: A_NAME in second.texts(), "A's name on A's profile", timeout=MEETING)
    second.wait_until(lambda: any(c.role == BUTTON and c.name == HELLO and c.enabled() for c in second.shown()),
                      "the hello enabled on A's profile", timeout=MEETING)
    shot(second, "strangers-a-profile-on-b")
    second.press(BUTTON, HELLO)
    second.wait_for(BUTTON, HELLO_SENT, timeout=MEETING)
    shot(second, "strangers-hello-sent")

    # A stands on its Chats since sociable mode went on there.
    card = f"{B_NAME}, {HELLO_RECEIVED}"
    first.wait_for(BUTTON, card, timeout=MEETING)
    case.assertIn("Requests", first.texts())
    case.assertIsNotNone(first.find(BUTTON, "Chats, 1"), "the Chats badge counts the hello")
    shot(first, "strangers-hello-on-a")
    case.assertEqual(every_control_named(first), [])
    first.press(BUTTON, card)
    first.wait_for("label", HELLO_RECEIVED)
    for action in (ACCEPT, "Ignore", "Block and report"):
        case.assertIsNotNone(first.find(BUTTON, action), f"the hello's {action!r}")
    case.assertEqual(every_control_named(first), [])
    shot(first, "strangers-hello-opened-on-a")
    if neighbours:
        first.wait_for(BUTTON, SHOW_PHOTO, timeout=MEETING)
        first.press(BUTTON, SHOW_PHOTO)
        # Read, the photo stands where "Show photo" stood, and the wait ends.
        first.wait_until(lambda: first.find(BUTTON, SHOW_PHOTO) is None and WAITING_FOR_ANSWER not in first.texts()
                         and first.find("image", PHOTO_LABEL) is not None, "B's photo on A's hello page",
                         timeout=MEETING)
        # Laid out, it stands below B's name.
        first.wait_until(lambda: first.find("image", PHOTO_LABEL).centre()[1] > first.find("label", B_NAME).centre()[1],
                         "B's photo laid out below B's name")
        case.assertEqual(every_control_named(first), [])
        shot(first, "strangers-hello-photo-on-a")
    else:
        # The wave photo goes only to a neighbour: through C the page offers none.
        case.assertIsNone(first.find(BUTTON, SHOW_PHOTO))
    first.press(BUTTON, ACCEPT)
    # B's request for A's details went through C and was answered: A shares
    # nothing with strangers, so the page keeps "No other details shared."
    # and its "Retry", and says nothing went wrong.
    case.assertIn("No other details shared.", second.texts())
    case.assertNotIn(GENERIC_ERROR, second.texts())
    # B leaves A's profile for its Chats.
    second.press(BUTTON, "Back")
    second.wait_until(lambda: second.find("label", VIEW_PROFILE) is None, "A's profile closing on B")
    for window, other in ((first, B_NAME), (second, A_NAME)):
        window.press(BUTTON, "Chats", opens="Chats")
        window.wait_until(lambda w=window, o=other: listed(w, o), f"{other} listed as a contact", timeout=MEETING)
    shot(second, "strangers-contacts-after-the-hello")


def walk_hello_and_moment_between_strangers(case, first, second, shot):
    """The hello between strangers; then, contacts now, B joins A's address
    and A's moment goes over their direct session: shared, read, hidden and
    shown again, deleted."""
    from moments_walk import TEXT, delete_own_moment, publish, read_hide_and_show_again

    say_hello_between_strangers(case, first, second, shot)
    address = case.share_address(first)
    case.join_address(second, address)
    # A hello records no consent gesture, so A does not recognise B's join
    # and asks for consent, as for a stranger's.
    def asked():
        return any(B_NAME in t and "would like to chat" in t for t in first.texts())

    first.wait_until(asked, "B's join on A's Chats", timeout=MEETING)
    shot(first, "strangers-join-on-a")
    first.press(BUTTON, "Chat")
    first.wait_until(lambda: not asked(), "B's join accepted on A")
    publish(case, first, shot)
    read_hide_and_show_again(case, second, shot)
    shot(second, "strangers-moment-of-a-on-b")
    delete_own_moment(case, first, shot)
    second.wait_until(lambda: TEXT not in second.texts() and "No moments yet." in second.texts(),
                      "the withdrawn moment leaving B's page", timeout=MEETING)
    shot(second, "strangers-moment-of-a-withdrawn-on-b")


def walk_hello_with_photo_between_neighbours(case):
    """Two instances that are not contacts, on one loopback Bluetooth air
    (neighbours, as two phones in range): B says hello from A's profile, and
    A's hello page shows B's photo before A accepts."""
    from bitchat_air_walk import two_at_home_on_the_air

    _, first, second = two_at_home_on_the_air(case, carry=(), a_name=A_NAME)
    shot = lambda window, label: case.assertDrawn(window, label)  # noqa: E731
    say_hello_between_strangers(case, first, second, shot, neighbours=True)
    for window in (second, first):
        case.assertEqual(window.close(), 0)
