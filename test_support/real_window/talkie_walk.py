"""The private walkie-talkie opened from a conversation's menu, walked in the
real window.

A and B are joined by A's loopback address and A accepts B's chat request.
Each opens the other's conversation and, from its menu, the walkie-talkie
entry: the room's page shows the contact's name, the talk button with its
label, the listening switch (on from the start in a private room) and every
control named. B's room stays open while A's is open too; Back closes A's
room and returns to the conversation. A screenshot at each step; every wait
is bounded.

B, in front, then holds its talk button for a second with the pointer: the
session has no sound server, so the start ends in its failure text. (Over a
private PulseAudio server with a tone source the recording started but its
end never came within 30 s; see the notes.) The room's recording and playing
are the controller's and the page's tests.
"""

from private_internet_walk import open_conversation

BUTTON = "push button"
ACCEPT = "Accept"
A_NAME = "Ana Lee"
B_NAME = "Ben Okafor"
COMPOSER = "Write a message"
ENTRY = "Walkie-talkie"
HOLD = "Hold to talk"
LISTENING = "Listen to voice messages"
HINT = "Plays new voice clips one at a time while this screen is visible."
# What a hold of the talk button ends in: a clip sent, or (without a
# microphone that records) one of the start's failure texts.
AFTER_HOLD = ("Voice message added to the conversation.", "Permission is required to continue.",
              "Something went wrong. Please try again.")


def _open_room(window, verified=False):
    """The walkie-talkie from the open conversation's menu. `verified`: the
    contact was verified in person, so the menu offers no verification."""
    window.press(BUTTON, "Show menu")
    window.wait_until(lambda: window.find("menu item", ENTRY) is not None, "the walkie-talkie entry in the menu")
    if verified:
        assert not any(c.role == "menu item" and c.name.startswith("Verify in person") for c in window.shown()), \
            f"{window.name}'s menu still offers to verify a verified contact"
    window.click_settled(lambda: window.find("menu item", ENTRY), "the walkie-talkie entry")
    window.wait_for(BUTTON, HOLD, timeout=30)


def _unnamed(window):
    return [c for c in window.shown() if c.role in (BUTTON, "check box", "text", "menu item") and not c.name]


def walk_private_talkie_from_the_conversation(test):
    first, second = test.two_contacts_joined_by_address()

    for window, other in ((first, B_NAME), (second, A_NAME)):
        with test.subTest(room=window.name):
            open_conversation(window, other)
            test.assertDrawn(window, "talkie-conversation")
            _open_room(window)
            texts = window.texts()
            test.assertIn(other, texts, "the room is named after the contact")
            test.assertIn(ENTRY, texts, "the page's title")
            test.assertIn(HINT, texts, "the listening hint of a room with a player")
            test.assertEqual(_unnamed(window), [], "every control of the room is named")
            test.assertDrawn(window, "talkie-room-open")

    # B, in front, holds the talk button for a second with the pointer and
    # lifts it on the button: the hold is a talk of its own, not a tap.
    from window_driver import pointer_to  # noqa: E402
    import subprocess  # noqa: E402
    import time  # noqa: E402

    second.activate()
    x, y = second.find(BUTTON, HOLD).centre()
    subprocess.run(["xdotool", *pointer_to(x, y), "mousedown", "1"], check=True)
    time.sleep(1.0)
    subprocess.run(["xdotool", "mouseup", "1"], check=True)
    second.wait_until(lambda: any(t in second.texts() for t in AFTER_HOLD), "the hold's outcome on B", timeout=30)
    outcome = next(t for t in AFTER_HOLD if t in second.texts())
    print(f"talkie walk: the hold ended in: {outcome}", flush=True)
    test.assertDrawn(second, "talkie-after-hold")

    # Back closes A's room; B's stays open.
    first.press(BUTTON, "Back")
    first.wait_for("text", COMPOSER, timeout=30)
    test.assertIsNone(first.find(BUTTON, HOLD), "the room's page is gone")
    test.assertIsNotNone(second.find(BUTTON, HOLD), "B's room is still open")
    test.assertDrawn(first, "talkie-room-closed")
    test.assertDrawn(second, "talkie-room-still-open")
    test.assertEqual(first.close(), 0)
    test.assertEqual(second.close(), 0)


