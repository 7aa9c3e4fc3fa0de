"""Two contacts joined by address and moments: both turn sociable mode on in
settings (with `restart_second`, B then starts again); A opens Moments,
writes a moment for B and shares it ("Saved on this device"); the moment
travels over their direct session, and B's Moments lists A and opens A's
moments, where B reads it, hides it ("Content hidden on this device.") and
brings it back with the snack bar's "Show again"; A opens its moments with
B, where its own moment offers only "Delete", confirms the withdrawal and
the moment leaves A's page, then B's."""

BUTTON = "push button"
CHECK = "check box"
SOCIABLE = "Sociable mode"
MOMENTS = "Moments"
A_NAME = "Ana Lee"
B_NAME = "Ben Okafor"
TEXT = "Tea by the river at five"


def turn_sociable_on(case, window):
    from first_run_walk import ticked  # noqa: E402

    window.press(BUTTON, "Settings", opens="Settings")
    window.reveal(CHECK, SOCIABLE)
    if not ticked(window, CHECK, SOCIABLE):
        window.press(CHECK, SOCIABLE)
    window.wait_until(lambda: ticked(window, CHECK, SOCIABLE) is True, "sociable mode turning on")
    window.press(BUTTON, "Chats", opens="Chats")
    window.wait_for(BUTTON, MOMENTS)


def open_moments(window, contact):
    """The people page of Moments, listing `contact`."""
    window.press(BUTTON, MOMENTS)
    window.wait_until(lambda: "My contacts" in window.texts(), "the moment people page")
    window.wait_until(lambda: window.find("button", contact) is not None or contact in window.texts(),
                      f"{contact} among the moment people", timeout=60)


def publish(case, first, shot):
    open_moments(first, B_NAME)
    shot(first, "moment-people-with-contact")
    first.press(BUTTON, "New moment")
    first.wait_until(lambda: "Write your moment." in first.texts(), "the empty draft")
    first.type_into("text", "Your moment", TEXT)
    first.press(BUTTON, "Choose recipients")
    first.wait_for(CHECK, B_NAME)
    first.press(CHECK, B_NAME)
    shot(first, "moment-audience-contact-chosen")
    first.press(BUTTON, "Confirm")
    first.wait_for(BUTTON, "Share")
    shot(first, "moment-composer-ready")
    first.press(BUTTON, "Share")
    first.wait_until(lambda: "Saved on this device" in first.texts(), "the moment saved", timeout=60)
    shot(first, "moment-shared")


def open_contact_moments(window, contact):
    """From the people page (listing `contact`), that contact's moments."""
    window.click_settled(lambda: next((c for c in window.shown() if c.name == contact and c.role != "label"), None),
                         f"{contact}'s row on the moment people page")
    window.wait_until(lambda: "Private · 24 hours" in window.texts() and contact in window.texts()
                      and window.find(BUTTON, "New moment") is None, f"{contact}'s moments page")


def delete_own_moment(case, first, shot):
    """A's own moment on its page for B: its menu offers only "Delete",
    which asks with the withdrawal notice; the withdrawn moment leaves."""
    # The publication's "Saved" goes first: the withdrawal's own is awaited below.
    first.wait_until(lambda: "Saved on this device" not in first.texts(), "the publication's message going")
    open_contact_moments(first, B_NAME)
    first.wait_until(lambda: TEXT in first.texts(), "A's own moment on its page for B")
    case.assertIn(A_NAME, first.texts(), "one's own moment carries one's own name")
    shot(first, "contact-moments-own")
    first.press(BUTTON, "Message actions")
    first.wait_for("menu item", "Delete")
    case.assertIsNone(first.find("menu item", "Hide"), "one's own moment offers only Delete")
    shot(first, "contact-moments-own-menu")
    first.press("menu item", "Delete")
    first.wait_until(lambda: any(t.startswith("The withdrawal will be shared") for t in first.texts()),
                     "the withdrawal's confirmation")
    shot(first, "contact-moments-delete-confirmation")
    first.press(BUTTON, "Delete")
    first.wait_until(lambda: "Saved on this device" in first.texts(), "the withdrawal saved", timeout=60)
    first.wait_until(lambda: TEXT not in first.texts() and "No moments yet." in first.texts(),
                     "the withdrawn moment leaving the page")
    shot(first, "contact-moments-deleted")


HIDDEN = "Content hidden on this device."
SHOW_AGAIN = "Show again"


def read_hide_and_show_again(case, second, shot):
    """B's Moments lists A; on A's page B reads A's moment, hides it, and
    the snack bar's "Show again" brings it back. B stays on A's page."""
    open_moments(second, A_NAME)
    shot(second, "moment-people-lists-a")
    open_contact_moments(second, A_NAME)
    second.wait_until(lambda: TEXT in second.texts(), "A's moment on B's page for A", timeout=120)
    case.assertIn(A_NAME, second.texts(), "the moment carries its author's name")
    shot(second, "contact-moments-of-a")
    second.press(BUTTON, "Message actions")
    # A contact's moment can be hidden and reported; the menu's items show
    # as it opens, so each is waited for.
    second.wait_for("menu item", "Hide")
    second.wait_for("menu item", "Report")
    case.assertIsNone(second.find("menu item", "Delete"), "a contact's moment cannot be deleted")
    shot(second, "contact-moments-of-a-menu")
    second.press("menu item", "Hide")
    second.wait_until(lambda: any(t.endswith(HIDDEN) for t in second.texts()), "the hidden message")
    second.wait_until(lambda: TEXT not in second.texts(), "the hidden moment leaving B's page")
    second.wait_for(BUTTON, SHOW_AGAIN)
    shot(second, "contact-moments-hidden")
    second.press(BUTTON, SHOW_AGAIN)
    second.wait_until(lambda: TEXT in second.texts(), "the moment shown again", timeout=30)
    second.wait_until(lambda: second.find(BUTTON, SHOW_AGAIN) is None, "the offer gone once used")
    shot(second, "contact-moments-shown-again")


def walk_moment_between_contacts(case, first, second, shot, restart_second=None):
    """`restart_second`, if given, closes B and answers B started again on
    its profile. Answers B's window."""
    turn_sociable_on(case, first)
    turn_sociable_on(case, second)
    if restart_second is not None:
        second = restart_second(second)
        second.wait_for("label", "Chats", timeout=60)
        second.wait_until(lambda: any(t.startswith(A_NAME + ", ") for t in second.texts()),
                          f"{A_NAME} listed as a contact after the restart", timeout=60)
        second.wait_for(BUTTON, MOMENTS, timeout=60)
    publish(case, first, shot)
    read_hide_and_show_again(case, second, shot)
    delete_own_moment(case, first, shot)
    second.wait_until(lambda: TEXT not in second.texts() and "No moments yet." in second.texts(),
                      "the withdrawn moment leaving B's page", timeout=120)
    shot(second, "contact-moments-of-a-withdrawn")
    return second
