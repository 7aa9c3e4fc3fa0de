"""The baby monitor screen, walked in the real window with two instances.

A and B are joined by A's loopback address and verified in person (the
baby monitor is offered only for a verified contact); each has a display of
its own, so both windows are in front at once, and the walk's own sound
server gives the microphones; GStreamer's ranks pick the test sources for
A's capture. A opens the baby monitor from B's conversation's menu and
chooses "Monitor here": its page shows the invitation's QR code and its
link. B opens the baby monitor from A's conversation, chooses "Listen
here", types the link A shows and accepts the warning. Once B joined, A
turns on "Audio and video" (before, the other device's means are unknown)
and starts after its own warning; B shows "Listening active" and "Waiting
for images…", then A's picture (the test pattern, its colours counted), A
"Camera and microphone on". B scrolls its page below the picture by the
wheel, plays Pink noise for 15 minutes (A shows it), holds "Hold to talk"
for 3 s (A shows "Parent is speaking"), records video for 5 s and keeps it;
A stops and B shows "Monitoring stopped"; B then opens Recordings (a
running session would be stopped first), plays the kept recording with its
picture in its preview and goes back. Every control named; a screenshot at
each step; every wait is bounded.
"""

import subprocess
import time

from media_environment import use_test_media
from private_internet_walk import open_conversation

BUTTON = "push button"
A_NAME = "Ana Lee"
B_NAME = "Ben Okafor"
ENTRY = "Baby monitor"
HERE = "Monitor here"
LISTEN = "Listen here"
INVITATION = "Invitation"
CONTINUE = "Continue"
START = "Start monitoring"
VIDEO = "Audio and video"
# The received picture and the preview's: graphics named after the choice.
PICTURE = VIDEO
PICTURE_ROLE = "image"
WAITING = "Waiting for images…"
UNAVAILABLE = "Video is unavailable. Audio continues."
# GStreamer's test pattern shows seven bars above and more below; a blank
# or one-colour box is far below.
PATTERN_COLOURS = 7
LISTENING = "Listening active"
MONITORING = "Camera and microphone on"
SOUNDS = "Calming sounds"
PINK = "Pink noise"
PLAY = "Play"
HOLD = "Hold to talk"
PARENT_SPEAKING = "Parent is speaking"
RECORD = "Record video"
STOP_RECORDING = "Stop recording"
KEEP = "Keep"
RECORDINGS = "Recordings"
STOP = "Stop"
STOPPED = "Monitoring stopped"
ERRORS = ("Something went wrong. Please try again.", "Recording unavailable. Try again or delete it.", "Code not recognized. Scan a fresh code from this contact.",
          "Permission is required to continue.",
          "Allow notifications so monitoring stays visible. Then try again.")
LINK = "ulvoxen://monitor"
# The session's signals cross over the contacts' direct session, then the
# WebRTC offer, answer and candidates.
CONNECTION = 90


def _unnamed(window):
    return [c for c in window.shown() if c.role in (BUTTON, "check box", "text", "menu item") and not c.name]


def _open(test, window, other):
    open_conversation(window, other)
    window.press(BUTTON, "Show menu")
    window.wait_until(lambda: window.find("menu item", ENTRY) is not None, "the baby monitor entry in the menu",
                      timeout=60)
    window.click_settled(lambda: window.find("menu item", ENTRY), "the baby monitor entry")
    window.wait_for(BUTTON, HERE, timeout=30)
    test.assertIn(other, window.texts(), "the page names the contact")
    test.assertEqual(_unnamed(window), [], f"every control of the role choice is named on {window.name}")
    test.assertDrawn(window, f"baby-monitor-role-{window.name}")


def _all(window, name):
    return [c for c in window.shown() if c.role == BUTTON and c.name == name]


def _errors(window):
    return [t for t in window.texts() if t in ERRORS]


def _link(window):
    return next((t for t in window.texts() if t.startswith(LINK)), None)


def _picture(window):
    return window.find(PICTURE_ROLE, PICTURE)


def _picture_colours(test, window, label):
    """The colours inside the picture's box on a fresh screenshot, read
    again while fewer than the pattern's (its first frame may not be painted
    yet); every read is bounded."""
    deadline = time.monotonic() + 30
    while True:
        picture = _picture(window)
        test.assertIsNotNone(picture, f"the picture stays shown on {window.name}")
        colours = window.window_colours(window.screenshot(label), picture)
        if colours >= PATTERN_COLOURS or time.monotonic() > deadline:
            return colours


def _accept_warning(window):
    window.press(BUTTON, CONTINUE)
    window.wait_until(lambda: window.find(BUTTON, CONTINUE) is None, "the warning closing", timeout=30)


def walk_baby_monitor_between_contacts(test):
    from notification_server import NotificationServer  # noqa: E402

    # Both sessions ask for notifications: A's on the walk's session bus,
    # B's on the second person's own bus (second_user.sh starts it).
    server = NotificationServer()
    test.addCleanup(server.close)
    use_test_media(test, {"ULVOXEN_SECOND_NOTIFICATIONS": "1"})
    _walk(test)


