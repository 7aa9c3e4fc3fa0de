"""The live video screen, walked in the real window between two instances.

A and B are joined by A's loopback address and A accepts B's chat request;
the session runs in a network namespace with loopback alone
(real_window_session.sh), so the WebRTC connection stays on 127.0.0.1. A
opens B's conversation and, from its menu, the live video entry: the page
shows B's name, the hint and a filled Broadcast, every control named. A
broadcasts: "Live now" and the viewer count. B's conversation then offers
the live video in its row; B's page shows the invitation card with Watch and
an outlined Broadcast. B watches: "Connecting…" until the first picture,
then the received test pattern, whose colour bars are counted on B's
screenshot, while A counts one viewer. B leaves (the watch ends with the
page) and A stops and leaves. A screenshot at each step; every wait is
bounded.
"""

import os
import subprocess

from dns_sd_walk import _sound_server
from private_internet_walk import open_conversation

BUTTON = "push button"
A_NAME = "Ana Lee"
B_NAME = "Ben Okafor"
COMPOSER = "Write a message"
ENTRY = "Live video"
BROADCAST = "Broadcast"
WATCH = "Watch"
STOP = "Stop"
ON_AIR = "Live now"
CONNECTING = "Connecting…"
HINT = "Connect both devices to the same Wi-Fi."
FAILED = "Check Wi-Fi, camera and microphone, then try again."
# The WebRTC offer, answer and candidates cross, then the first frame.
CONNECTION = 90


def _unnamed(window):
    return [c for c in window.shown() if c.role in (BUTTON, "check box", "text", "menu item") and not c.name]


def _open_from_menu(window):
    window.press(BUTTON, "Show menu")
    window.wait_until(lambda: window.find("menu item", ENTRY) is not None, "the live video entry in the menu",
                      timeout=60)
    window.click_settled(lambda: window.find("menu item", ENTRY), "the live video entry")
    window.wait_for(BUTTON, BROADCAST, timeout=30)


def _offer_row(window):
    return next((c for c in window.shown() if c.name == ENTRY and c.role != "menu item" and c.role != "label"
                 and c.role != "page tab"), None)


def colour_bars(path, box):
    """The distinct saturated colours along the middle row of the picture in
    `box` (x, y, width, height) on the screenshot: each channel read as on
    or off, as the test pattern's bars are."""
    x, y, width, height = box
    row = subprocess.run(
        ["convert", path, "-crop", f"{width}x1+{x}+{y + height // 2}", "+repage", "-resize", "64x1!", "-depth", "8",
         "txt:-"],
        capture_output=True, text=True, check=True).stdout
    found = set()
    for line in row.splitlines():
        mark = line.find("#")
        if line.startswith("#") or mark < 0:
            continue
        rgb = line[mark + 1:mark + 7]
        found.add(tuple(int(rgb[i:i + 2], 16) > 128 for i in (0, 2, 4)))
    return found


def walk_live_video_between_contacts(test):
    # No camera here: GStreamer's ranks pick the test sources (a test
    # pattern and a tone) for the capture, and the walk's own sound server
    # gives the microphone a broadcast asks for.
    wanted = {"GST_PLUGIN_FEATURE_RANK": "audiotestsrc:MAX,videotestsrc:MAX", "PULSE_SERVER": _sound_server(test)}
    before = {key: os.environ.get(key) for key in wanted}
    os.environ.update(wanted)
    try:
        _walk(test)
    finally:
        for key, value in before.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value


def _walk(test):
    first, second = test.two_contacts_joined_by_address()

    # A opens the screen from B's conversation.
    open_conversation(first, B_NAME)
    _open_from_menu(first)
    texts = first.texts()
    test.assertIn(B_NAME, texts, "the page names the contact")
    test.assertIn(HINT, texts, "the hint before a private broadcast")
    test.assertEqual(_unnamed(first), [], "every control of the idle page is named")
    test.assertDrawn(first, "live-video-idle")

    first.press(BUTTON, BROADCAST)
    first.wait_until(lambda: ON_AIR in first.texts() or FAILED in first.texts(), "A on air", timeout=CONNECTION)
    test.assertIn(ON_AIR, first.texts(), "A's broadcast started")
    test.assertIn("Viewers (0)", first.texts())
    test.assertIsNotNone(first.find(BUTTON, STOP), "Stop while broadcasting")
    test.assertDrawn(first, "live-video-on-air")

    # B's conversation offers the live video; its page shows the invitation.
    open_conversation(second, A_NAME)
    second.wait_until(lambda: _offer_row(second) is not None, "the live video row in B's conversation",
                      timeout=CONNECTION)
    test.assertDrawn(second, "live-video-offered")
    second.click_settled(lambda: _offer_row(second), "the live video row")
    second.wait_for(BUTTON, WATCH, timeout=30)
    test.assertEqual(_unnamed(second), [], "every control of the invitation is named")
    test.assertDrawn(second, "live-video-invitation")

    second.press(BUTTON, WATCH)
    second.wait_until(lambda: second.find("image", ENTRY) is not None or FAILED in second.texts(),
                      "the received picture on B", timeout=CONNECTION)
    test.assertIsNone(second.find("text", FAILED), "B's watch connected")
    first.wait_until(lambda: "Viewers (1)" in first.texts(), "one viewer on A", timeout=CONNECTION)
    test.assertDrawn(first, "live-video-one-viewer")
    picture = second.find("image", ENTRY)
    box = second.extents(picture)
    shot = second.screenshot("live-video-watching")
    bars = colour_bars(shot, box)
    print(f"live video walk: {len(bars)} colour bars seen on B: {sorted(bars)}", flush=True)
    test.assertGreaterEqual(len(bars), 5, f"{shot} shows the test pattern's colour bars")

    # B leaves: its watch ends with the page; A's count follows.
    second.press(BUTTON, "Back")
    second.wait_for("text", COMPOSER, timeout=30)
    first.wait_until(lambda: "Viewers (0)" in first.texts(), "no viewer left on A", timeout=CONNECTION)
    test.assertDrawn(second, "live-video-left")

    first.press(BUTTON, STOP)
    first.wait_for(BUTTON, BROADCAST, timeout=30)
    test.assertDrawn(first, "live-video-stopped")
    first.press(BUTTON, "Back")
    first.wait_for("text", COMPOSER, timeout=30)
    test.assertEqual(second.close(), 0)
    test.assertEqual(first.close(), 0)
