"""The live video screen, walked in the real window with two instances.

A and B are joined by A's loopback address and A accepts B's chat request;
the session runs in a network namespace with loopback alone
(real_window_session.sh). Each instance has a display of its own (B's is a
second desktop, shown to the right of A's on every screenshot), so both
windows are in front at once: a live video runs only while its page is in
front. GStreamer's ranks pick the test sources for the capture and the
walk's own sound server gives the microphone. A opens B's conversation and,
from its menu, the live video entry: the page shows B's name, the hint and
a filled Broadcast, every control named. A broadcasts: "Live now" with
"Viewers (0)" and Stop; Stop makes the page idle again. A broadcasts once
more; B opens the live video from A's conversation and finds A's
invitation with Watch, every control named; B watches: B shows the test
pattern (its colours counted) and A one viewer; B leaves, A's count goes
back to none and A stops. A broadcasts again and its window leaves the
front (minimized): the broadcast ends with it, without a failure. Back
leaves each page to its conversation; A then opens the public live video
from the area's publish options. The group walk broadcasts to a group
of the two: B watches, A lists B, removes B and undoes it, B watches again
and leaves. A screenshot at each step; every wait is bounded.
"""

import os
import shutil
import subprocess
import time

from area_walk import MESSAGES, confirm, open_section
from media_environment import use_test_media
from private_internet_walk import open_conversation

BUTTON = "push button"
A_NAME = "Ana Lee"
B_NAME = "Ben Okafor"
COMPOSER = "Write a message"
ENTRY = "Live video"
BROADCAST = "Broadcast"
STOP = "Stop"
ON_AIR = "Live now"
HINT = "Connect both devices to the same Wi-Fi."
FAILED = "Check Wi-Fi, camera and microphone, then try again."
WATCH = "Watch"
ONE_VIEWER = "Viewers (1)"
NO_VIEWER = "Viewers (0)"
REMOVE_VIEWER = "Remove viewer"
VIEWER_REMOVED = "Viewer removed."
UNDO = "Cancel"
PUBLISH_OPTIONS = "Public message options"
START_PUBLIC = "Start a live video"
AREA_INTRO = ("Public messages can be read by anyone who receives them, including through other phones. Reach and"
              " audience are estimates.")
PUBLIC_HINT = "Adults nearby can watch. Leaving this page ends the broadcast."
# The received video: a graphic named after the screen.
PICTURE = "Live video"
PICTURE_ROLE = "image"
# GStreamer's test pattern shows seven bars above and more below; decoded,
# their edges blend into many more. A blank or one-colour box is far below.
PATTERN_COLOURS = 7
# The WebRTC offer, answer and candidates cross, then the first frame.
CONNECTION = 90
# A failed watch step leaves each instance's thread stacks beside the shots:
# a watch that hangs says nowhere else where it stands.
STACKS_TIME = 300



def _unnamed(window):
    return [c for c in window.shown() if c.role in (BUTTON, "check box", "text", "menu item") and not c.name]


def _picture_colours(test, window):
    """The colours inside the received picture's box on a fresh screenshot,
    read again while fewer than the pattern's (its first frame may not be
    painted yet); every read is bounded."""
    deadline = time.monotonic() + 30
    while True:
        picture = window.find(PICTURE_ROLE, PICTURE)
        test.assertIsNotNone(picture, "the picture stays shown")
        shot = window.screenshot("live-video-watching")
        colours = window.window_colours(shot, picture)
        if colours >= PATTERN_COLOURS or time.monotonic() > deadline:
            return colours


def _open_from_menu(window):
    window.press(BUTTON, "Show menu")
    window.wait_until(lambda: window.find("menu item", ENTRY) is not None, "the live video entry in the menu",
                      timeout=60)
    window.click_settled(lambda: window.find("menu item", ENTRY), "the live video entry")
    window.wait_for(BUTTON, BROADCAST, timeout=30)


def walk_live_video_between_contacts(test):
    # No camera here: the test sources for the capture, and the walk's own
    # sound server gives the microphone a broadcast asks for.
    use_test_media(test)
    _walk(test)