def _two_members_of_a_group(test, verified=False):
    """A makes a group with B, whom it accepted, and B joins it; both show
    its two members. `verified`: A and B verify each other in person first,
    from their conversations. Answers (A, B)."""
    import group_walk as group  # noqa: E402

    first, second = test.two_homes_joined_by_address()
    first.press(BUTTON, ACCEPT, timeout=group.MEETING)
    for window, other in ((first, B_NAME), (second, A_NAME)):
        window.wait_until(lambda w=window, o=other: group._card_of(w, o) is not None, f"{other} listed",
                          timeout=group.MEETING)
    if verified:
        from verify_walk import verify_in_person  # noqa: E402

        verify_in_person(test, first, second, test.assertDrawn)
        for window in (first, second):
            window.press(BUTTON, "Back", opens="Chats")
            window.wait_for("label", "Chats")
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
    return first, second


def _open_group_room(window):
    """The group's walkie-talkie, from the group conversation's actions menu."""
    import group_walk as group  # noqa: E402

    group._open_group(window)
    window.click_settled(lambda: group._menu_button(window), f"the actions menu on {window.name}")
    window.wait_until(lambda: window.find("menu item", ENTRY) is not None, "the walkie-talkie entry in the group's menu")
    window.click_settled(lambda: window.find("menu item", ENTRY), "the group's walkie-talkie entry")
    window.wait_for(BUTTON, HOLD, timeout=30)


def walk_group_talkie_from_the_group_menu(test):
    """A makes a group with B, B joins it, and each opens the group's
    walkie-talkie from the group conversation's actions menu: the page is
    named after the group and every control is named; Back returns to the
    group's conversation."""
    import group_walk as group  # noqa: E402

    first, second = _two_members_of_a_group(test)
    for window in (first, second):
        with test.subTest(group_room=window.name):
            _open_group_room(window)
            texts = window.texts()
            test.assertIn(group.GROUP, texts, "the room is named after the group")
            test.assertEqual(_unnamed(window), [], "every control of the group's room is named")
            test.assertDrawn(window, "talkie-group-room-open")

    first.press(BUTTON, "Back")
    first.wait_for("text", group.COMPOSER, timeout=30)
    test.assertDrawn(first, "talkie-group-room-closed")
    test.assertEqual(second.close(), 0)
    test.assertEqual(first.close(), 0)



LIVE_HOLD = "Hold to talk live"
LIVE_LISTEN = "Listen live"
# A live burst's countdown: ten seconds at most, one digit after "0:0".
LIVE_REMAINING = "Time remaining: 0:0"


def _live_switch(window):
    return next((c for c in window.shown() if c.role in ("check box", BUTTON) and c.name == LIVE_LISTEN), None)


def _set_live_listening(window, on):
    if _live_switch(window).checked() != on:
        window.press(_live_switch(window).role, LIVE_LISTEN)
    window.wait_until(lambda: _live_switch(window) is not None and _live_switch(window).checked() == on,
                      f"live listening {'on' if on else 'off'} on {window.name}", timeout=30)


def _speaker_line(window):
    """The room's "Voice message from NAME" line, its name's direction
    marks left out, or None."""
    for text in window.texts():
        plain = "".join(ch for ch in text if ch not in "\u2066\u2067\u2068\u2069\u200e\u200f")
        if plain.startswith("Voice message from "):
            return plain
    return None


