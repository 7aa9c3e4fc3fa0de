"""A contact whose device identity changed, walked in the real window:
the notice on one side and the confirmation the other waits on.

A and B are contacts joined by address. B closes and its device identity
leaves its keyring (a user who deleted the application's identity item in
the keyring's manager: the profile and its history key stay), so B comes
back under the same profile with new keys. Its list holds no contact any
more, so B joins A's address again, as after a reinstall,
and A accepts the request. A refuses the new keys and its conversation
list offers them: "Ben Okafor may have reinstalled Ulvoxen or changed
phones." with "Accept again", while B's list shows the confirmation its
recording waits on, "Waiting for Ana Lee to confirm". Then B cannot answer
and A accepts again: the renewal finds nobody, and A is told "Request
cancelled. Try again when the person is nearby.": in passing where A knows
no LAN route to B (B has closed; the change is kept, and its card still
offers "Accept again"), and as the card of the cancelled renewal, with its
one button, where B's service was announced over DNS-SD (B's process is
held stopped, so its service stays announced while nothing answers: the
renewal starts over that route and fails under way, when the connection's
own bound runs out); its "Around me" leads to the area tab. Accepted again
from the conversation with B instead, the cancelled card stands at the
conversation's foot, and its "Around me" closes the conversation down to
the home's area tab.
Where B's new keys are a second device's (a copy of B's profile whose
keyring lost the identity item), B's first device, with the keys A knows,
comes back nearby after that: the cancelled card offers "Retry" in place
of "Around me", and the retry sends B a new request.
A screenshot at each step; every wait is bounded.

The test case hands in itself (`two_contacts_joined_by_address`,
`share_address`, `join_address`, `start`, `assertDrawn`).
"""

import contextlib
import os
import shutil
import signal
import subprocess
import time

from private_internet_walk import COMPOSER, open_conversation
from window_driver import POLL_SECONDS, SECOND_USER, process_state

BUTTON = "push button"
A_NAME = "Ana Lee"
B_NAME = "Ben Okafor"
CHANGED = "may have reinstalled Ulvoxen or changed phones."
ACCEPT = "Accept"
ACCEPT_AGAIN = "Accept again"
CANCELLED = "Request cancelled. Try again when the person is nearby."
RETRY = "Retry"
AROUND_ME = "Around me"
HELLO = "Hello Ben"


# The secret service item of the device identity, as the application's key
# store names it: deleted in the second user's own session and keyring.
DELETE_IDENTITY = """
items=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.SearchItems dict:string:string:application,ulvoxen,key,ulvox_mesh_identity |
    grep -o '/org/freedesktop/secrets/collection/[^ ]*')
for item in $items; do
    dbus-send --session --print-reply --dest=org.freedesktop.secrets "$item" org.freedesktop.Secret.Item.Delete \
        >/dev/null || exit 1
    echo deleted
done
"""


def _delete_identity(profile):
    """Deletes the device identity from the keyring of the second user of
    the profile folder `profile`, while no instance runs on it; answers how
    many items went."""
    home = os.path.join(profile, "home")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local", "share"),
               XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_CACHE_HOME=os.path.join(home, ".cache"))
    done = subprocess.run([SECOND_USER, "bash", "-c", DELETE_IDENTITY], env=env, capture_output=True, text=True,
                          timeout=120, check=True)
    return done.stdout.split().count("deleted")


@contextlib.contextmanager
def _not_answering(case, window):
    """Holds the instance's process stopped until the block ends: its
    DNS-SD service stays registered with the avahi daemon and its listening
    socket still takes connections, but nothing answers over them, so a
    renewal over its announced route starts and fails under way whatever
    the machine's speed. A closed instance would withdraw its service, and
    the route would be gone, or not yet, by the time A presses."""
    pid = window.pid()
    case.assertIsNotNone(pid, f"{window.name}'s process")
    os.kill(pid, signal.SIGSTOP)
    try:
        # Read from /proc, not from the window: a stopped instance answers
        # no accessibility call.
        deadline = time.monotonic() + 10
        while process_state(pid) != "T":
            case.assertLess(time.monotonic(), deadline, f"{window.name} did not stop: {process_state(pid)}")
            time.sleep(POLL_SECONDS)
        yield
    finally:
        os.kill(pid, signal.SIGCONT)


def _cancelled_card(window):
    """The cancelled renewal's text and its one button ("Retry", or "Around
    me" beside the tab bar's own)."""
    if CANCELLED not in window.texts():
        return False
    names = [c.name for c in window.shown() if c.role == BUTTON]
    return RETRY in names or names.count(AROUND_ME) > 1


