"""The public walkie-talkie and the public voice preview between two
instances joined by address, each on a display of its own (both in front at
once: a room hears and records only while its window is in front) and with
a PulseAudio server of the walk's own whose microphone hears a 440 Hz tone.

B opens the walkie-talkie from the area's publish options and turns
listening on. A opens it too, accepts the public notice of the
introduction and holds the talk button until it has recorded three
seconds: the clip is published. B, listening, plays it by itself ("Voice
message from Ana Lee"). B goes back to the area, opens the post's "Voice
message" preview and plays it again. A screenshot at each step; every
control named; every wait bounded."""

import subprocess
import time

from area_walk import open_section

BUTTON = "push button"
A_NAME = "Ana Lee"
OPTIONS = "Public message options"
ENTRY = "Walkie-talkie"
AGREE = "Accept and continue"
HOLD = "Hold to talk"
RELEASE = "Release to send"
LISTENING = "Listen to voice messages"
PUBLISHED = "Voice clip published."
VOICE = "Voice message"
PLAY = "Play"
# What a hold may end in besides the clip published: the start's failures.
FAILURES = ("Permission is required to continue.", "Something went wrong. Please try again.")
# Clips move between neighbours once announced: the mesh's own pace.
MEETING = 120


def _unnamed(window):
    return [c for c in window.shown() if c.role in (BUTTON, "check box", "text", "menu item") and not c.name]


def _speaker_line(window):
    """The room's "Voice message from NAME" line, without its direction
    marks, or None."""
    for text in window.texts():
        plain = "".join(ch for ch in text if ch not in "\u2066\u2067\u2068\u2069\u200e\u200f")
        if plain.startswith("Voice message from "):
            return plain
    return None


def _listening_switch(window):
    return next((c for c in window.shown() if c.role in ("check box", BUTTON) and c.name == LISTENING), None)


def _open_public_talkie(test, window):
    open_section(window, "Messages")
    window.press(BUTTON, OPTIONS)
    window.wait_until(lambda: window.find(BUTTON, ENTRY) is not None, f"the walkie-talkie entry on {window.name}")
    test.assertDrawn(window, "public-talkie-options")
    window.press(BUTTON, ENTRY)
    window.wait_for(BUTTON, HOLD, timeout=30)


def walk_public_talkie_and_voice_preview(test):
    from media_environment import use_sound_server  # noqa: E402
    from window_driver import pointer_to  # noqa: E402

    use_sound_server(test)

    test.own_displays = True
    first, second = test.two_contacts_joined_by_address()

    # B listens in the public room.
    _open_public_talkie(test, second)
    second.wait_until(lambda: _listening_switch(second) is not None, "the listening switch on b", timeout=30)
    test.assertFalse(_listening_switch(second).checked(), "listening is off when the page opens")
    second.press(_listening_switch(second).role, LISTENING)
    second.wait_until(lambda: _listening_switch(second).checked(), "listening on b", timeout=30)
    test.assertEqual(_unnamed(second), [], "every control of the public room is named")
    test.assertDrawn(second, "public-talkie-listening-b")

    # A accepts the notice, then holds to talk for three seconds.
    _open_public_talkie(test, first)
    first.wait_for(BUTTON, AGREE, timeout=30)
    test.assertEqual(_unnamed(first), [], "every control of the introduction is named")
    test.assertDrawn(first, "public-talkie-notice-a")
    first.press(BUTTON, AGREE)
    first.wait_until(lambda: first.find(BUTTON, AGREE) is None, "the notice accepted on a", timeout=30)
    first.wait_until(lambda: first.find(BUTTON, HOLD) is not None and first.find(BUTTON, HOLD).enabled(),
                     "a's talk button enabled", timeout=30)
    test.assertDrawn(first, "public-talkie-accepted-a")
    first.activate()
    x, y = first.find(BUTTON, HOLD).centre()
    subprocess.run(["xdotool", *pointer_to(x, y), "mousedown", "1"], check=True)
    try:
        # The button says "Hold to talk" (busy) while the microphone starts,
        # which takes seconds on a loaded machine, and "Release to send"
        # once it records: a person speaks from then.
        first.wait_until(lambda: first.find(BUTTON, RELEASE) is not None or RELEASE in first.texts(),
                         "a recording", timeout=30)
        # The walk's own three seconds of speech once recording, not a
        # measurement.
        time.sleep(3.0)
    finally:
        first._on_display()
        subprocess.run(["xdotool", "mouseup", "1"], check=True)
    first.wait_until(lambda: PUBLISHED in first.texts() or any(t in first.texts() for t in FAILURES),
                     "the hold's outcome on a", timeout=60)
    test.assertDrawn(first, "public-talkie-after-hold-a")
    test.assertIn(PUBLISHED, first.texts(), "the recording became a public post")

    # B, listening, plays it by itself.
    second.wait_until(lambda: _speaker_line(second) == f"Voice message from {A_NAME}", "b playing a's clip",
                      timeout=MEETING)
    test.assertDrawn(second, "public-talkie-heard-b")

    # B opens the post's preview from the area and plays it again.
    second.press(BUTTON, "Back")
    second.wait_until(lambda: second.find(BUTTON, VOICE) is not None, "the post's voice button on b", timeout=60)
    test.assertDrawn(second, "public-voice-card-b")
    second.press(BUTTON, VOICE)
    second.wait_for(BUTTON, PLAY, timeout=30)
    test.assertIn(A_NAME, second.texts(), "the preview names the author")
    test.assertEqual(_unnamed(second), [], "every control of the preview is named")
    test.assertDrawn(second, "public-voice-preview-b")
    second.wait_until(lambda: second.find(BUTTON, PLAY).enabled(), "the preview's play button enabled", timeout=30)
    second.press(BUTTON, PLAY)
    second.wait_until(lambda: second.find(BUTTON, "Cancel") is not None or second.find(BUTTON, PLAY).enabled(),
                      "the preview's run on b", timeout=60)
    test.assertDrawn(second, "public-voice-preview-played-b")
    test.assertNotIn("Something went wrong. Please try again.", second.texts())
    test.assertEqual(first.close(), 0)
    test.assertEqual(second.close(), 0)