def walk_live_talkie_between_two_instances(test):
    """The live peer-to-peer mode of the private room between two instances
    joined by address, over their LAN link, each with a PulseAudio server of
    the walk's own whose microphone hears a 440 Hz tone. Each instance has a
    display of its own (B's a second desktop, to the right of A's on every
    screenshot), so both rooms are in front at once: a room is live only
    while its window is in front.

    B's room binds the contact's live talkie port and shows the "Listen
    live" switch, named and off; the user switches it on, off and on again.
    A's room then offers "Hold to talk live"; A holds it with the pointer,
    B hears A live and shows "Voice message from Ana Lee"; A lets go and
    B's line goes. B's window then leaves the front (minimized): B's room is
    no longer live, so A, in front, offers clips only."""
    import subprocess  # noqa: E402

    from media_environment import use_sound_server  # noqa: E402
    from window_driver import pointer_to  # noqa: E402

    # Every start below takes the sound server from the environment.
    use_sound_server(test)

    test.own_displays = True
    first, second = test.two_contacts_joined_by_address()
    for window, other in ((first, B_NAME), (second, A_NAME)):
        open_conversation(window, other)
        _open_room(window)

    # B's room is live over the LAN link.
    second.activate()
    second.wait_until(lambda: _live_switch(second) is not None, "the live listening switch on b", timeout=60)
    test.assertFalse(_live_switch(second).checked(), "live listening starts off")
    test.assertEqual(_unnamed(second), [], "every control of the live room is named")
    test.assertDrawn(second, "talkie-live-offered-b")
    _set_live_listening(second, True)
    test.assertDrawn(second, "talkie-live-listening-b")
    _set_live_listening(second, False)
    test.assertDrawn(second, "talkie-live-off-b")
    _set_live_listening(second, True)

    # B listens live with its window in front: A's room, in front on its
    # own display, offers to talk live.
    first.wait_until(lambda: first.find(BUTTON, LIVE_HOLD) is not None and first.find(BUTTON, LIVE_HOLD).enabled(),
                     "A's live talk button", timeout=60)
    test.assertEqual(_unnamed(first), [], "every control of the live room is named")
    test.assertDrawn(first, "talkie-live-offered-a")
    first.activate()
    x, y = first.find(BUTTON, LIVE_HOLD).centre()
    subprocess.run(["xdotool", *pointer_to(x, y), "mousedown", "1"], check=True)
    try:
        second.wait_until(lambda: _speaker_line(second) == f"Voice message from {A_NAME}", "B hearing A live",
                          timeout=90)
        test.assertDrawn(second, "talkie-live-heard-b")
        # Three seconds of the burst's ten gone, by A's own countdown.
        first.wait_until(lambda: any(t.startswith(LIVE_REMAINING) and len(t) == len(LIVE_REMAINING) + 1
                                     and t[-1] in "0123456" for t in first.texts()),
                         "A's live burst three seconds in", timeout=60)
        test.assertEqual(_speaker_line(second), f"Voice message from {A_NAME}", "B hears A all through the hold")
        test.assertDrawn(second, "talkie-live-held-b")
    finally:
        # On A's display, where the button is held.
        first._on_display()
        subprocess.run(["xdotool", "mouseup", "1"], check=True)
    second.wait_until(lambda: _speaker_line(second) is None, "B's live line gone after the release", timeout=60)
    test.assertDrawn(second, "talkie-live-released-b")

    # B leaves live listening: A has nobody to talk live to, and offers clips.
    _set_live_listening(second, False)
    first.wait_until(lambda: first.find(BUTTON, LIVE_HOLD) is None and first.find(BUTTON, HOLD) is not None
                     and first.find(BUTTON, HOLD).enabled(), "A's clip button once B stopped listening live",
                     timeout=60)
    test.assertDrawn(first, "talkie-live-b-not-listening-a")
    _set_live_listening(second, True)
    first.wait_until(lambda: first.find(BUTTON, LIVE_HOLD) is not None and first.find(BUTTON, LIVE_HOLD).enabled(),
                     "A's live talk button once B listened live again", timeout=60)

    # B's window leaves the front: its room is no longer live, so A offers
    # clips only.
    second.minimize()
    first.wait_until(lambda: first.find(BUTTON, LIVE_HOLD) is None and first.find(BUTTON, HOLD) is not None
                     and first.find(BUTTON, HOLD).enabled(), "A's clip button once B left the front", timeout=60)
    test.assertIsNotNone(_live_switch(first), "A's own live listening stays offered")
    test.assertDrawn(first, "talkie-live-b-behind-a")
    second.restore()
    test.assertEqual(first.close(), 0)
    test.assertEqual(second.close(), 0)


RECORDING = "is recording a voice message"
REMAINING = "Time remaining: 0:"
SENT = "Voice message added to the conversation."
RELEASE = "Release to send"


def _plain(text):
    return "".join(ch for ch in text if ch not in "\u2066\u2067\u2068\u2069\u200e\u200f")