def _card_around_me(window):
    """The cancelled card's "Around me", after the tab bar's own in tree
    order; None while the card offers none."""
    buttons = [c for c in window.shown() if c.role == BUTTON and c.name == AROUND_ME]
    return buttons[-1] if len(buttons) > 1 else None


def _changed_notice(window):
    return next((t for t in window.texts() if CHANGED in t and B_NAME in t), None)


def walk_identity_change_and_its_confirmation(case, announced=False, old_device_back=False, in_conversation=False):
    """`announced`: the case runs where the two find each other's LAN
    service over DNS-SD (avahi_namespace.sh), so A's notice holds a route to
    B's announced service. `old_device_back` (announced only): B's new keys
    are those of a second device of B's, a copy of B's profile without the
    identity item, and B's first device, with the keys A knows, comes back
    nearby once the renewal was cancelled. `in_conversation` (announced
    only): A accepts again from the conversation with B, whose own card then
    stands at the conversation's foot."""
    first, second = case.two_contacts_joined_by_address()
    case.assertDrawn(first, "renewal-contacts")
    if in_conversation:
        # A conversation with history opens from the list whatever the
        # person's state, as B's will be with keys A refused.
        _text_b(case, first, second)
    case.assertEqual(second.close(), 0)
    profile = "profile-b"
    if old_device_back:
        profile = "profile-b-copy"
        shutil.copytree(second.profile, os.path.join(case.folder, profile), symlinks=True)
    # Without its identity item B makes new identity keys at its next start.
    case.assertEqual(_delete_identity(os.path.join(case.folder, profile)), 1,
                     "B kept its identity in its own keyring")

    again = case.start(name="b-new-keys", profile=profile, own_session=True)
    again.wait_for("label", "Chats", timeout=60)
    # B's list holds no contact any more: B joins A's address again, as
    # after a reinstall.
    case.assertDrawn(again, "renewal-b-new-keys")
    case.join_address(again, case.share_address(first))
    # A takes the request for the person it knows; the session that
    # follows carries the new keys.
    first.wait_for(BUTTON, ACCEPT, timeout=60)
    case.assertDrawn(first, "renewal-request-again")
    first.press(BUTTON, ACCEPT)
    first.wait_until(lambda: _changed_notice(first) is not None, "A offered B's changed identity", timeout=90)
    case.assertIsNotNone(first.find(BUTTON, ACCEPT_AGAIN), "the notice offers to accept the new keys")
    case.assertDrawn(first, "renewal-identity-changed")

    # The confirmation B's recording waits on stands in B's list meanwhile.
    again.wait_until(lambda: any(t.startswith("Waiting for") and A_NAME in t for t in again.texts()),
                     "B waiting for A to confirm", timeout=60)
    case.assertDrawn(again, "renewal-waiting-for-confirmation")

    if in_conversation:
        _open_the_changed_conversation(case, first)
    if announced:
        # B cannot answer before A does, its service still announced: the
        # renewal A asks for starts over that route and finds nobody.
        with _not_answering(case, again):
            first.press(BUTTON, ACCEPT_AGAIN)
            if in_conversation:
                _wait_cancelled_in_the_conversation(case, first)
            else:
                # Over the route B announced the renewal was under way when
                # it failed: the list keeps a card of it in the notice's place.
                first.wait_until(lambda: _cancelled_card(first), "the cancelled renewal's card on A", timeout=90)
                case.assertIsNone(first.find(BUTTON, ACCEPT_AGAIN), "the changed identity's card gave way")
        case.assertEqual(again.close(), 0)
        if in_conversation:
            _around_me_from_the_conversation(case, first)
            case.assertEqual(first.close(), 0)
            return
    else:
        # B goes before A answers: with no announced route A has nobody to
        # renew with.
        case.assertEqual(again.close(), 0)
        first.press(BUTTON, ACCEPT_AGAIN)
        # With no announced route the acceptance needs B on the mesh, and B
        # has left it: A is told in passing, and the change is kept, so the
        # card stands and offers to accept again once B is nearby.
        first.wait_until(lambda: CANCELLED in first.texts(), "A told that the renewal was cancelled", timeout=90)
        case.assertIsNotNone(_changed_notice(first), "the changed identity's card stands")
        again_offered = first.find(BUTTON, ACCEPT_AGAIN)
        case.assertIsNotNone(again_offered, "the card offers to accept again")
        case.assertTrue(again_offered.enabled(), "accepting again is open")
    case.assertDrawn(first, "renewal-cancelled")
    if old_device_back:
        _retry_with_the_old_device(case, first)
    elif announced:
        # Nobody to retry with: the card's "Around me" leads to the area
        # tab, where B can be met again, and the card goes.
        first.click_settled(lambda: _card_around_me(first), "the cancelled card's Around me", opens=AROUND_ME)
        first.wait_for("label", AROUND_ME)
        case.assertDrawn(first, "renewal-around-me")
        first.press(BUTTON, "Chats", opens="Chats")
        first.wait_until(lambda: any(t.startswith(B_NAME + ", ") for t in first.texts()), "A's list again")
        case.assertNotIn(CANCELLED, first.texts(), "the card went with the way to the area tab")
    case.assertEqual(first.close(), 0)