def _walk(test):
    # Both windows in front at once: B on a desktop of its own.
    test.own_displays = True
    first, second = test.two_contacts_joined_by_address()

    # A opens the screen from B's conversation.
    open_conversation(first, B_NAME)
    _open_from_menu(first)
    texts = first.texts()
    test.assertIn(B_NAME, texts, "the page names the contact")
    test.assertIn(HINT, texts, "the hint before a private broadcast")
    test.assertEqual(_unnamed(first), [], "every control of the idle page is named")
    test.assertDrawn(first, "live-video-idle")

    # A broadcasts to B: "Live now", no viewer yet, Stop; Stop ends it.
    first.press(BUTTON, BROADCAST)
    first.wait_until(lambda: ON_AIR in first.texts() or FAILED in first.texts(), "A on air", timeout=CONNECTION)
    test.assertIn(ON_AIR, first.texts(), "A's broadcast started")
    test.assertIn("Viewers (0)", first.texts())
    test.assertEqual(_unnamed(first), [], "every control of the broadcast is named")
    test.assertDrawn(first, "live-video-on-air")
    first.press(BUTTON, STOP)
    first.wait_for(BUTTON, BROADCAST, timeout=30)
    test.assertNotIn(ON_AIR, first.texts())
    test.assertNotIn(FAILED, first.texts(), "a stop is no failure")
    test.assertDrawn(first, "live-video-stopped")

    # A broadcasts again; B, on a display of its own with its window in
    # front too, opens the live video from A's conversation: A stays on air.
    first.press(BUTTON, BROADCAST)
    first.wait_until(lambda: ON_AIR in first.texts(), "A on air again", timeout=CONNECTION)
    open_conversation(second, A_NAME)
    second.press(BUTTON, "Show menu")
    second.wait_until(lambda: second.find("menu item", ENTRY) is not None, "the live video entry in B's menu",
                      timeout=60)
    second.click_settled(lambda: second.find("menu item", ENTRY), "the live video entry on B")
    second.wait_for(BUTTON, WATCH, timeout=CONNECTION)
    test.assertIn(A_NAME, second.texts(), "the invitation names the broadcaster")
    test.assertEqual(_unnamed(second), [], "every control of the invitation is named")
    test.assertDrawn(second, "live-video-invitation")
    test.assertIn(ON_AIR, first.texts(), "A still on air while B's page shows the invitation")

    # B watches: the test pattern on B, one viewer on A.
    _watch(test, first, second, "live-video-one-viewer")
    test.assertEqual(_unnamed(second), [], "every control of the watch is named")

    # B leaves its page: A's count goes back to none, A stays on air, and
    # B's leaving is no failure on either side.
    second.press(BUTTON, "Back")
    second.wait_for("text", COMPOSER, timeout=30)
    first.wait_until(lambda: NO_VIEWER in first.texts(), "no viewer on A once B left", timeout=CONNECTION)
    test.assertIn(ON_AIR, first.texts(), "A still on air after B left")
    test.assertNotIn(FAILED, first.texts(), "a viewer leaving is no failure")
    test.assertDrawn(first, "live-video-viewer-left")
    first.press(BUTTON, STOP)
    first.wait_for(BUTTON, BROADCAST, timeout=30)

    # A broadcasts again and its window leaves the front: a live video runs
    # only while its page is in front of the user, so A's ends, without a
    # failure, and its page is idle again.
    first.press(BUTTON, BROADCAST)
    first.wait_until(lambda: ON_AIR in first.texts(), "A on air a third time", timeout=CONNECTION)
    first.minimize()
    first.wait_until(lambda: not first.active(), "A's window no longer active", timeout=30)
    first.restore()
    first.wait_until(lambda: ON_AIR not in first.texts() and first.find(BUTTON, BROADCAST) is not None,
                     "A's broadcast ended with the front", timeout=CONNECTION)
    test.assertNotIn(FAILED, first.texts(), "losing the front is no failure")
    test.assertDrawn(first, "live-video-ended-by-the-front")

    # Back on A, the page leaves to the conversation.
    first.activate()
    first.press(BUTTON, "Back")
    first.wait_for("text", COMPOSER, timeout=30)
    test.assertIsNone(first.find(BUTTON, BROADCAST), "the live video page is gone")
    test.assertDrawn(first, "live-video-left")
    _open_public_from_the_area(test, first)
    test.assertEqual(second.close(), 0)
    test.assertEqual(first.close(), 0)


def _open_public_from_the_area(test, window):
    """From the area's publish options A opens the public live video: the
    first time after the public notice; the page shows the public hint and
    Broadcast, every control named; Back returns to the area."""
    window.press(BUTTON, "Back", opens="Chats")
    open_section(window, MESSAGES)
    window.press(BUTTON, PUBLISH_OPTIONS)
    window.wait_for(BUTTON, START_PUBLIC, timeout=30)
    test.assertDrawn(window, "area-options-live-video")
    window.press(BUTTON, START_PUBLIC)
    window.wait_for("label", AREA_INTRO, timeout=30)
    test.assertDrawn(window, "area-live-video-public-notice")
    confirm(window)
    window.wait_for(BUTTON, BROADCAST, timeout=30)
    texts = window.texts()
    test.assertIn(PUBLIC_HINT, texts, "the hint of a public broadcast")
    test.assertIn(ENTRY, texts, "the page's title")
    test.assertEqual(_unnamed(window), [], "every control of the public page is named")
    test.assertDrawn(window, "live-video-public-idle")
    window.press(BUTTON, "Back")
    window.wait_for(BUTTON, PUBLISH_OPTIONS, timeout=30)
    test.assertIsNone(window.find(BUTTON, BROADCAST), "the public live video page is gone")
    test.assertDrawn(window, "live-video-public-left")