def _speaker_sink(test, server):
    """A second silent sink, made the server's default, whose monitor hears
    only what the instances play (their players take the server's default
    sink by name). The tone's own stream followed the default there: it is
    moved back to the microphone's sink, which pins it. Answers the
    speaker's monitor."""
    import subprocess  # noqa: E402

    def pactl(*arguments):
        return subprocess.run(["pactl", "--server", server, *arguments], check=True, timeout=30,
                              capture_output=True, text=True).stdout

    pactl("load-module", "module-null-sink", "sink_name=speaker")
    pactl("set-default-sink", "speaker")
    for line in pactl("list", "short", "sink-inputs").splitlines():
        fields = line.split("\t")
        if any(field.startswith("module-sine") for field in fields):
            pactl("move-sink-input", fields[0], "silence")
    return "speaker.monitor"


class _Monitor:
    """Records a source of the walk's sound server to a raw file (16-bit,
    8 kHz, mono) until stopped."""

    RATE = 8000

    def __init__(self, test, server, source, name):
        import os  # noqa: E402
        import subprocess  # noqa: E402

        self.path = os.path.join(test.folder, name + ".raw")
        self.judged = []
        self.file = open(self.path, "wb")
        self.process = subprocess.Popen(
            ["parec", "--server", server, "-d", source, "--raw", "--format=s16le", f"--rate={self.RATE}",
             "--channels=1", "--latency-msec=50"], stdout=self.file, stderr=subprocess.DEVNULL)
        test.addCleanup(self.stop)

    def stop(self):
        import subprocess  # noqa: E402

        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if not self.file.closed:
            self.file.close()

    def toned_blocks(self):
        """For each 100 ms block recorded so far, whether it holds the tone
        (media_environment.toned_blocks). Blocks already judged are kept."""
        import array  # noqa: E402

        from media_environment import toned_blocks  # noqa: E402

        if not self.file.closed:
            self.file.flush()
        block = self.RATE // 10
        with open(self.path, "rb") as file:
            file.seek(len(self.judged) * block * 2)
            data = file.read()
        samples = array.array("h")
        samples.frombytes(data[: len(data) - len(data) % (block * 2)])
        self.judged.extend(toned_blocks(samples, self.RATE))
        return self.judged

    def tone_seconds(self):
        return sum(self.toned_blocks()) / 10


def _hold_and_hear(test, speaker, hearer, server, monitor_source, label, named=False):
    """The speaker holds "Hold to talk" three seconds with the pointer; the
    hearer's open room shows the speaker recording with the floor's
    countdown, then plays the clip, which the monitor of its sink records
    as the tone."""
    import subprocess  # noqa: E402
    import time  # noqa: E402

    from window_driver import pointer_to  # noqa: E402

    for window in (speaker, hearer):
        window.wait_until(lambda w=window: w.find(BUTTON, HOLD) is not None and w.find(BUTTON, HOLD).enabled(),
                          f"the talk button enabled on {window.name}", timeout=60)
    monitor = _Monitor(test, server, monitor_source, f"{label}-sink-monitor")
    speaker.activate()
    x, y = speaker.find(BUTTON, HOLD).centre()
    subprocess.run(["xdotool", *pointer_to(x, y), "mousedown", "1"], check=True)
    pressed = time.monotonic()
    try:
        # The button says "Hold to talk" (busy) while the microphone starts
        # and "Release to send" once it records: a person speaks from then.
        speaker.wait_until(lambda: RELEASE in speaker.texts() or speaker.find(BUTTON, RELEASE) is not None,
                           f"{speaker.name} recording", timeout=30)
        recording = time.monotonic()
        hearer.wait_until(lambda: any(RECORDING in _plain(t) and A_NAME in _plain(t) for t in hearer.texts())
                          and any(t.startswith(REMAINING) for t in hearer.texts()),
                          f"{A_NAME} recording with the floor's countdown on {hearer.name}", timeout=30)
        test.assertDrawn(hearer, f"{label}-recording-b")
        # The walk's own three seconds of speech once recording (longer when
        # the steps above took longer), not a measurement.
        time.sleep(max(0.0, 3.0 - (time.monotonic() - recording)))
    finally:
        speaker._on_display()
        subprocess.run(["xdotool", "mouseup", "1"], check=True)
    held = time.monotonic() - pressed
    spoken = time.monotonic() - recording
    speaker.wait_until(lambda: SENT in speaker.texts() or any(t in speaker.texts() for t in AFTER_HOLD),
                       f"the hold's outcome on {speaker.name}", timeout=60)
    test.assertDrawn(speaker, f"{label}-after-hold-a")
    test.assertIn(SENT, speaker.texts(), "the hold became a voice message")
    if named:
        # A group's room names the clip's author while it plays.
        hearer.wait_until(lambda: any(_plain(t) == f"Voice message from {A_NAME}" for t in hearer.texts()),
                          f"{hearer.name} playing {A_NAME}'s clip", timeout=120)
        test.assertDrawn(hearer, f"{label}-playing-b")
    # The sink is silent but for the clip.
    hearer.wait_until(lambda: monitor.tone_seconds() >= 0.5, f"the tone on {hearer.name}'s sink", timeout=120)
    if not named:
        test.assertDrawn(hearer, f"{label}-playing-b")
    # The clip's end: a second of the sink without the tone.
    hearer.wait_until(lambda: len(monitor.toned_blocks()) >= 10 and not any(monitor.toned_blocks()[-10:]),
                      f"the clip's end on {hearer.name}", timeout=60)
    monitor.stop()
    heard = monitor.tone_seconds()
    print(f"talkie walk: {label}: held {held:.1f} s, {spoken:.1f} s of it recording, {hearer.name}'s sink played "
          f"the tone for {heard:.1f} s", flush=True)
    # All that was said while the button said "Release to send" is heard
    # (the clip also keeps half a second after the release; a 100 ms block
    # at either end may hold too little of the tone to count): a clip cut
    # in its encoding or its playback falls short.
    test.assertGreaterEqual(heard, spoken - 0.5, "the whole recording played")
    # Twice that would be a second playback.
    test.assertLess(heard, 1.5 * held, "the clip played once")
    test.assertFalse(any(_plain(t).startswith("Voice message from ") for t in hearer.texts()),
                     "no clip plays any more")
    test.assertDrawn(hearer, f"{label}-played-b")


