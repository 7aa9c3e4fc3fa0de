"""The ulvoxen executable a user starts, in a real window on a display with a
window manager, worked through its accessibility tree as a person (or a
screen reader) does: the start-up screen and the welcome page are drawn, a
second instance on the same profile stops at the bare failure screen, and a
profile whose wrapped history key is gone offers retry and a restart without
history that reaches the welcome page, and a fresh profile walks through the
age gate (a date typed in the locale's order), the community rules, the
profile form and the setup step to the home, which the next start opens
without the age gate, and which a person without a mouse goes through with
Tab, Enter, Space and Escape alone; every entry of the settings tab opens its page,
dialog or named placeholder, the emergency erase stopping at its
confirmation; two instances on one display, each with a home of
its own, pair by the address one of them shows: A shares its loopback
address, B types it and joins, A accepts B's request card, both list the
other as a contact, the contact's row opens the conversation, where a text,
a reaction, a quoted reply, then each way a quick message, a file picked in
the file dialog and a contact card go across (and a photo, whose thumbnail
a screen reader finds), A asks to verify in person
(its request and B's each a card above the conversation, B's opening the
pairing dialog), and the saved contacts list it; two instances also pair
through the invitation page, B reading A's QR code from a picture, and each
page ends on "Contact added"; and the
new-conversation sheet opens the in-person page, which searches. The first run
also goes to the home and its settings tab in Arabic and Urdu, mirrored, and
in Hindi, Ukrainian and Brazilian Portuguese, named from their catalogue
files.

Run inside real_window_session.sh:
    real_window_session.sh DIR /usr/bin/python3 real_window_test.py \\
        --executable build/dev/shell/app/ulvoxen --shots DIR/shots [unittest arguments]
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test_support", "real_window"))

from window_driver import Desktop, UlvoxenWindow, keyring_held, pointer_to, process_state  # noqa: E402

OPTIONS = argparse.Namespace(executable=None, shots=None)

LOOPBACK_URI = "ws://127."
# Where the second of two windows side by side stands on the screen.
SIDE_BY_SIDE = 1024
OPENING = "Opening Ulvoxen…"
FAILURE_TITLE = "Unable to start"
RETRY = "Retry"
RESTART = "Erase and start over"
CONFIRM_RESTART = "Clear"
WELCOME = "Welcome to Ulvoxen!"
START = "Get started"
BUTTON = "push button"
AGE_TITLE = "What is your date of birth?"
BIRTH_DATE = "Date of birth"
CONTINUE = "Continue"
AGREE = "Accept and continue"
NICKNAME = "Your nickname"
SOCIABLE = "Sociable mode"
MOMENTS = "Moments"
SOCIABLE_ROLE = "check box"
FINISH = "Finish"

# A drawn page has text, an icon and antialiased edges; a blank window is one
# flat colour. Ten is far below what any page shows and far above blank.
MIN_WINDOW_COLOURS = 10
CONNECTION_OPTIONS = "Connection options, Ready to connect without Internet"
JOIN_ADDRESS = "Address shared by another device"
ACCEPT = "Accept"
VERIFY = "Verify in person"
CODES_MATCH = "Codes match"
COMPARE_CODE = "Compare this code with the other person"



def english_only(texts):
    """The English plain texts that `texts` words otherwise: one of them on
    screen is a text the window failed to translate. Names and words the
    language writes as English does (Ulvoxen, OK) are not among them."""
    from catalogue_texts import CATALOGUE  # noqa: E402

    with open(os.path.join(CATALOGUE, "en.json"), encoding="utf-8") as file:
        english = json.load(file)
    return {
        text
        for key, text in english.items()
        if not key.startswith("@") and "{" not in text and text.strip() and texts[key] != text
    }

def receiver_action(window, text, name):
    """The button named so inside the bubble of that text (a panel named
    after its text and time), while it is in view; None otherwise."""
    inside = False
    for c in window.shown():
        if c.role == "panel":
            inside = c.name.startswith(text + ",")
        elif inside and c.role == BUTTON and c.name == name and window.in_view(c):
            return c
    return None


class RealWindowTest(unittest.TestCase):
    def setUp(self):
        self.folder = os.path.join(OPTIONS.shots, self.id().split(".")[-1])
        shutil.rmtree(self.folder, ignore_errors=True)
        self.windows = []
        # A walk that needs both windows in front at once (a live talkie or
        # video runs only while its window is in front) sets this before
        # its instances start: each second user's window then stands on a
        # desktop of its own (its own display and window manager), shown to
        # the right of the first window on every screenshot.
        self.own_displays = False
        self.desktop = None
        # Per instance name, a loopback alias it hosts on alone
        # (ULVOXEN_LAN_ADDRESS): an address its LAN host lists, as a
        # device on Wi-Fi lists its own, where 127.0.0.1 is never listed.
        self.lan_addresses = {}

    def tearDown(self):
        running = [window for window in self.windows if window.running()]
        if running and self.failed():
            # What the screen showed when the step gave up: the assertion
            # names the controls, not where they stood or what covered them.
            try:
                print(f"--- the screen at the failure: {running[0].screenshot('failure')}", file=sys.stderr)
            except Exception as error:  # noqa: BLE001 - the report must not hide the failure
                print(f"--- no screenshot at the failure: {error}", file=sys.stderr)
        for window in running:
            window.kill()
        if self.desktop is not None:
            self.desktop.close()
        # An instance's own account of a failure (a sanitizer report, the
        # warning before a hang) is in its log, not in the assertion: a
        # failed case prints every start's tail and sanitizer lines.
        if self.failed():
            for window in self.windows:
                print(window.report(), file=sys.stderr, flush=True)

    def failed(self):
        """Whether this case (or one of its subtests) failed so far: each
        part of a case starts its outcome afresh, so tearDown reads the
        result's lists."""
        result = self._outcome.result
        return any(getattr(test, "test_case", test) is self for test, _ in result.failures + result.errors)

    def start(self, name="ulvoxen", environment=None, profile="profile", own_session=False):
        desktop = None
        if own_session and self.own_displays:
            if self.desktop is None:
                # As wide as the first window's place on the screenshot
                # (it stands at 0, 0, the second one at 1024, 0).
                self.desktop = Desktop(os.path.join(self.folder, "second-desktop"), offset=SIDE_BY_SIDE,
                                       width=SIDE_BY_SIDE, height=int(os.environ.get("HEIGHT", "768")))
            desktop = self.desktop
        if name in self.lan_addresses:
            environment = dict(environment or {}, ULVOXEN_LAN_ADDRESS=self.lan_addresses[name])
        window = UlvoxenWindow(
            OPTIONS.executable,
            os.path.join(self.folder, profile),
            self.folder,
            environment=environment,
            name=name,
            own_session=own_session,
            desktop=desktop,
        )
        self.windows.append(window)
        return window

    def assertDrawn(self, window, label):
        # The tree shows a page as soon as it is visible; its pixels follow
        # with the next frame, which a loaded machine paints later. A page
        # that is never painted stays blank and fails after the bound.
        deadline = time.monotonic() + 15
        while True:
            shot = window.screenshot(label)
            colours = window.window_colours(shot)
            if colours >= MIN_WINDOW_COLOURS or time.monotonic() > deadline:
                break
        self.assertGreaterEqual(colours, MIN_WINDOW_COLOURS, f"{shot} shows a blank window")

    def key_file(self, window):
        return os.path.join(window.data_folder(), "native-keys", "history-key")

    def first_start(self, environment=None, name="ulvoxen"):
        # The keyring answers only once the start-up screen was seen: the
        # start waits on the history key there, however fast the machine.
        with keyring_held():
            window = self.start(name, environment)
            window.wait_for("label", OPENING)
            self.assertDrawn(window, "startup")
        window.wait_for(BUTTON, START)
        self.assertIn(WELCOME, window.texts())
        self.assertDrawn(window, "welcome")
        return window

    def test_a_held_keyring_outlives_the_hang_up_of_the_runs_stopped_jobs(self):
        # When the command that started a run ends, its stopped jobs are
        # hung up (SIGHUP, then SIGCONT), as a job-control shell does: a
        # keyring that was one of them ended in the middle of a first start.
        with keyring_held():
            group = os.getpgid(0)
            for entry in os.listdir("/proc"):
                if not entry.isdigit() or int(entry) == os.getpid():
                    continue
                try:
                    if os.getpgid(int(entry)) == group and process_state(int(entry)) == "T":
                        os.kill(int(entry), signal.SIGHUP)
                        os.kill(int(entry), signal.SIGCONT)
                except OSError:
                    continue  # it ended while it was read
            window = self.start()
            window.wait_for("label", OPENING)
        window.wait_for(BUTTON, START)
        self.assertEqual(window.close(), 0)

    def test_a_first_start_draws_the_start_up_screen_then_the_welcome_page(self):
        for backend in ("", "software"):
            with self.subTest(backend=backend or "default"):
                window = self.first_start({"QT_QUICK_BACKEND": backend} if backend else None, backend or "default")
                self.assertTrue(os.path.exists(self.key_file(window)))
                self.assertEqual(window.close(), 0)
                # The next case starts from a fresh profile.
                os.rename(os.path.join(self.folder, "profile"), os.path.join(self.folder, f"profile-{backend or 'default'}"))

    def test_the_welcome_page_leads_on_when_its_button_is_pressed(self):
        window = self.first_start()
        window.press(BUTTON, START)
        window.wait_until(lambda: WELCOME not in window.texts(), "leaving the welcome page")
        self.assertDrawn(window, "after-welcome")

    def test_the_first_run_goes_through_the_age_gate_rules_and_profile_to_a_saved_profile(self):
        window = self.first_start()
        from first_run_walk import walk_first_run  # noqa: E402

        walk_first_run(window, lambda label: self.assertDrawn(window, label))
        self.assertEqual(window.close(), 0)

        again = self.start(name="second-start")
        again.wait_for("label", "Chats")
        texts = again.texts()
        self.assertNotIn(AGE_TITLE, texts)
        self.assertNotIn(WELCOME, texts)
        self.assertDrawn(again, "second-start")
        self.assertEqual(again.close(), 0)

    def test_a_fresh_profile_offers_to_receive_a_moved_one_and_shows_its_code(self):
        # A network of loopback only: the named address is the one the link offers.
        window = self.first_start(environment={"ULVOXEN_LAN_ADDRESS": "127.0.0.7"})
        from first_run_walk import ENGLISH, typed_birth_date, example_pattern  # noqa: E402

        texts = ENGLISH
        window.wait_for(BUTTON, texts["startAction"])
        window.press(BUTTON, texts["startAction"], opens=texts["birthDateTitle"])
        window.wait_for(BUTTON, texts["birthDateLabel"])
        window.press(BUTTON, texts["birthDateLabel"])
        window.wait_for("text", texts["birthDateLabel"])
        example_hint = example_pattern(texts)
        example = next((m.group(1) for m in map(example_hint.match, window.texts()) if m), "02/03/2001")
        window.type_into("text", texts["birthDateLabel"], typed_birth_date(example, False, "1990"))
        window.press(BUTTON, "OK")
        window.wait_until(lambda: window.find("text", texts["birthDateLabel"]) is None, "closing the date picker")
        window.press(BUTTON, texts["continueAction"], opens=texts["communityTitle"])
        window.wait_for(BUTTON, texts["communityAgree"])
        window.press(BUTTON, texts["communityAgree"], opens=texts["login_title"])
        # The profile page of a fresh device offers to take a moved profile.
        window.wait_for(BUTTON, texts["profileTransferFromPhone"])
        self.assertDrawn(window, "profile-with-transfer")
        window.press(BUTTON, texts["profileTransferFromPhone"])
        window.wait_for(BUTTON, texts["profileTransferShowCode"])
        self.assertDrawn(window, "receiver-idle")
        # The receiver's endpoint, its receiver and its link exist: the code shows.
        window.press(BUTTON, texts["profileTransferShowCode"])
        window.wait_until(lambda: window.find(BUTTON, texts["profileTransferShowCode"]) is None, "showing the code")
        self.assertDrawn(window, "receiver-code")
        self.assertEqual(window.close(), 0)

    def test_a_profile_moves_with_its_contact_and_photo_to_a_fresh_instance_that_shows_its_code(self):
        from profile_move_walk import walk_profile_move  # noqa: E402

        first, second = walk_profile_move(self)
        self.assertEqual(second.close(), 0)
        self.assertEqual(first.close(), 0)

    def test_the_first_run_goes_to_the_home_with_the_keyboard_alone(self):
        window = self.first_start()
        from keyboard_walk import walk_first_run_by_keyboard  # noqa: E402

        walk_first_run_by_keyboard(window, lambda label: self.assertDrawn(window, label))
        self.assertEqual(window.close(), 0)

    def walk_first_run_in(self, languages, no_english=False):
        """The window takes the system's language: every control the walk
        presses is named from that language's catalogue file, and Qt's own
        buttons (the date picker's OK) come from Qt's translations. A
        right-to-left language mirrors the window, so the picker's OK stands
        left of its Cancel; its date is typed on a Latin keyboard, in ASCII
        digits. From the home the walk opens the settings tab. With
        `no_english`, no step shows an English text that the language's file
        words otherwise."""
        from catalogue_texts import CatalogueTexts  # noqa: E402
        from first_run_walk import walk_first_run  # noqa: E402

        for locale, system, ok, mirrored in languages:
            with self.subTest(locale=locale):
                texts = CatalogueTexts(locale)
                # The date picker's own button is Qt's word, not the file's.
                english = english_only(texts) - {ok} if no_english else set()
                environment = {"LANG": system, "LC_ALL": system, "LANGUAGE": locale}
                with keyring_held():
                    window = self.start(name=locale, environment=environment, profile="profile-" + locale)
                    window.wait_for("label", texts["startupOpening"])
                    self.assertDrawn(window, "startup")
                sides = {}

                def shot(label, window=window, texts=texts, ok=ok, sides=sides, english=english):
                    if label == "date-typed":
                        sides["ok"] = window.find(BUTTON, ok).centre()[0]
                        sides["cancel"] = window.find(BUTTON, texts["cancel"]).centre()[0]
                    self.assertDrawn(window, label)
                    self.assertFalse(english & set(window.texts()), f"English on the {label} step in {locale}")

                walk_first_run(window, shot, texts=texts, ok=ok, ascii_digits=mirrored)
                self.assertEqual(sides["ok"] < sides["cancel"], mirrored, f"the picker's buttons in {locale}: {sides}")
                self.assertIn(texts["conversationListTitle"], window.texts())
                self.assertNotIn("Chats", window.texts())
                window.press(BUTTON, texts["settings"], opens=texts["settings"])
                self.assertDrawn(window, "settings")
                self.assertFalse(english & set(window.texts()), f"English on the settings tab in {locale}")
                # The connection panel, from the settings' connection options.
                entry = texts["connectionOptions"] + ", " + texts["connectionOfflineReady"]
                window.reveal(BUTTON, entry)
                window.press(BUTTON, entry)
                window.wait_for("label", texts["connectionOptions"])
                self.assertDrawn(window, "connection-panel")
                self.assertFalse(english & set(window.texts()), f"English on the connection panel in {locale}")
                # The panel's own button: the last of that name (a button
                # behind it may read the same, as the Bitchat tile's "Turn
                # off" does in Urdu).
                window.click_settled(
                    lambda: ([c for c in window.shown() if c.role == BUTTON and c.name == texts["close"]] or [None])[-1],
                    "the connection panel's close")
                window.wait_until(lambda: texts["connectionOptions"] not in window.texts(), "closing the connection panel")
                self.assertEqual(window.close(), 0)

    def test_the_first_run_reaches_the_home_in_arabic_right_to_left_and_in_hindi(self):
        self.walk_first_run_in(
            (
                ("ar", "ar_EG.UTF-8", "\u062d\u0633\u0646\u064b\u0627", True),
                ("hi", "hi_IN.UTF-8", "OK", False),
            )
        )

    def test_the_first_run_reaches_the_home_in_ukrainian_and_in_brazilian_portuguese(self):
        self.walk_first_run_in((("uk", "uk_UA.UTF-8", "OK", False), ("pt_BR", "pt_BR.UTF-8", "OK", False)),
                               no_english=True)

    def test_the_first_run_reaches_the_home_in_urdu_right_to_left(self):
        self.walk_first_run_in((("ur", "ur_PK.UTF-8", "OK", True),))
        # And the welcome page in Traditional Chinese for Taiwan, a variant
        # that answers its own texts and its parent's for the rest.
        from catalogue_texts import CatalogueTexts  # noqa: E402

        texts = CatalogueTexts("zh_TW")
        environment = {"LANG": "zh_TW.UTF-8", "LC_ALL": "zh_TW.UTF-8", "LANGUAGE": "zh_TW"}
        window = self.start(name="zh_TW", environment=environment, profile="profile-zh_TW")
        window.wait_for(BUTTON, texts["startAction"])
        self.assertDrawn(window, "welcome-zh_TW")
        self.assertEqual(window.close(), 0)

    def test_the_first_run_reaches_the_home_in_shahmukhi_right_to_left(self):
        # Punjabi of Pakistan, in the Perso-Arabic script: a variant whose
        # every text on these pages is its own, none its Gurmukhi parent's.
        self.walk_first_run_in((("pa_Arab", "pa_PK.UTF-8", "OK", True),), no_english=True)

    def test_the_home_tabs_and_both_profile_switches_survive_a_restart(self):
        window = self.first_start()
        from first_run_walk import read_switches, walk_first_run, walk_home  # noqa: E402

        walk_first_run(window, lambda label: self.assertDrawn(window, label))
        flipped = walk_home(window, lambda label: self.assertDrawn(window, label))
        # The home's SOS button opens the SOS dialog over the home, which
        # Escape closes without sending anything.
        window.press(BUTTON, "Chats", opens="Chats")
        window.press(BUTTON, "Send SOS")
        dialog = lambda: next((c for c in window.shown() if c.role == "dialog"), None)  # noqa: E731
        window.wait_until(lambda: dialog() is not None, "the SOS dialog opening")
        self.assertDrawn(window, "home-sos-dialog")
        window.key("Escape")
        window.wait_until(lambda: dialog() is None, "Escape closing the SOS dialog")
        self.assertEqual(window.close(), 0)

        again = self.start(name="home-restart")
        again.wait_for("label", "Chats")
        self.assertEqual(read_switches(again), flipped, "the switches are stored the moment they flip")
        self.assertDrawn(again, "switches-read-back")
        self.assertEqual(again.close(), 0)

    def sociable_switch(self, window):
        """The settings tab's sociable mode switch, scrolled into view."""
        window.press(BUTTON, "Settings", opens="Settings")
        window.reveal(SOCIABLE_ROLE, SOCIABLE)
        return window.find(SOCIABLE_ROLE, SOCIABLE)

    def test_the_settings_tile_turns_sociable_mode_on_for_an_adult_keeps_it_after_a_restart_then_off(self):
        window = self.first_start()
        from first_run_walk import ticked, walk_first_run  # noqa: E402

        walk_first_run(window, lambda label: self.assertDrawn(window, label))
        switch = self.sociable_switch(window)
        self.assertIsNotNone(switch, "the settings tab offers sociable mode")
        self.assertFalse(switch.checked(), "sociable mode starts off")
        self.assertDrawn(window, "sociable-off")
        window.press(SOCIABLE_ROLE, SOCIABLE)
        window.wait_until(lambda: ticked(window, SOCIABLE_ROLE, SOCIABLE) is True, "sociable mode turning on")
        self.assertDrawn(window, "sociable-on")
        # With sociable mode on, the home's Moments button shows on Chats.
        window.press(BUTTON, "Chats", opens="Chats")
        window.wait_for(BUTTON, MOMENTS)
        self.assertDrawn(window, "moments-button")
        self.assertEqual(window.close(), 0)

        again = self.start(name="sociable-restart")
        again.wait_for("label", "Chats")
        self.sociable_switch(again)
        again.wait_until(lambda: ticked(again, SOCIABLE_ROLE, SOCIABLE) is True, "sociable mode kept on")
        self.assertDrawn(again, "sociable-kept-on")
        again.press(SOCIABLE_ROLE, SOCIABLE)
        again.wait_until(lambda: ticked(again, SOCIABLE_ROLE, SOCIABLE) is False, "sociable mode turning off")
        self.assertDrawn(again, "sociable-off-again")
        again.press(BUTTON, "Chats", opens="Chats")
        again.wait_until(lambda: again.find(BUTTON, MOMENTS) is None, "the Moments button going with sociable mode")
        self.assertEqual(again.close(), 0)

    def test_the_bitchat_information_card_and_the_settings_tile_choose_the_mode_and_the_nickname(self):
        window = self.first_start()
        import bitchat_walk  # noqa: E402
        from first_run_walk import walk_first_run  # noqa: E402

        walk_first_run(window, lambda label: self.assertDrawn(window, label))
        bitchat_walk.acknowledge_information(window, lambda label: self.assertDrawn(window, label))
        self.assertEqual(window.close(), 0)

        again = self.start(name="bitchat-restart")
        shot = lambda label: self.assertDrawn(again, label)  # noqa: E731
        again.wait_for("label", "Chats")
        self.assertTrue(bitchat_walk.information_gone(again), "the acknowledged card stays gone after a restart")
        shot("bitchat-information-still-gone")
        role = bitchat_walk.mode_switch(again)
        self.assertTrue(again.find(role, bitchat_walk.MODE_SWITCH).checked(), "Bitchat starts on")
        shot("bitchat-mode-tile")
        bitchat_walk.walk_nickname(again, shot, "Ana Lee", "Ana from the north gate 26", "Ana on Bitchat")
        bitchat_walk.turn_mode(again, role, False)
        shot("bitchat-mode-off")
        bitchat_walk.turn_mode(again, role, True)
        shot("bitchat-mode-on-again")
        bitchat_walk.walk_room(again, shot)
        self.assertEqual(again.close(), 0)

    def test_two_instances_on_the_loopback_bluetooth_air_talk_in_the_bitchat_room(self):
        from bitchat_air_walk import walk_public_room_on_the_air  # noqa: E402

        walk_public_room_on_the_air(self)

    def test_two_instances_and_a_foreign_bitchat_peer_on_the_loopback_bluetooth_air_talk_in_the_room_and_privately(self):
        from bitchat_foreign_peer_walk import walk_room_and_private_text_with_a_foreign_peer  # noqa: E402

        walk_room_and_private_text_with_a_foreign_peer(self)

    def test_a_foreign_bitchat_peer_on_the_loopback_bluetooth_air_exchanges_private_photos_and_voice_notes(self):
        from bitchat_foreign_media_walk import walk_private_media_with_a_foreign_peer  # noqa: E402

        walk_private_media_with_a_foreign_peer(self)

    def test_two_instances_on_the_loopback_bluetooth_air_share_the_connection_for_room_and_private_texts(self):
        from bitchat_shared_air_walk import walk_room_and_private_texts_sharing_the_connection  # noqa: E402

        walk_room_and_private_texts_sharing_the_connection(self)

    def test_two_instances_on_the_loopback_bluetooth_air_open_the_private_bitchat_page_from_the_room(self):
        from bitchat_private_walk import walk_private_page_from_the_room  # noqa: E402

        walk_private_page_from_the_room(self)

    def test_two_instances_on_the_loopback_bluetooth_air_exchange_private_texts_photos_and_voice_notes(self):
        from bitchat_private_exchange_walk import walk_private_exchange  # noqa: E402

        walk_private_exchange(self)

    def test_the_moments_button_opens_the_people_page_its_composer_and_audience_picker(self):
        window = self.first_start()
        from first_run_walk import ticked, walk_first_run  # noqa: E402

        walk_first_run(window, lambda label: self.assertDrawn(window, label))
        self.sociable_switch(window)
        window.press(SOCIABLE_ROLE, SOCIABLE)
        window.wait_until(lambda: ticked(window, SOCIABLE_ROLE, SOCIABLE) is True, "sociable mode turning on")
        window.press(BUTTON, "Chats", opens="Chats")
        window.press(BUTTON, MOMENTS)
        # The people page: no contacts yet, and the entry to a new moment.
        window.wait_until(lambda: "No saved contacts yet" in window.texts(), "the people page without contacts")
        texts = window.texts()
        for shown in ("Moments", "My contacts", "Private · 24 hours"):
            self.assertIn(shown, texts)
        self.assertFalse(any(t.startswith("Turn on Sociable mode") for t in texts), "sociable mode is on")
        self.assertDrawn(window, "moment-people-empty")
        window.press(BUTTON, "New moment")
        window.wait_for("label", "New moment")
        window.wait_until(lambda: "Write your moment." in window.texts(), "the empty draft's status")
        self.assertDrawn(window, "moment-composer-empty")
        window.type_into("text", "Your moment", "Tea by the river at five")
        window.wait_until(lambda: "Choose who can see this moment." in window.texts(), "the draft waiting for recipients")
        self.assertDrawn(window, "moment-composer-draft")
        # Without contacts the picker offers nobody, and nothing to confirm.
        window.press(BUTTON, "Choose recipients")
        window.wait_until(lambda: any(t.startswith("First agree to a conversation") for t in window.texts()),
                          "the picker without contacts")
        self.assertDrawn(window, "moment-audience-picker-empty")
        window.press(BUTTON, "Back")
        window.wait_until(lambda: "Choose who can see this moment." in window.texts(), "back on the composer")
        # Left without publishing: the people page shows no "Saved" message.
        window.press(BUTTON, "Back")
        window.wait_until(lambda: "No saved contacts yet" in window.texts(), "back on the people page")
        self.assertNotIn("Saved on this device", window.texts())
        self.assertDrawn(window, "moment-people-after-composer")
        window.press(BUTTON, "Back")
        window.wait_for(BUTTON, MOMENTS)
        self.assertDrawn(window, "moments-closed")
        self.assertEqual(window.close(), 0)

    def test_a_fifteen_year_old_cannot_turn_sociable_mode_on(self):
        window = self.first_start()
        from first_run_walk import walk_first_run  # noqa: E402

        born = str(time.localtime().tm_year - 15)
        walk_first_run(window, lambda label: self.assertDrawn(window, label), born=born)
        # At 15 there is no wave age band: the settings tab offers no
        # sociable mode switch at all, so nothing can turn it on.
        window.press(BUTTON, "Settings", opens="Settings")
        window.wait_for(BUTTON, "Appearance, Automatic")
        self.assertIsNone(window.find(SOCIABLE_ROLE, SOCIABLE), "no sociable mode switch at 15")
        self.assertFalse(any(SOCIABLE in text for text in window.texts()), "no sociable mode tile at 15")
        self.assertDrawn(window, "sociable-fifteen")
        self.assertEqual(window.close(), 0)

    def test_the_settings_tab_opens_every_entry_and_the_erase_stops_at_its_confirmation(self):
        # The session's only network is loopback: the instance is told to
        # host on a loopback alias, so the invitation has an address to show.
        lan = {"ULVOXEN_LAN_ADDRESS": "127.0.0.2"}
        window = self.first_start(environment=lan)
        from first_run_walk import walk_first_run  # noqa: E402
        from settings_walk import walk_settings  # noqa: E402

        walk_first_run(window, lambda label: self.assertDrawn(window, label), legal=True)
        walk_settings(window, lambda label: self.assertDrawn(window, label), lan_address="127.0.0.2")
        # The erase was cancelled: the profile is still there after a restart,
        # with the contact details the walk saved.
        self.assertEqual(window.close(), 0)
        again = self.start(name="settings-restart", environment=lan)
        again.wait_for("label", "Chats")
        self.assertNotIn(WELCOME, again.texts())
        from settings_walk import CONTACT_DETAILS_STORED, read_contact_details  # noqa: E402

        shown = read_contact_details(again, lambda label: self.assertDrawn(again, label))
        self.assertIn(CONTACT_DETAILS_STORED, shown)
        self.assertEqual(again.close(), 0)

    def test_the_area_offers_always_translate_with_the_translation_runtime(self):
        window = self.first_start()
        from area_walk import walk_area_translation  # noqa: E402
        from first_run_walk import walk_first_run  # noqa: E402

        walk_first_run(window, lambda label: self.assertDrawn(window, label))
        walk_area_translation(window, lambda shown, label: self.assertDrawn(shown, label))
        self.assertEqual(window.close(), 0)

    def test_the_emergency_tab_reaches_each_tool_and_the_guide_and_relay_mode_work(self):
        window = self.first_start()
        from emergency_walk import walk_emergency_tab  # noqa: E402
        from first_run_walk import walk_first_run  # noqa: E402

        walk_first_run(window, lambda label: self.assertDrawn(window, label))
        walk_emergency_tab(window, lambda label: self.assertDrawn(window, label))
        self.assertEqual(window.close(), 0)

    def test_two_instances_on_one_display_each_reach_a_home_of_their_own(self):
        from first_run_walk import walk_first_run  # noqa: E402

        first = self.first_start(name="a")
        walk_first_run(first, lambda label: self.assertDrawn(first, label))
        # The second person has a profile, a session bus and a keyring of
        # their own: nothing of the first one's is read or replaced.
        second = self.start(name="b", profile="profile-b", own_session=True)
        second.wait_for(BUTTON, START)
        # Side by side on the screen, so each screenshot shows both.
        first.move(0, 0)
        second.move(1024, 0)
        self.assertDrawn(second, "welcome")
        walk_first_run(second, lambda label: self.assertDrawn(second, label), nickname="Ben Okafor")

        for window, own, other in ((first, "Ana Lee", "Ben Okafor"), (second, "Ben Okafor", "Ana Lee")):
            with self.subTest(window=window.name):
                self.assertTrue(window.running())
                window.press(BUTTON, "Settings", opens="Settings")
                window.wait_for(BUTTON, own)
                self.assertIsNone(window.find(BUTTON, other))
                self.assertDrawn(window, "settings")
                window.press(BUTTON, "Chats", opens="Chats")
                window.wait_for("label", "Chats")
                self.assertDrawn(window, "home")
        self.assertNotEqual(first.data_folder(), second.data_folder())
        with open(self.key_file(first), "rb") as a, open(self.key_file(second), "rb") as b:
            self.assertNotEqual(a.read(), b.read(), "each profile wraps a history key of its own")
        self.assertEqual(second.close(), 0)
        self.assertEqual(first.close(), 0)

    def translate_received_text(self, sender, receiver):
        """A Spanish text from the sender, translated into English on the
        receiver. Without the language pack the bubble offers Prepare
        languages, which opens the language page with only the pack it
        lacks; with the pack in place (copied into the receiver's cache as a
        download leaves it) Translate shows the translation in the bubble,
        and it stays there when the next text arrives."""
        spanish = "Hola, mi amigo."
        read = lambda: sum(1 for c in sender.shown() if c.role == "label" and c.name == "Read")
        read_before = read()
        sender.type_into("text", "Write a message", spanish)
        sender.press(BUTTON, "Send message")
        receiver.wait_until(lambda: receiver.text_in_view(spanish), "the Spanish text's bubble on the receiver",
                            timeout=60)
        # The receiver's window comes to the front, where it marks the text
        # read (the sender shows it so): its bubble no longer changes under
        # the translation that starts next.
        receiver.activate()
        sender.wait_until(lambda: read() > read_before, "the Spanish text read on the receiver", timeout=60)
        # The Spanish text's own Translate: the earlier received texts above
        # it offer theirs too, and the first one in the tree is another's.
        offer = lambda: receiver_action(receiver, spanish, "Translate")
        receiver.wait_until(lambda: offer() is not None, "the bubble's Translate action")
        self.assertDrawn(receiver, "translation-offered")
        receiver.click_settled(offer, "the Translate action")
        # The choices are checkable rows; a screen reader finds them as check boxes.
        receiver.wait_for("check box", "Spanish")
        self.assertDrawn(receiver, "translation-source-choices")
        receiver.press("check box", "Spanish")

        prepare = lambda: receiver_action(receiver, spanish, "Prepare languages")
        receiver.wait_until(lambda: prepare() is not None, "Prepare languages without the pack", timeout=60)
        self.assertDrawn(receiver, "translation-prepare-languages")
        receiver.click_settled(prepare, "Prepare languages")
        receiver.wait_until(lambda: any("Spanish → English" in text for text in receiver.texts()),
                            "the language page with the missing pack", timeout=60)
        self.assertFalse(any("French → Spanish" in text for text in receiver.texts()),
                         "the page lists only the pack the message lacks")
        self.assertDrawn(receiver, "translation-packs-for-the-message")
        receiver.key("Escape")
        receiver.wait_until(lambda: not any("Spanish → English" in text for text in receiver.texts()),
                            "leaving the language page")

        packs = os.path.join(os.path.dirname(os.path.abspath(OPTIONS.executable)), "..", "..", "translation-packs")
        installed = os.path.join(receiver.profile, "home", ".cache", "ulvoxen", "translation-models")
        os.makedirs(installed, mode=0o700, exist_ok=True)
        shutil.copyfile(os.path.join(packs, "es_en_1.uvxlang"), os.path.join(installed, "es_en_1.uvxlang"))
        # Back in the conversation the bubble offers Translate again.
        receiver.wait_until(lambda: offer() is not None, "Translate again once back in the conversation")
        receiver.click_settled(offer, "the Translate action with the pack in place")
        receiver.wait_until(lambda: "Hello, my fellow." in receiver.texts(), "the translation in the bubble",
                            timeout=60)
        # The translation takes the original's place; the bubble still
        # carries the original in its name, and "See original" brings it back.
        self.assertTrue(any(c.role == "panel" and c.name.startswith(spanish + ",") for c in receiver.shown()),
                        "the bubble of the original")
        self.assertIsNotNone(receiver_action(receiver, spanish, "See original"), "the switch to the original")
        self.assertDrawn(receiver, "translation-shown")

        # The next text arrives below it: the list takes a row in, and the
        # translation stays.
        french = "Bonjour, mon ami."
        sender.type_into("text", "Write a message", french)
        sender.press(BUTTON, "Send message")
        receiver.wait_until(lambda: receiver.text_in_view(french), "the next text's bubble on the receiver",
                            timeout=60)
        self.assertIn("Hello, my fellow.", receiver.texts(), "the translation stays when a text arrives")
        self.assertDrawn(receiver, "translation-stays")

    def two_homes_joined_by_address(self):
        """A and B onboard side by side; A shares its loopback address and B
        joins it, which sends A a chat request. Answers (A, B)."""
        from first_run_walk import walk_first_run  # noqa: E402

        first = self.first_start(name="a")
        walk_first_run(first, lambda label: self.assertDrawn(first, label))
        second = self.start(name="b", profile="profile-b", own_session=True)
        second.wait_for(BUTTON, START)
        first.move(0, 0)
        second.move(1024, 0)
        walk_first_run(second, lambda label: self.assertDrawn(second, label), nickname="Ben Okafor")
        address = self.share_address(first)
        self.join_address(second, address)
        return first, second

    def open_connection_panel(self, window):
        window.press(BUTTON, "Settings", opens="Settings")
        # The entry may lie below the fold of the settings.
        window.reveal(BUTTON, CONNECTION_OPTIONS)
        window.press(BUTTON, CONNECTION_OPTIONS)
        window.wait_for("label", "Connection options")
        # The sheet's own "Advanced" sits below the settings tab's.
        advanced = [c for c in window.shown() if c.role == BUTTON and c.name == "Advanced"]
        self.assertTrue(advanced, "the panel shows its advanced section")
        window.activate()
        x, y = max(advanced, key=lambda c: c.centre()[1]).centre()
        subprocess.run(["xdotool", *pointer_to(x, y), "click", "1"], check=True)

    def scroll_connection_panel_until(self, window, predicate, what):
        """The sheet scrolls: its last rows sit below a small window's edge
        until the wheel brings them up, as a person scrolls."""
        deadline = time.monotonic() + 30
        while not predicate():
            self.assertLess(time.monotonic(), deadline, f"{what} never scrolled into view")
            hint = window.wait_for("label", "Connection options")
            window.activate()
            x, y = hint.centre()
            subprocess.run(["xdotool", *pointer_to(x, y + 80), "click", "5"], check=True)
            time.sleep(0.1)

    def share_address(self, window):
        """The loopback address `window` shows in its connection options
        (127.0.0.1, or the alias the case named for it); back on its Chats."""
        self.open_connection_panel(window)
        self.scroll_connection_panel_until(window, lambda: any(t.startswith(LOOPBACK_URI) for t in window.texts()),
                                           "the loopback address")
        address = next(t for t in window.texts() if t.startswith(LOOPBACK_URI))
        self.assertDrawn(window, "pairing-address-shown")
        self.close_connection_panel(window)
        return address

    def close_connection_panel(self, window):
        window.key("Escape")
        window.wait_until(lambda: "Connection options" not in window.texts(), "closing the connection panel")
        window.press(BUTTON, "Chats", opens="Chats")
        window.wait_for("label", "Chats")

    def join_address(self, window, address):
        """`window` joins the address another instance shows, which sends
        that instance a chat request."""
        self.open_connection_panel(window)
        window.type_into("text", JOIN_ADDRESS, address)
        self.assertDrawn(window, "pairing-address-typed")
        window.press(BUTTON, "Join")
        # A join that opened a session closes the sheet.
        window.wait_until(lambda: "Connection options" not in window.texts(), "the join closing the panel")
        window.press(BUTTON, "Chats", opens="Chats")
        window.wait_for("label", "Chats")
        self.assertDrawn(window, "pairing-request-sent")

    def test_two_instances_pair_by_the_address_one_of_them_shows(self):
        first, second = self.two_homes_joined_by_address()

        def device_card(window, name):
            # A contact's card reads its name, a comma and its status; the
            # request cards name the person inside a sentence.
            return any(t.startswith(name + ", ") for t in window.texts())

        first.wait_for(BUTTON, ACCEPT, timeout=60)
        self.assertTrue(any("Ben Okafor" in t and "would like to chat" in t for t in first.texts()),
                        "the card names who asks")
        self.assertIsNotNone(first.find(BUTTON, "Chats, 1"), "the Chats badge counts the request")
        self.assertTrue(any("Chat request sent to" in t and "Ana Lee" in t for t in second.texts()),
                        "the one who asked sees the request waiting")
        self.assertDrawn(first, "pairing-request-on-a")
        first.press(BUTTON, ACCEPT)
        for window, other in ((first, "Ben Okafor"), (second, "Ana Lee")):
            with self.subTest(window=window.name):
                window.wait_until(lambda w=window, o=other: device_card(w, o), f"{other} listed as a contact",
                                  timeout=60)
                self.assertDrawn(window, "pairing-contact-listed")
        self.assertIsNone(first.find(BUTTON, ACCEPT), "the request left the list once answered")

        # The new contact's row opens the conversation.
        first.click_settled(lambda: next((c for c in first.shown() if c.name.startswith("Ben Okafor, ")), None),
                            "B's card on A", opens="Ben Okafor")
        # The conversation screen: its title is the contact, its composer waits.
        first.wait_for("text", "Write a message")
        self.assertIn("Ben Okafor", first.texts())
        self.assertDrawn(first, "pairing-chat-opened")

        # A text from A shows in A's conversation and reaches B, whose
        # conversation with A shows its bubble: in view, not only listed.
        text = "Meet at the north gate at noon"
        first.type_into("text", "Write a message", text)
        first.press(BUTTON, "Send message")
        first.wait_until(lambda: first.text_in_view(text), "the sent text's bubble in view on A", timeout=60)
        second.click_settled(lambda: next((c for c in second.shown() if c.name.startswith("Ana Lee, ")), None),
                             "A's card on B", opens="Ana Lee")
        second.wait_for("text", "Write a message")
        second.wait_until(lambda: second.text_in_view(text), "the text's bubble in view on B", timeout=60)
        self.assertDrawn(second, "pairing-text-received")
        self.assertDrawn(first, "pairing-text-sent")

        def bubble_text(window, shown):
            return next(c for c in window.shown() if c.name == shown and window.in_view(c))

        # B answers from the bubble's context sheet: a reaction, which A's
        # bubble of that text shows, then a reply quoting it.
        second.context_press(bubble_text(second, text))
        second.wait_for("list item", "Reply")
        self.assertDrawn(second, "pairing-message-sheet")
        second.press(BUTTON, "Thumbs up")
        first.wait_until(lambda: any(c.name.startswith("Thumbs up") and c.role != BUTTON for c in first.shown()),
                         "B's reaction under A's text", timeout=60)
        self.assertDrawn(first, "pairing-reaction-received")
        second.context_press(bubble_text(second, text))
        second.press("list item", "Reply")
        second.wait_until(lambda: sum(1 for t in second.texts() if t == text) >= 2, "the quote above B's composer")
        self.assertDrawn(second, "pairing-quote-chosen")
        reply = "On my way, five minutes"
        second.type_into("text", "Write a message", reply)
        second.press(BUTTON, "Send message")
        first.wait_until(lambda: first.text_in_view(reply), "B's reply in view on A", timeout=60)
        first.wait_until(lambda: sum(1 for t in first.texts() if t == text) >= 2, "the reply quoting A's text on A")
        self.assertDrawn(first, "pairing-reply-received")

        with self.subTest(translation_on=second.name):
            self.translate_received_text(first, second)

        # Each sends the other a quick message from the picker, a file
        # picked in the file dialog and a contact card.
        # The picker scrolls; both phrases stand in its first rows.
        for sender, receiver, phrase in ((first, second, "Where are you?"), (second, first, "I'm safe")):
            with self.subTest(quick_message_from=sender.name):
                self.send_quick_message(sender, receiver, phrase)
        for sender, receiver, name in ((first, second, "route-north-gate.txt"), (second, first, "tent-list.txt")):
            with self.subTest(file_from=sender.name):
                self.send_picked_file(sender, receiver, name)
        with self.subTest(photo_from=first.name):
            self.send_picked_photo(first, second, "north-gate.png")
        self.assert_menus_told_apart(first)
        for sender, receiver, phone in ((first, second, "+44 20 7946 0018"), (second, first, "+44 20 7946 0342")):
            with self.subTest(card_from=sender.name):
                self.send_contact_card(sender, receiver, phone)
        self.ask_verification(first, second)
        second.press(BUTTON, "Back", opens="Chats")

        # The saved contacts list B, paired by address and so not verified.
        first.press(BUTTON, "Back", opens="Chats")
        first.wait_for("label", "Chats")
        first.press(BUTTON, "Settings", opens="Settings")
        first.reveal(BUTTON, "Contacts and safety")
        first.press(BUTTON, "Contacts and safety")
        trusted = "Chats, Allow recognition and automatic reconnection"
        first.reveal(BUTTON, trusted)
        # The trusted devices' page is titled "Chats", as the entry reads.
        first.press(BUTTON, trusted, opens="Chats")
        first.wait_for("label", "Not verified")
        self.assertIn("Ben Okafor", first.texts())
        self.assertIsNotNone(first.find(BUTTON, "Reset pairing"))
        self.assertDrawn(first, "pairing-trusted-devices")
        self.assertEqual(second.close(), 0)
        self.assertEqual(first.close(), 0)

    def ask_verification(self, sender, receiver, sender_name="Ana Lee"):
        """The sender asks from the conversation's menu to verify in person:
        its conversation shows its own request waiting, the receiver's the
        request to answer, each as a card above the list; the receiver's
        card opens the request's pairing dialog."""
        sender.press(BUTTON, "Show menu")
        sender.wait_until(lambda: self.shown_starting(sender, "menu item", VERIFY), "the verification entry")
        entry = self.shown_starting(sender, "menu item", VERIFY)
        sender.wait_until(entry.enabled, "the verification entry becoming enabled", timeout=60)
        sender.click_settled(lambda: self.shown_starting(sender, "menu item", VERIFY), "the verification entry")
        sender.wait_until(lambda: any(COMPARE_CODE in t for t in sender.texts()),
                          "the verification's confirmation")
        self.assertDrawn(sender, "verification-asked")
        sender.press(BUTTON, VERIFY)
        sender.wait_until(lambda: not any(COMPARE_CODE in t for t in sender.texts()),
                          "the confirmation closing")
        # Its own request stands above the list.
        sender.wait_for(BUTTON, VERIFY, timeout=60)
        self.assertDrawn(sender, "verification-request-sent")
        receiver.wait_for(BUTTON, VERIFY, timeout=60)
        # A code shown on a card is written as the verification page writes
        # it, three digits, a space and three; a screen reader reads it whole.
        for code in (c for c in receiver.shown() if re.fullmatch(r"[0-9]{6}", c.name)):
            self.assertEqual(code.text(), code.name[:3] + " " + code.name[3:])
        self.assertDrawn(receiver, "verification-request-received")
        receiver.click_settled(lambda: receiver.find(BUTTON, VERIFY), "the verification's card",
                               opens=f"Verify \u2068{sender_name}\u2069")
        receiver.wait_for(BUTTON, CODES_MATCH)
        self.assertTrue(any(t.startswith("Compare this code with the one on") for t in receiver.texts()),
                        "the dialog asks to compare the codes")
        self.assertDrawn(receiver, "verification-dialog")
        # Left unanswered: the request stays pending, its card with it.
        receiver.key("Escape", opens=sender_name)
        receiver.wait_until(lambda: receiver.find(BUTTON, CODES_MATCH) is None, "the pairing dialog closing")
        receiver.wait_for(BUTTON, VERIFY)

    def shown_starting(self, window, role, start):
        return next((c for c in window.shown() if c.role == role and c.name.startswith(start)), None)

    def send_quick_message(self, sender, receiver, phrase):
        """The sender picks a phrase in the quick-message picker, which sends
        it by itself once its few seconds of undo ran out (no screen reader
        drives the window: the driver is none); the receiver's conversation
        shows it."""
        sender.press(BUTTON, "Quick messages")
        sender.wait_for(BUTTON, phrase)
        self.assertDrawn(sender, "quick-message-picker")
        sender.press(BUTTON, phrase)
        self.assertDrawn(sender, "quick-message-chosen")
        sender.wait_until(lambda: sender.find(BUTTON, "Send") is None and sender.find(BUTTON, phrase) is None,
                          "the picker sending by itself", timeout=30)
        sender.wait_until(lambda: sender.text_in_view(phrase), "the quick message in view on the sender", timeout=60)
        receiver.wait_until(lambda: receiver.text_in_view(phrase), "the quick message in view on the receiver",
                            timeout=60)
        self.assertDrawn(receiver, "quick-message-received")

    def send_picked_file(self, sender, receiver, name):
        """The sender attaches a file from the folder the file dialog opens
        in; the receiver's conversation shows its bubble."""
        documents = os.path.join(sender.profile, "home", "Documents")
        os.makedirs(documents, exist_ok=True)
        with open(os.path.join(documents, name), "w", encoding="utf-8") as file:
            file.write("North gate, then the second path on the left.\n" * 40)
        sender.press(BUTTON, "Attach a file")
        sender.press("menu item", "File")
        # The dialog's row reads its name from the label inside it.
        sender.wait_for("label", name)
        self.assertDrawn(sender, "file-dialog")
        sender.click_settled(lambda: sender.find("label", name), f"{name} in the file dialog")
        sender.press(BUTTON, "Open")
        sender.wait_until(lambda: sender.find(BUTTON, "Open") is None, "the file dialog closing")
        sender.wait_until(lambda: sender.text_in_view(name), "the file's bubble in view on the sender", timeout=60)
        receiver.wait_until(lambda: receiver.text_in_view(name), "the file's bubble in view on the receiver",
                            timeout=60)
        # Listed at once, the file is there once its chunks are.
        receiver.wait_until(lambda: "Waiting for file" not in receiver.texts(), "the file received whole",
                            timeout=60)
        self.assertDrawn(receiver, "file-received")

    def send_picked_photo(self, sender, receiver, name):
        """A picture sent as a file: both conversations show its thumbnail,
        which a screen reader finds as the button that opens it."""
        documents = os.path.join(sender.profile, "home", "Documents")
        os.makedirs(documents, exist_ok=True)
        subprocess.run(["convert", "-size", "320x200", "gradient:#1d4ed8-#16a34a", os.path.join(documents, name)],
                       check=True)
        sender.press(BUTTON, "Attach a file")
        sender.press("menu item", "File")
        sender.wait_for("label", name)
        sender.click_settled(lambda: sender.find("label", name), f"{name} in the file dialog")
        sender.press(BUTTON, "Open")
        sender.wait_until(lambda: sender.find(BUTTON, "Open") is None, "the file dialog closing")
        for window in (sender, receiver):
            window.wait_until(lambda w=window: any(c.role == BUTTON and c.name == "Open File" and w.in_view(c)
                                                   for c in w.shown()),
                              f"the photo's thumbnail in {window.name}'s tree and in view", timeout=60)
            self.assertDrawn(window, "photo-thumbnail")

    def assert_menus_told_apart(self, window):
        """Every bubble's menu button carries the toolkit's "Show menu", as
        the conversation's own does; a screen reader tells them apart by the
        description each bubble's gives, its message."""
        menus = [c for c in window.shown() if c.role == BUTTON and c.name == "Show menu"]
        described = [c.accessible.description for c in menus if c.accessible.description]
        self.assertGreaterEqual(len(described), 2, f"bubble menus with a description: {described}")
        self.assertEqual(len(set(described)), len(described), f"two bubbles' menus read alike: {described}")

    def send_contact_card(self, sender, receiver, phone):
        """The sender fills in their contact details from the card sheet the
        conversation's menu opens, chooses the phone and sends the card; the
        receiver's conversation shows the card with that phone."""
        sender.press(BUTTON, "Show menu")
        sender.wait_until(lambda: self.shown_starting(sender, "menu item", "Share my contact details"),
                          "the contact card entry in the menu")
        entry = self.shown_starting(sender, "menu item", "Share my contact details")
        sender.wait_until(entry.enabled, f"{entry} becoming enabled")
        sender.click_settled(lambda: self.shown_starting(sender, "menu item", "Share my contact details"),
                             "the contact card entry")
        if sender.find(BUTTON, "My contact details") is not None or not self.shown_starting(sender, BUTTON, "Send to"):
            sender.press(BUTTON, "My contact details", opens="My contact details")
            sender.type_into("text", "Phone numbers (one per line)", phone)
            self.assertDrawn(sender, "contact-details-filled")
            sender.press(BUTTON, "Save Changes")
        sender.wait_until(lambda: self.shown_starting(sender, BUTTON, "Send to"), "the card sheet's send button")
        # Each choice is a check box to a screen reader.
        sender.click_settled(lambda: self.shown_starting(sender, "check box", "Phone numbers"), "the phone's row")
        send = self.shown_starting(sender, BUTTON, "Send to")
        sender.wait_until(send.enabled, "the card's send button becoming enabled once the phone is chosen")
        self.assertDrawn(sender, "contact-card-sheet")
        sender.click_settled(lambda: self.shown_starting(sender, BUTTON, "Send to"), "the card's send button")
        sender.wait_until(lambda: self.shown_starting(sender, BUTTON, "Send to") is None, "the card sheet closing",
                          timeout=60)
        # The card carries the number as stored: without its spaces.
        stored = phone.replace(" ", "")
        receiver.wait_until(lambda: receiver.text_in_view(stored), "the card's phone in view on the receiver",
                            timeout=60)
        self.assertIsNotNone(receiver.find(BUTTON, "Add to contacts"), "the received card offers to keep it")
        self.assertDrawn(receiver, "contact-card-received")

    def test_the_in_person_page_opens_from_the_new_conversation_sheet_and_searches(self):
        from first_run_walk import walk_first_run  # noqa: E402

        window = self.first_start()
        walk_first_run(window, lambda label: self.assertDrawn(window, label))
        window.press(BUTTON, "New")
        window.press(BUTTON, "Add a contact in person", opens="Add a contact in person")
        # Without a Bluetooth adapter the window still opens and waits for
        # a device.
        window.wait_for("label", "No device is ready yet. Keep this page open on both devices.")
        self.assertIn("Place your devices side by side. Open this page on both devices, choose the other device "
                      "and compare the code together.", window.texts())
        self.assertIsNotNone(window.find(BUTTON, "Connection options"))
        self.assertDrawn(window, "in-person-searching")
        window.key("Escape")
        window.wait_until(lambda: window.find(BUTTON, "Connection options") is None, "leaving the in-person page")
        window.wait_for("label", "Chats")
        self.assertEqual(window.close(), 0)

    def test_the_group_entry_of_the_new_conversation_sheet_opens_a_group_screen(self):
        from first_run_walk import walk_first_run  # noqa: E402

        window = self.first_start()
        walk_first_run(window, lambda label: self.assertDrawn(window, label))
        window.press(BUTTON, "New")
        window.press(BUTTON, "Create a group")
        # With groups ready the creation form, without contacts yet; with
        # groups not ready the groups list's unavailable block.
        form = "First accept a conversation with a contact using a version that supports groups. " \
               "They can be offline when you invite them."
        window.wait_until(lambda: form in window.texts() or "Groups unavailable" in window.texts(),
                          "a group screen from the sheet")
        if form in window.texts():
            self.assertIn("Choose contacts · up to 15 guests", window.texts())
            self.assertDrawn(window, "create-group-form")
            self.assertIsNotNone(window.find(BUTTON, "Create a group"), "the form's submit button")
        else:
            self.assertIsNotNone(window.find(BUTTON, "Retry"))
            self.assertDrawn(window, "groups-unavailable")
        window.key("Escape")
        window.wait_for("label", "Chats")
        self.assertEqual(window.close(), 0)

    def test_two_instances_joined_by_address_post_alert_and_publish_notices_in_the_area(self):
        first, second = self.two_contacts_joined_by_address()
        from area_walk import walk_area, walk_area_aid  # noqa: E402

        shot = lambda window, label: self.assertDrawn(window, label)  # noqa: E731
        walk_area(self, first, second, shot)
        walk_area_aid(self, first, second, shot)
        self.assertEqual(second.close(), 0)
        self.assertEqual(first.close(), 0)

    def test_three_instances_two_strangers_meet_through_a_contact_and_answer_a_need_with_a_chat_request(self):
        from strangers_walk import three_homes_around_a_contact, walk_area_reply_between_strangers  # noqa: E402

        first, second, hub = three_homes_around_a_contact(self)
        walk_area_reply_between_strangers(self, first, second, lambda window, label: self.assertDrawn(window, label))
        for window in (second, first, hub):
            self.assertEqual(window.close(), 0)

    def test_three_instances_two_strangers_meet_through_a_contact_say_hello_and_share_a_moment(self):
        from strangers_walk import three_homes_around_a_contact, walk_hello_and_moment_between_strangers  # noqa: E402

        first, second, hub = three_homes_around_a_contact(self)
        walk_hello_and_moment_between_strangers(self, first, second,
                                                lambda window, label: self.assertDrawn(window, label))
        for window in (second, first, hub):
            self.assertEqual(window.close(), 0)

    def test_two_instances_on_the_loopback_bluetooth_air_say_hello_and_show_the_senders_photo(self):
        from strangers_walk import walk_hello_with_photo_between_neighbours  # noqa: E402

        walk_hello_with_photo_between_neighbours(self)

    def test_two_instances_on_the_loopback_bluetooth_air_show_each_other_on_the_people_radar(self):
        from people_radar_walk import walk_people_radar  # noqa: E402

        walk_people_radar(self)

    def test_two_instances_joined_by_address_send_an_sos_and_the_other_is_told_above_every_page(self):
        first, second = self.two_contacts_joined_by_address()
        from sos_walk import walk_meeting_point, walk_private_sos, walk_sos  # noqa: E402

        shot = lambda window, label: self.assertDrawn(window, label)  # noqa: E731
        walk_sos(self, first, second, shot)
        walk_private_sos(self, first, second, shot)
        walk_meeting_point(self, first, second, shot)
        self.assertEqual(second.close(), 0)
        self.assertEqual(first.close(), 0)

    def test_two_instances_joined_by_address_translate_an_area_post_on_its_card(self):
        first, second = self.two_contacts_joined_by_address()
        from area_walk import walk_area_card_translation  # noqa: E402

        def install_pack(window):
            # As translate_received_text: the pack where a download leaves it.
            packs = os.path.join(os.path.dirname(os.path.abspath(OPTIONS.executable)), "..", "..",
                                 "translation-packs")
            installed = os.path.join(window.profile, "home", ".cache", "ulvoxen", "translation-models")
            os.makedirs(installed, mode=0o700, exist_ok=True)
            shutil.copyfile(os.path.join(packs, "es_en_1.uvxlang"), os.path.join(installed, "es_en_1.uvxlang"))

        walk_area_card_translation(self, first, second, lambda window, label: self.assertDrawn(window, label),
                                   install_pack)
        self.assertEqual(second.close(), 0)
        self.assertEqual(first.close(), 0)

    def test_two_instances_joined_by_address_follow_a_trip_until_its_arrival_is_confirmed(self):
        first, second = self.two_contacts_joined_by_address()
        from arrival_walk import walk_arrival  # noqa: E402

        walk_arrival(self, first, second, lambda window, label: self.assertDrawn(window, label))
        self.assertEqual(second.close(), 0)
        self.assertEqual(first.close(), 0)

    def test_two_instances_joined_by_address_confirm_a_trip_from_its_desktop_notification(self):
        from arrival_walk import walk_arrival_from_notification  # noqa: E402
        from notification_server import NotificationServer  # noqa: E402

        # On A's session bus, before A starts: B, a second user, has a bus
        # (and no notification server) of its own.
        server = NotificationServer(capabilities=("inline-reply",))
        self.addCleanup(server.close)
        first, second = self.two_contacts_joined_by_address()
        walk_arrival_from_notification(self, first, second, lambda window, label: self.assertDrawn(window, label),
                                       server)
        self.assertEqual(second.close(), 0)
        self.assertEqual(first.close(), 0)

    def two_contacts_joined_by_address(self):
        """Two homes joined by address whose request A accepted, each listing
        the other as a contact. Answers (A, B)."""
        first, second = self.two_homes_joined_by_address()
        first.wait_for(BUTTON, ACCEPT, timeout=60)
        first.press(BUTTON, ACCEPT)
        for window, other in ((first, "Ben Okafor"), (second, "Ana Lee")):
            window.wait_until(lambda w=window, o=other: any(t.startswith(o + ", ") for t in w.texts()),
                              f"{other} listed as a contact", timeout=60)
        return first, second

    def test_two_instances_joined_by_address_send_a_quick_message_and_pass_the_self_test(self):
        # The self-test answers only from a test screen in front: each
        # instance on a display of its own keeps both in front at once.
        self.own_displays = True
        first, second = self.two_contacts_joined_by_address()
        from emergency_walk import walk_emergency_pair  # noqa: E402

        walk_emergency_pair(self, first, second, lambda window, label: self.assertDrawn(window, label))
        self.assertEqual(second.close(), 0)
        self.assertEqual(first.close(), 0)

    def test_two_instances_in_a_group_send_i_am_safe_from_the_emergency_tab(self):
        from emergency_walk import walk_safe_to_the_kept_group  # noqa: E402

        walk_safe_to_the_kept_group(self)

    def test_two_instances_joined_by_address_offer_no_finding_or_beacon_entry(self):
        first, second = self.two_contacts_joined_by_address()
        from finding_walk import walk_finding  # noqa: E402

        walk_finding(self, first, second, lambda window, label: self.assertDrawn(window, label))
        self.assertEqual(second.close(), 0)
        self.assertEqual(first.close(), 0)

    def test_two_instances_joined_by_address_switch_on_private_messages_over_the_internet(self):
        first, second = self.two_contacts_joined_by_address()
        from private_internet_walk import switch_kept_after_restart, walk_private_internet  # noqa: E402

        shot = lambda window, label: self.assertDrawn(window, label)  # noqa: E731
        walk_private_internet(self, first, second, shot)
        # A starts again on its profile: the switch is kept.
        self.assertEqual(first.close(), 0)
        again = self.start(name="a-again")
        switch_kept_after_restart(self, again, shot)
        self.assertEqual(again.close(), 0)
        self.assertEqual(second.close(), 0)

    def test_the_own_social_profile_is_edited_saved_and_read_back_after_a_restart(self):
        window = self.first_start()
        from first_run_walk import walk_first_run  # noqa: E402
        from social_profile_walk import read_own_profile, walk_own_profile  # noqa: E402

        shot = lambda shown, label: self.assertDrawn(shown, label)  # noqa: E731
        walk_first_run(window, lambda label: self.assertDrawn(window, label))
        walk_own_profile(window, shot)
        self.assertEqual(window.close(), 0)
        again = self.start(name="own-profile-restart")
        again.wait_for("label", "Chats")
        read_own_profile(again, shot)
        self.assertEqual(again.close(), 0)

    def test_two_instances_joined_by_address_open_and_block_from_the_social_profile(self):
        first, second = self.two_contacts_joined_by_address()
        from social_profile_walk import walk_peer_profile  # noqa: E402

        walk_peer_profile(self, first, second, lambda window, label: self.assertDrawn(window, label))
        self.assertEqual(second.close(), 0)
        self.assertEqual(first.close(), 0)

    def test_two_instances_joined_by_address_share_a_moment_and_delete_it_from_the_contacts_moments(self):
        first, second = self.two_contacts_joined_by_address()
        from moments_walk import walk_moment_between_contacts  # noqa: E402

        second = walk_moment_between_contacts(self, first, second,
                                              lambda window, label: self.assertDrawn(window, label))
        self.assertEqual(second.close(), 0)
        self.assertEqual(first.close(), 0)

    def test_two_instances_joined_by_address_open_each_others_walkie_talkie(self):
        from talkie_walk import walk_private_talkie_from_the_conversation  # noqa: E402

        walk_private_talkie_from_the_conversation(self)

    def test_two_instances_joined_by_address_offer_live_listening_in_their_walkie_talkie(self):
        from talkie_walk import walk_live_talkie_between_two_instances  # noqa: E402

        walk_live_talkie_between_two_instances(self)

    def test_two_instances_joined_by_address_hear_each_others_clip_in_their_walkie_talkie(self):
        from talkie_walk import walk_private_talkie_heard_on_the_other_side  # noqa: E402

        walk_private_talkie_heard_on_the_other_side(self)

    def test_two_instances_in_a_group_hear_each_others_clip_in_the_groups_walkie_talkie(self):
        from talkie_walk import walk_group_talkie_heard_on_the_other_side  # noqa: E402

        walk_group_talkie_heard_on_the_other_side(self)

    def test_two_instances_joined_by_address_hear_a_clip_and_preview_it_in_the_public_walkie_talkie(self):
        from public_talkie_walk import walk_public_talkie_and_voice_preview  # noqa: E402

        walk_public_talkie_and_voice_preview(self)

    def test_chromium_opens_the_parent_page_and_listens_to_the_browser_monitor(self):
        from browser_monitor_walk import walk_browser_monitor_in_chromium  # noqa: E402

        walk_browser_monitor_in_chromium(self)

    def test_two_instances_joined_by_address_open_the_live_video_and_broadcast(self):
        from live_video_walk import walk_live_video_between_contacts  # noqa: E402

        walk_live_video_between_contacts(self)

    def test_two_instances_joined_by_address_run_the_baby_monitor_from_their_conversations(self):
        from baby_monitor_walk import walk_baby_monitor_between_contacts  # noqa: E402

        walk_baby_monitor_between_contacts(self)

    def test_two_instances_in_a_group_open_the_groups_live_video(self):
        from live_video_walk import walk_group_live_video_from_the_group_menu  # noqa: E402

        walk_group_live_video_from_the_group_menu(self)

    def test_two_instances_in_a_group_open_the_groups_walkie_talkie(self):
        from talkie_walk import walk_group_talkie_from_the_group_menu  # noqa: E402

        walk_group_talkie_from_the_group_menu(self)

    def test_two_instances_joined_by_address_meet_again_after_a_restart(self):
        first, second = self.two_contacts_joined_by_address()

        # B goes through the conversation with the keyboard alone: Tab to
        # A's row, Enter, the composer, Tab out of it, Enter on send.
        from keyboard_walk import enter_on, open_conversation_by_keyboard, send_by_keyboard  # noqa: E402

        open_conversation_by_keyboard(second, "Ana Lee")
        self.assertDrawn(second, "rejoin-keyboard-conversation")
        # A goes away; B writes to it meanwhile. A comes back on its profile
        # and nobody types an address again: B dials the address it joined.
        self.assertEqual(first.close(), 0)
        text = "Back at the north gate?"
        send_by_keyboard(second, text)
        self.assertDrawn(second, "rejoin-text-waiting")

        again = self.start(name="a-again")
        again.wait_for("label", "Chats", timeout=60)
        again.click_settled(lambda: next((c for c in again.shown() if c.name.startswith("Ben Okafor, ")), None),
                            "B's card on A again", opens="Ben Okafor")
        again.wait_for("text", "Write a message")
        again.wait_until(lambda: again.text_in_view(text), "the waiting text in view on A", timeout=90)
        self.assertEqual(sum(1 for t in again.texts() if t == text), 1, "the waiting text shows once")
        self.assertDrawn(again, "rejoin-text-received")
        # Back to the list by the keyboard, which lands on a control there.
        enter_on(second, BUTTON, "Back", opens="Chats", backwards=True)
        self.assertDrawn(second, "rejoin-keyboard-back")

    def test_two_instances_joined_by_address_offer_a_changed_identity_and_wait_for_its_confirmation(self):
        from identity_renewal_walk import walk_identity_change_and_its_confirmation  # noqa: E402

        walk_identity_change_and_its_confirmation(self)

    def test_two_instances_found_over_dns_sd_offer_a_changed_identity_and_show_its_cancelled_renewal(self):
        from identity_renewal_walk import walk_identity_change_and_its_confirmation  # noqa: E402

        walk_identity_change_and_its_confirmation(self, announced=True)

    def test_two_instances_found_over_dns_sd_accept_a_changed_identity_in_the_conversation_and_show_its_cancelled_renewal(
            self):
        from identity_renewal_walk import walk_identity_change_and_its_confirmation  # noqa: E402

        walk_identity_change_and_its_confirmation(self, announced=True, in_conversation=True)

    def test_two_instances_found_over_dns_sd_retry_a_cancelled_renewal(self):
        from identity_renewal_walk import walk_identity_change_and_its_confirmation  # noqa: E402

        walk_identity_change_and_its_confirmation(self, announced=True, old_device_back=True)

    def test_two_instances_paired_by_address_form_a_group_join_it_and_talk_in_it(self):
        from group_walk import walk_group_create_join_and_talk  # noqa: E402

        walk_group_create_join_and_talk(self)

    def test_two_instances_paired_by_address_keep_their_fixed_group_as_the_safety_group(self):
        from sos_walk import walk_choose_my_groups  # noqa: E402

        walk_choose_my_groups(self)

    def test_two_instances_joined_by_address_share_a_private_room_and_the_owner_removes_the_member(self):
        from room_walk import walk_room_create_join_write_and_remove  # noqa: E402

        walk_room_create_join_write_and_remove(self)

    def test_two_instances_paired_by_address_meet_in_a_gathering_joined_by_its_code(self):
        from gathering_walk import walk_gathering_create_show_code_and_join  # noqa: E402

        walk_gathering_create_show_code_and_join(self)

    def test_two_instances_joined_by_address_run_a_field_test_while_they_text(self):
        from diagnostics_walk import walk_field_test_while_texting  # noqa: E402

        walk_field_test_while_texting(self)

    def test_two_instances_pair_through_the_invitation_page_and_each_shows_the_contact_added(self):
        from invitation_walk import walk_invitation_join  # noqa: E402

        first, second = walk_invitation_join(self)
        self.assertEqual(second.close(), 0)
        self.assertEqual(first.close(), 0)

    def test_two_instances_found_over_dns_sd_pair_in_person_and_talk(self):
        from dns_sd_walk import walk_dns_sd_pairing  # noqa: E402

        walk_dns_sd_pairing(self)

    def test_a_second_instance_on_the_same_profile_shows_the_bare_failure(self):
        first = self.first_start()
        second = self.start(name="second")
        second.wait_for("label", FAILURE_TITLE)
        texts = second.texts()
        self.assertIn("Error: Storage ownership could not be established", texts)
        self.assertNotIn(RETRY, texts)
        self.assertNotIn(RESTART, texts)
        self.assertNotIn(OPENING, texts, "nothing of the history is opened")
        self.assertDrawn(second, "second-instance")
        self.assertEqual(second.close(), 0)
        # The first instance keeps its profile and its page.
        self.assertTrue(first.running())
        self.assertIn(WELCOME, first.texts())

    def test_a_deleted_wrapped_key_offers_retry_and_a_restart_that_reaches_the_welcome_page(self):
        window = self.first_start()
        key = self.key_file(window)
        self.assertEqual(window.close(), 0)
        os.remove(key)

        window = self.start(name="without-key")
        window.wait_for(BUTTON, RETRY)
        window.wait_for(BUTTON, RESTART)
        self.assertIn(FAILURE_TITLE, window.texts())
        self.assertDrawn(window, "key-missing")
        self.assertFalse(os.path.exists(key), "a failed start replaces nothing")

        window.press(BUTTON, RESTART)
        window.press(BUTTON, CONFIRM_RESTART)
        window.wait_for(BUTTON, START)
        self.assertDrawn(window, "restarted")
        self.assertTrue(os.path.exists(key), "the restart made a fresh profile with a new key")
        self.assertEqual(window.close(), 0)


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--executable", required=True)
    parser.add_argument("--shots", required=True)
    known, rest = parser.parse_known_args()
    OPTIONS.executable = os.path.abspath(known.executable)
    OPTIONS.shots = os.path.abspath(known.shots)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
