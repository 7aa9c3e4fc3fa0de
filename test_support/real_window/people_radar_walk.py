"""The people radar, reached as a person reaches it: two instances on one
loopback Bluetooth air (two phones in range) that are not contacts. Each
opens Around me › People, where the other is listed and the List/Radar
choice is offered, and chooses Radar. The two share one Bluetooth
connection, and each hears the other's advertisement whichever side
connected: each radar shows the chart's headings, "Contacts" and "Around
you", with the other's button named by the other's nickname and its signal
band, the legend, and "Learn more" with its explanation. The radar keeps
the scan on while it is open, so neither loses the other in the pauses of
the power schedule (a scan of 5 seconds in 45 with a link, a reading that
lasts 20 seconds); List brings the rows back.

The desktop says that a screen reader drives the interface through the
session's accessibility status (org.a11y.Status.ScreenReaderEnabled on the
bus launcher's /org/a11y/bus, which Orca sets). The driver reads the window
over the accessibility bus as a screen reader would, but is none: the
choice is offered to it. Set on A's session, the status takes the choice
away at once, the radar that was shown included, and gives the list;
cleared, the choice comes back on List.

The test case hands in itself (`first_start`, `start`, `assertDrawn`)."""

import subprocess
import time

from area_walk import BUTTON, SEGMENT, every_control_named
from social_profile_walk import AREA_TAB, PEOPLE

A_NAME = "Ana Lee"
B_NAME = "Ben Okafor"
LIST = "List"
RADAR = "Radar"
CONTACTS = "Contacts"
AROUND_YOU = "Around you"
# The radar marks its two headings as headings; Qt 6.4's bridge hands
# AT-SPI that role as a label's.
HEADING = "label"
ROW = "list item"
LEARN_MORE = "Learn more"
NO_SIGNAL = "There\u2019s no signal to show. Use List to see people."
INFO = "Obstacles change signal strength. It tells you neither distance nor direction."
LEGEND = ("Strong signal", "Medium signal", "Weak signal")
# The loopback radio reports every neighbour at -55 dBm: a strong signal.
STRONG = "Strong signal"
# The first advertisement, link and reading over the air; a bound against
# a hang only.
MEETING = 120
# How long both radars are watched: more than a scan and its pause with a
# link (5 and 40 seconds) and the 20 seconds a reading lasts.
WATCH = 70


def radar_label(name, band):
    """A person's button on the chart: the nickname isolated from the text
    around it, a comma and the band."""
    return f"\u2068{name}\u2069, {band}"


def listed(window, name):
    """Whether the people list shows `name`'s row (its name, a comma and a
    status)."""
    return any(c.role == ROW and c.name.startswith(name + ", ") for c in window.shown())


def choice_offered(window):
    return window.find(SEGMENT, LIST) is not None and window.find(SEGMENT, RADAR) is not None


def radar_shown(window):
    """Whether the radar stands in place of the rows: its chart's heading,
    or its text without a signal to show."""
    return window.find(HEADING, AROUND_YOU) is not None or window.find(HEADING, NO_SIGNAL) is not None


def set_screen_reader(on):
    """What a screen reader starting (or stopping) sets on the session's
    bus launcher, which announces the change."""
    subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                    "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:ScreenReaderEnabled",
                    f"variant:boolean:{'true' if on else 'false'}"], check=True, stdout=subprocess.DEVNULL)