def _walk(test):
    from verify_walk import verify_in_person  # noqa: E402

    test.own_displays = True
    first, second = test.two_contacts_joined_by_address()
    verify_in_person(test, first, second, test.assertDrawn)
    for window in (first, second):
        window.press(BUTTON, "Back", opens="Chats")
        window.wait_for("label", "Chats")

    # A: "Monitor here"; the code and its link, "Audio and video" when the
    # devices can send images.
    _open(test, first, B_NAME)
    first.press(BUTTON, HERE)
    first.wait_until(lambda: _link(first) is not None or _errors(first), "A's invitation", timeout=CONNECTION)
    test.assertEqual(_errors(first), [], "A's session was installed")
    link = _link(first)
    test.assertEqual(_unnamed(first), [], "every control of the invitation is named")
    test.assertDrawn(first, "baby-monitor-code-a")

    # B: "Listen here", the link typed, the warning accepted.
    _open(test, second, A_NAME)
    second.press(BUTTON, LISTEN)
    second.wait_for("text", INVITATION, timeout=30)
    test.assertEqual(_unnamed(second), [], "every control of the joining form is named")
    second.type_into("text", INVITATION, link, timeout=60)
    test.assertDrawn(second, "baby-monitor-link-typed-b")
    second.press(BUTTON, LISTEN)
    second.wait_for(BUTTON, CONTINUE, timeout=30)
    test.assertDrawn(second, "baby-monitor-warning-b")
    _accept_warning(second)

    # A: the code goes once B joined; "Start monitoring" after its warning.
    first.wait_until(lambda: first.find(BUTTON, START) is not None or _errors(first), "A ready to start",
                     timeout=CONNECTION)
    test.assertEqual(_errors(first), [], "A reached its start")
    test.assertIsNone(_link(first), "the code is gone once B joined")
    # B joined over the contacts' direct session: A may send images.
    video = first.wait_for("check box", VIDEO, timeout=30)
    first.wait_until(video.enabled, "A's video choice enabled", timeout=CONNECTION)
    if not video.checked():
        first.press("check box", VIDEO)
    first.wait_until(lambda: first.find("check box", VIDEO).checked(), "A's video chosen", timeout=30)
    test.assertDrawn(first, "baby-monitor-ready-a")
    first.press(BUTTON, START)
    first.wait_for(BUTTON, CONTINUE, timeout=30)
    _accept_warning(first)
    first.wait_until(lambda: MONITORING in first.texts() or _errors(first), "A monitoring with its camera",
                     timeout=CONNECTION)
    test.assertEqual(_errors(first), [], "A's start did not fail")
    # B waits for images until A's first frames come, then shows them.
    second.wait_until(lambda: LISTENING in second.texts() or _errors(second), "B listening", timeout=CONNECTION)
    test.assertEqual(_errors(second), [], "B's listening did not fail")
    second.wait_until(lambda: WAITING in second.texts() or _picture(second) is not None
                      or UNAVAILABLE in second.texts(), "B's video panel", timeout=CONNECTION)
    if _picture(second) is None:
        test.assertDrawn(second, "baby-monitor-video-waiting-b")
    second.wait_until(lambda: _picture(second) is not None or UNAVAILABLE in second.texts(), "A's picture on B",
                      timeout=CONNECTION)
    test.assertNotIn(UNAVAILABLE, second.texts(), "B's video did not go stale before its first picture")
    test.assertGreaterEqual(_picture_colours(test, second, "baby-monitor-video-picture-b"), PATTERN_COLOURS,
                            "B shows A's test pattern")
    test.assertEqual(_unnamed(first), [], "every control of A's session is named")
    test.assertEqual(_unnamed(second), [], "every control of B's session is named")
    test.assertDrawn(first, "baby-monitor-active-a")

    # B: below the picture by the wheel, the page staying where it was
    # turned while the picture refreshes it; Pink noise for 15 minutes, and
    # A shows it.
    top = second.extents(_picture(second))[1]
    sounds = second.reveal(BUTTON, SOUNDS)
    test.assertTrue(second.in_view(sounds), "the calming sounds scrolled into B's window")
    moved = _picture(second)
    test.assertTrue(moved is None or second.extents(moved)[1] < top, "B's page scrolled under the picture")
    # Over several refreshes the page keeps its place.
    time.sleep(6)
    still = second.find(BUTTON, SOUNDS)
    test.assertTrue(still is not None and second.in_view(still), "B's page stays where the wheel took it")
    test.assertDrawn(second, "baby-monitor-scrolled-b")
    second.press(BUTTON, SOUNDS)
    second.wait_for(BUTTON, PLAY, timeout=30)
    second.press("radio button", PINK)
    test.assertDrawn(second, "baby-monitor-sound-sheet-b")
    second.press(BUTTON, PLAY)
    first.wait_until(lambda: PINK in first.texts(), "A playing pink noise", timeout=CONNECTION)
    test.assertDrawn(first, "baby-monitor-sound-a")
    test.assertDrawn(second, "baby-monitor-sound-b")
    second.press(BUTTON, "Stop sound")

    # B holds "Hold to talk" for 3 s; A shows "Parent is speaking".
    second.wait_for(BUTTON, HOLD, timeout=CONNECTION)
    hold = second.reveal(BUTTON, HOLD)
    second.wait_until(hold.enabled, "the hold-to-talk button enabled", timeout=CONNECTION)
    box = second._extents(hold)
    x, y = box.x + box.width // 2, box.y + box.height // 2
    second._on_display()
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "mousedown", "1"], check=True)
    try:
        first.wait_until(lambda: PARENT_SPEAKING in first.texts(), "A hearing the parent", timeout=30)
        test.assertDrawn(first, "baby-monitor-parent-speaking-a")
        # The walk's own three seconds of speech, not a measurement.
        time.sleep(3)
    finally:
        second._on_display()
        subprocess.run(["xdotool", "mouseup", "1"], check=True)

    # B records video for 5 s and keeps it.
    second.wait_for(BUTTON, RECORD, timeout=CONNECTION)
    second.press(BUTTON, RECORD)
    # The notice's own action is "Record video" too: the dialog's is the
    # last (the page's is hidden while the dialog is open).
    second.wait_until(lambda: any(t.startswith("Record only with the consent") for t in second.texts()),
                      "the video recording notice", timeout=30)
    test.assertDrawn(second, "baby-monitor-record-notice-b")
    second.click_settled(lambda: _all(second, RECORD)[-1], "the notice's Record sound")
    second.wait_for(BUTTON, STOP_RECORDING, timeout=CONNECTION)
    test.assertDrawn(second, "baby-monitor-recording-b")
    # The walk's own five seconds of recording, not a measurement.
    time.sleep(5)
    second.press(BUTTON, STOP_RECORDING)
    second.wait_for(BUTTON, KEEP, timeout=CONNECTION)
    test.assertDrawn(second, "baby-monitor-recorded-b")
    second.press(BUTTON, KEEP)
    second.wait_until(lambda: second.find(BUTTON, KEEP) is None, "the recording kept", timeout=60)
    test.assertIn("Kept on this device", second.texts(), "the card says the recording is kept")
    test.assertDrawn(second, "baby-monitor-kept-b")

    # A stops; B shows "Monitoring stopped".
    first.press(BUTTON, STOP)
    first.wait_until(lambda: STOPPED in first.texts(), "A stopped", timeout=CONNECTION)
    second.wait_until(lambda: STOPPED in second.texts() or any(t.startswith("Connection lost") for t in second.texts()),
                      "B told the session stopped", timeout=CONNECTION)
    test.assertEqual(_errors(first), [], "A's stop did not fail")
    test.assertDrawn(first, "baby-monitor-stopped-a")
    test.assertDrawn(second, "baby-monitor-stopped-b")

    # B opens Recordings (the session is over: nothing to ask), plays the
    # kept recording in its preview and goes back to the list, then to the
    # baby monitor.
    second.press(BUTTON, RECORDINGS)
    second.wait_for("label", RECORDINGS, timeout=60)
    second.wait_until(lambda: second.find(BUTTON, PLAY) is not None, "the kept recording listed", timeout=60)
    test.assertEqual(_unnamed(second), [], "every control of the recordings list is named")
    test.assertDrawn(second, "baby-monitor-recordings-b")
    second.press(BUTTON, PLAY)
    # The preview's player: its position slider, and Pause once it plays.
    second.wait_until(lambda: any(c.role == "slider" for c in second.shown()), "the preview's player", timeout=60)
    test.assertDrawn(second, "baby-monitor-preview-opened-b")
    second.press(BUTTON, PLAY)
    second.wait_until(lambda: second.find(BUTTON, "Pause") is not None or _errors(second)
                      or any("0:00 /" not in t and " / 0:" in t for t in second.texts()),
                      "the recording playing", timeout=60)
    test.assertEqual(_errors(second), [], "the preview plays")
    test.assertGreaterEqual(_picture_colours(test, second, "baby-monitor-preview-picture-b"), PATTERN_COLOURS,
                            "the kept recording plays with A's picture")
    test.assertEqual(_unnamed(second), [], "every control of the preview is named")
    test.assertDrawn(second, "baby-monitor-preview-b")
    second.press(BUTTON, "Back")
    second.wait_for("label", RECORDINGS, timeout=60)
    second.press(BUTTON, "Back")
    second.wait_until(lambda: STOPPED in second.texts(), "back on the baby monitor", timeout=60)
    for window in (first, second):
        window.press(BUTTON, "Back")
        window.wait_for("text", "Write a message", timeout=60)
    test.assertEqual(second.close(), 0)
    test.assertEqual(first.close(), 0)