def _watch(test, first, second, label):
    """B presses Watch on A's invitation: B shows the test pattern (its
    colours counted) and A one viewer, neither a failure."""
    second.press(BUTTON, WATCH)
    second.wait_until(lambda: second.find(PICTURE_ROLE, PICTURE) is not None or FAILED in second.texts(),
                      "A's video on B", timeout=CONNECTION)
    test.assertNotIn(FAILED, second.texts(), "B's watch did not fail")
    first.wait_until(lambda: ONE_VIEWER in first.texts(), "one viewer on A", timeout=CONNECTION)
    colours = _picture_colours(test, second)
    test.assertGreaterEqual(colours, PATTERN_COLOURS, "B shows the test pattern's colours")
    print(f"live video walk: B's picture shows {colours} colours ({label})", flush=True)
    test.assertNotIn(FAILED, first.texts(), "A's broadcast did not fail")
    test.assertDrawn(first, label)


def _thread_states(pid):
    """Each thread's name, state and kernel wait channel, read from /proc:
    this answers even when a debugger cannot stop the process."""
    lines = []
    folder = f"/proc/{pid}/task"
    for tid in sorted(os.listdir(folder), key=int):
        try:
            with open(f"{folder}/{tid}/stat", encoding="utf-8") as file:
                stat = file.read()
            with open(f"{folder}/{tid}/wchan", encoding="utf-8") as file:
                wchan = file.read().strip()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        state = stat[stat.rindex(")") + 2:].split()[0]
        lines.append(f"{tid} {state} {wchan} {name}")
    return "\n".join(lines) + "\n"


def _keep_stacks(test, windows):
    """Each running instance's thread states, and its thread stacks read
    with gdb when the machine has it, in NAME-stacks.txt beside the shots."""
    gdb = shutil.which("gdb")
    for window in windows:
        pid = window.pid() if window.running() else None
        if pid is None:
            continue
        path = os.path.join(test.folder, f"{window.name}-stacks.txt")
        try:
            states = _thread_states(pid)
        except OSError as error:
            states = f"no thread states: {error}\n"
        with open(path, "w", encoding="utf-8") as file:
            file.write(states)
        if gdb is None:
            continue
        try:
            read = subprocess.run([gdb, "-p", str(pid), "-batch", "-ex", "thread apply all bt"], capture_output=True,
                                  text=True, timeout=STACKS_TIME)
            text = read.stdout + read.stderr
        except subprocess.TimeoutExpired:
            text = f"gdb did not answer within {STACKS_TIME} s"
        with open(path, "a", encoding="utf-8") as file:
            file.write(text)


def _watch_group_video(test, first, second):
    """B watches A's group broadcast; A lists B by name, removes B and
    undoes it; B watches again and leaves; A stops."""
    _watch(test, first, second, "live-video-group-one-viewer")
    first.wait_for(BUTTON, REMOVE_VIEWER, timeout=30)
    test.assertIn(B_NAME, first.texts(), "A lists B among the viewers")

    # A removes B: B's watch ends (its picture goes, the invitation stays),
    # A shows the notice with Cancel.
    first.press(BUTTON, REMOVE_VIEWER)
    first.wait_until(lambda: VIEWER_REMOVED in first.texts(), "the removal notice on A", timeout=30)
    test.assertIsNotNone(first.find(BUTTON, UNDO), "the removal can be undone")
    test.assertIsNone(first.find(BUTTON, REMOVE_VIEWER), "B no longer listed")
    second.wait_until(lambda: second.find(PICTURE_ROLE, PICTURE) is None and second.find(BUTTON, WATCH) is not None,
                      "B's watch ended by the removal", timeout=CONNECTION)
    test.assertNotIn(FAILED, second.texts(), "being removed is no failure on B")
    first.wait_until(lambda: NO_VIEWER in first.texts(), "no viewer on A once B was removed", timeout=CONNECTION)
    test.assertEqual(_unnamed(first), [], "every control of the removal notice is named")
    test.assertDrawn(first, "live-video-group-viewer-removed")

    # A undoes the removal and B watches again.
    first.press(BUTTON, UNDO)
    first.wait_until(lambda: VIEWER_REMOVED not in first.texts(), "the removal notice gone", timeout=30)
    _watch(test, first, second, "live-video-group-watched-again")

    # B leaves: A's list follows, A stays on air, then stops.
    second.press(BUTTON, "Back")
    second.wait_until(lambda: second.find(BUTTON, WATCH) is None and second.find(PICTURE_ROLE, PICTURE) is None,
                      "B's live video page left", timeout=30)
    first.wait_until(lambda: NO_VIEWER in first.texts() and first.find(BUTTON, REMOVE_VIEWER) is None,
                     "no viewer on A once B left", timeout=CONNECTION)
    test.assertIn(ON_AIR, first.texts(), "A still on air after B left")
    test.assertNotIn(FAILED, first.texts(), "a viewer leaving is no failure")
    test.assertDrawn(first, "live-video-group-viewer-left")
    first.press(BUTTON, STOP)
    first.wait_for(BUTTON, BROADCAST, timeout=30)