def walk_people_radar(case):
    from bitchat_air_walk import two_at_home_on_the_air

    # The radar looks only while its window is in front: each window
    # stands on a desktop of its own. Each advertisement heard every second,
    # as a phone in range is: each is a fresh sample of its signal, whose
    # reading lasts 20 seconds.
    _, first, second = two_at_home_on_the_air(case, carry=(), repeat=1, a_name=A_NAME)
    shot = lambda window, label: case.assertDrawn(window, label)  # noqa: E731

    # Each one's people around: the other's row and the choice above it,
    # on List.
    for window, other in ((first, B_NAME), (second, A_NAME)):
        window.press(BUTTON, AREA_TAB, opens=AREA_TAB)
        window.press(SEGMENT, PEOPLE)
        window.wait_until(lambda w=window, o=other: listed(w, o), f"{other} among the people around",
                          timeout=MEETING)
        window.wait_until(lambda w=window: choice_offered(w), "the List/Radar choice on the people around")
        case.assertTrue(window.find(SEGMENT, LIST).checked(), "the list is the choice at first")
        case.assertFalse(window.find(SEGMENT, RADAR).checked())
        # Drawn across the list, not a row of segments without a width.
        for segment in (LIST, RADAR):
            case.assertGreaterEqual(window.extents(window.find(SEGMENT, segment))[2], 100, f"the {segment} segment")
        case.assertEqual(every_control_named(window), [])
    shot(first, "radar-people-list")

    # Radar on both: each draws the other, whichever side connected.
    for window in (first, second):
        window.press(SEGMENT, RADAR)
        window.wait_until(lambda w=window: radar_shown(w), "the radar in place of the rows")
        case.assertTrue(window.find(SEGMENT, RADAR).checked())
    pairs = ((first, B_NAME), (second, A_NAME))
    for window, name in pairs:
        window.wait_until(lambda w=window, n=name: w.find(BUTTON, radar_label(n, STRONG)) is not None,
                          f"{name} drawn on the radar", timeout=MEETING)

    for window, name in pairs:
        # The other stands as a stranger in the chart's lower half, between
        # its centre (halfway between the headings above and below the
        # square) and "Around you".
        person = window.find(BUTTON, radar_label(name, STRONG)).centre()[1]
        top, bottom = window.find(HEADING, CONTACTS).centre()[1], window.find(HEADING, AROUND_YOU).centre()[1]
        case.assertLess((top + bottom) / 2, person, "the stranger below the chart's centre")
        case.assertLess(person, bottom)
        case.assertFalse(listed(window, name), "the radar stands in place of the rows")
        for band in LEGEND:
            case.assertIn(band, window.texts(), "the legend")
        case.assertEqual(every_control_named(window), [])
    shot(first, "radar-chart")
    shot(second, "radar-chart-b")

    # Both keep the other on the radar across more than one pause of the
    # schedule: each look finds the other's button on both radars.
    watched_from = time.monotonic()
    looks = 0
    while time.monotonic() - watched_from < WATCH:
        for window, name in pairs:
            case.assertIsNotNone(window.find(BUTTON, radar_label(name, STRONG)),
                                 f"{name} still on the radar after {time.monotonic() - watched_from:.0f} s")
        looks += 1
    case.assertGreater(looks, 1)
    shot(first, "radar-chart-after-a-minute")
    shot(second, "radar-chart-b-after-a-minute")

    # Learn more, below the legend.
    case.assertNotIn(INFO, first.texts())
    first.press(BUTTON, LEARN_MORE)
    first.wait_until(lambda: INFO in first.texts(), "the radar's explanation")
    shot(first, "radar-learn-more")

    # Back to List on both: the rows again, no radar.
    for window, other in ((first, B_NAME), (second, A_NAME)):
        window.press(SEGMENT, LIST)
        window.wait_until(lambda w=window, o=other: listed(w, o) and not radar_shown(w), "the people list again")
        case.assertTrue(window.find(SEGMENT, LIST).checked())
    shot(first, "radar-back-to-list")

    # A screen reader starting on A's session while A's radar is shown:
    # the choice goes, the list stands in the radar's place.
    first.press(SEGMENT, RADAR)
    first.wait_until(lambda: radar_shown(first), "A's radar again")
    set_screen_reader(True)
    first.wait_until(lambda: not choice_offered(first) and not radar_shown(first) and listed(first, B_NAME),
                     "the list without the choice under a screen reader")
    shot(first, "radar-not-offered-to-a-screen-reader")

    # Stopped, the choice comes back on List.
    set_screen_reader(False)
    first.wait_until(lambda: choice_offered(first), "the choice back once the screen reader stopped")
    case.assertTrue(first.find(SEGMENT, LIST).checked(), "back on List")
    case.assertFalse(radar_shown(first))
    shot(first, "radar-offered-again")

    for window in (second, first):
        case.assertEqual(window.close(), 0)