def _retry_with_the_old_device(case, first):
    """B's first device comes back nearby: A's cancelled card offers
    "Retry" in place of "Around me", and the retry sends B a new request."""
    case.assertIsNone(first.find(BUTTON, RETRY), "nobody to retry with while B is away")
    back = case.start(name="b-back", profile="profile-b", own_session=True)
    back.wait_for("label", "Chats", timeout=60)
    first.wait_until(lambda: first.find(BUTTON, RETRY) is not None, "A's card offering to retry", timeout=90)
    case.assertIn(CANCELLED, first.texts(), "the card stands while B is back")
    case.assertDrawn(first, "renewal-retry-offered")
    first.press(BUTTON, RETRY)
    first.wait_until(lambda: CANCELLED not in first.texts(), "the retried renewal's card gone", timeout=60)
    # A retry that went out leaves A on its list; one that did not would
    # have taken A to the area tab.
    case.assertIn(B_NAME + ", Online", first.texts(), "A's list, with B online, after the retry")
    back.wait_until(lambda: A_NAME + ", Online" in back.texts(), "A online on B's list", timeout=60)
    case.assertDrawn(first, "renewal-retried")
    case.assertEqual(back.close(), 0)


def _text_b(case, first, second):
    """A texts B, who has it, and A goes back to its list."""
    open_conversation(first, B_NAME)
    first.type_into("text", COMPOSER, HELLO)
    first.press(BUTTON, "Send message")
    first.wait_until(lambda: first.text_in_view(HELLO), "A's text in view", timeout=60)
    second.wait_until(lambda: second.text_in_view(HELLO), "A's text on B", timeout=60)
    case.assertDrawn(first, "renewal-text-sent")
    first.press(BUTTON, "Back", opens="Chats")


def _open_the_changed_conversation(case, first):
    """A opens the conversation with B, whose changed identity's card stands
    at its foot too."""
    first.click_settled(lambda: next((c for c in first.shown() if c.name.startswith(B_NAME + ", ")), None),
                        f"{B_NAME}'s row", opens=B_NAME)
    first.wait_for(BUTTON, ACCEPT_AGAIN)
    case.assertIsNotNone(_changed_notice(first), "the conversation offers B's changed identity")
    case.assertDrawn(first, "renewal-conversation-identity-changed")


def _wait_cancelled_in_the_conversation(case, first):
    """A accepted B's new keys again from the conversation with B, whose
    renewal fails under way: the cancelled card stands at the
    conversation's foot."""
    first.wait_until(lambda: CANCELLED in first.texts() and first.find(BUTTON, AROUND_ME) is not None,
                     "the cancelled renewal's card at the conversation's foot", timeout=90)
    case.assertIsNone(first.find(BUTTON, ACCEPT_AGAIN), "the changed identity's card gave way")
    case.assertDrawn(first, "renewal-conversation-cancelled")


def _around_me_from_the_conversation(case, first):
    """The conversation's cancelled card's "Around me" closes the
    conversation down to the home's area tab."""
    first.click_settled(lambda: first.find(BUTTON, AROUND_ME), "the conversation's cancelled card's Around me",
                        opens=AROUND_ME)
    # The home's own tab, with the tab bar under it: the conversation is
    # closed, and its card went with the way there.
    first.wait_for("label", AROUND_ME)
    first.wait_for(BUTTON, "Chats")
    case.assertIsNone(first.find(BUTTON, "Back"), "no conversation stands over the home")
    case.assertNotIn(CANCELLED, first.texts(), "the card went with the way to the area tab")
    case.assertDrawn(first, "renewal-conversation-around-me")