def walk_group_live_video_from_the_group_menu(test):
    """A makes a group with B and B joins it; A opens the group's live
    video from the group conversation's actions menu: the page is named
    after the group, shows the hint and an enabled Broadcast, every control
    named. A broadcasts to the group; B, on a display of its own, opens the
    group's live video and finds A's invitation while A stays on air. B
    watches: B shows the test pattern and A lists B as its one viewer; A
    removes B, undoes it, B watches again and leaves; A stops. A failed watch step
    keeps both instances' thread states and stacks beside the shots. Back
    returns each to the group's conversation.

    A group invitation names the address members reach the host on, and
    a LAN host never lists 127.0.0.1: each instance hosts on a loopback
    alias of its own (127.0.0.2 and 127.0.0.3), as a device on Wi-Fi hosts
    on its address."""
    import group_walk as group  # noqa: E402

    use_test_media(test)
    test.own_displays = True
    test.lan_addresses = {"a": "127.0.0.2", "b": "127.0.0.3"}
    first, second = test.two_homes_joined_by_address()
    first.press(BUTTON, "Accept", timeout=group.MEETING)
    for window, other in ((first, B_NAME), (second, A_NAME)):
        window.wait_until(lambda w=window, o=other: group._card_of(w, o) is not None, f"{other} listed",
                          timeout=group.MEETING)
    group._create_group(test, first)
    first.wait_for("label", group.GROUP, timeout=60)
    first.press(BUTTON, "Back", opens="Chats")
    second.press(BUTTON, "Chats", opens="Chats")
    second.wait_until(lambda: group._invitation_join(second) is not None, "the invitation card on B",
                      timeout=group.MEETING)
    second.click_settled(lambda: group._invitation_join(second), "the invitation's join button")
    for window in (first, second):
        window.wait_until(lambda w=window: w.find("list item", group.MEMBERS) or w.find(BUTTON, group.MEMBERS),
                          f"two members of the group on {window.name}", timeout=group.MEETING)

    first.activate()
    group._open_group(first)
    first.click_settled(lambda: group._menu_button(first), "the actions menu on A")
    first.wait_until(lambda: first.find("menu item", ENTRY) is not None, "the live video entry in the group's menu",
                     timeout=60)
    first.click_settled(lambda: first.find("menu item", ENTRY), "the group's live video entry")
    first.wait_for(BUTTON, BROADCAST, timeout=30)
    test.assertIn(group.GROUP, first.texts(), "the page is named after the group")
    test.assertEqual(_unnamed(first), [], "every control of the group's page is named")
    test.assertIn(HINT, first.texts(), "the hint before a group broadcast")
    test.assertTrue(first.find(BUTTON, BROADCAST).enabled(), "a group live video can be opened")
    test.assertDrawn(first, "live-video-group-idle")

    # A broadcasts to the group; B watches it from the group's menu.
    first.press(BUTTON, BROADCAST)
    first.wait_until(lambda: ON_AIR in first.texts() or FAILED in first.texts(), "A on air in the group",
                     timeout=CONNECTION)
    test.assertIn(ON_AIR, first.texts(), "A's group broadcast started")
    test.assertIn("Viewers (0)", first.texts())
    test.assertDrawn(first, "live-video-group-on-air")
    group._open_group(second)
    second.click_settled(lambda: group._menu_button(second), "the actions menu on B")
    second.wait_until(lambda: second.find("menu item", ENTRY) is not None,
                      "the live video entry in B's group menu", timeout=60)
    second.click_settled(lambda: second.find("menu item", ENTRY), "the group's live video entry on B")
    second.wait_for(BUTTON, WATCH, timeout=CONNECTION)
    test.assertEqual(_unnamed(second), [], "every control of the group invitation is named")
    test.assertDrawn(second, "live-video-group-invitation")
    test.assertIn(ON_AIR, first.texts(), "A still on air while B's page shows the invitation")
    try:
        _watch_group_video(test, first, second)
    except Exception:
        _keep_stacks(test, (first, second))
        raise
    second.wait_for("text", group.COMPOSER, timeout=30)
    first.press(BUTTON, "Back")
    first.wait_for("text", group.COMPOSER, timeout=30)
    test.assertDrawn(first, "live-video-group-left")
    test.assertEqual(second.close(), 0)
    test.assertEqual(first.close(), 0)