def _sound_with_speaker(test):
    """The walk's sound server (a tone microphone) with a speaker sink of
    its own, named to every instance started after this. Answers (server,
    the speaker's monitor)."""
    from media_environment import use_sound_server  # noqa: E402

    server = use_sound_server(test)
    monitor = _speaker_sink(test, server)
    return server, monitor


def walk_private_talkie_heard_on_the_other_side(test):
    """A and B, joined by address and verified in person, each on a
    display of its own (a room hears and records only while its window is
    in front) and with the walk's sound server, whose microphone hears a
    440 Hz tone and whose speaker sink's monitor is recorded. Each opens
    the other's walkie-talkie from the conversation's menu, which no longer
    offers to verify; A holds "Hold to talk" until it says "Release to
    send", then three seconds more; B's open room shows A recording with
    the floor's countdown, then plays the clip by itself, and B's sink
    plays all of the recorded tone. A screenshot at each step."""
    from verify_walk import verify_in_person  # noqa: E402

    server, monitor = _sound_with_speaker(test)
    test.own_displays = True
    first, second = test.two_contacts_joined_by_address()
    verify_in_person(test, first, second, test.assertDrawn)
    for window in (first, second):
        _open_room(window, verified=True)
        test.assertEqual(_unnamed(window), [], "every control of the room is named")
        test.assertDrawn(window, f"talkie-heard-open-{window.name}")
    _hold_and_hear(test, first, second, server, monitor, "talkie-heard")
    test.assertEqual(first.close(), 0)
    test.assertEqual(second.close(), 0)


def walk_group_talkie_heard_on_the_other_side(test):
    """The same in a group of the two, verified in person first: each
    opens the group's walkie-talkie from the group's menu, A holds "Hold to
    talk" for three seconds of recording, B's open room shows A recording
    with the floor's countdown, then plays the clip by itself ("Voice
    message from Ana Lee") and B's sink plays all of the recorded tone."""
    server, monitor = _sound_with_speaker(test)
    test.own_displays = True
    first, second = _two_members_of_a_group(test, verified=True)
    for window in (first, second):
        _open_group_room(window)
        test.assertEqual(_unnamed(window), [], "every control of the group's room is named")
        test.assertDrawn(window, f"talkie-group-heard-open-{window.name}")
    _hold_and_hear(test, first, second, server, monitor, "talkie-group-heard", named=True)
    test.assertEqual(first.close(), 0)
    test.assertEqual(second.close(), 0)
