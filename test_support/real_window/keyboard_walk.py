"""The first run walked with the keyboard alone, as a person without a mouse
(or with a screen reader) goes through it: Tab and Shift+Tab move the
keyboard to each control, Enter presses a button, Space ticks a row, the
keys type into the field that has the keyboard and Escape closes the
Bluetooth notice. No press of the pointer is made. Each control the walk
moves to is checked to have the keyboard and to stand inside the window.

    walk_first_run_by_keyboard(window, shot)
    open_conversation_by_keyboard(window, contact)
    send_by_keyboard(window, text)
"""

from catalogue_texts import CatalogueTexts
from first_run_walk import BUTTON, example_pattern, tick_role, ticked, typed_birth_date

ENGLISH = CatalogueTexts("en")


CONTROL_ROLES = ("push button", "check box", "radio button", "toggle button", "text", "entry", "password text")


def expect_page_focus(window, what):
    """A new page gives the keyboard to one of its controls, so the next Tab
    goes on from there and not from nowhere."""
    try:
        window.wait_until(lambda: (window.focused() or _NONE).role in CONTROL_ROLES,
                          f"a control of {what} taking the keyboard")
    except Exception as error:
        raise AssertionError(f"{error}\nthe keyboard is at {window.focused()!r}") from None


class _NONE:
    role = None


def focus_on(window, role, name, backwards=False):
    """Tab (or Shift+Tab) to the control; it must be in view once it has the
    keyboard (the root scrolls a focused control in)."""
    control = window.tab_to(role, name, backwards=backwards)
    window.wait_until(lambda: window.in_view(window.focused() or control), f"[{role}] {name!r} scrolled into view")
    return control


def enter_on(window, role, name, opens=None, backwards=False):
    """Moves the keyboard to the button and presses Enter on it."""
    focus_on(window, role, name, backwards=backwards)
    window.key("Return", opens=opens)


def tab_to_row(window, prefix, limit=40):
    """Tabs to the list row whose name starts with `prefix` (a contact's row
    reads its name, a comma and its status, which changes while the walk
    goes)."""
    window.wait_until(lambda: any(c.name.startswith(prefix) for c in window.shown()), f"a row named {prefix!r}...")
    chain = []
    for _ in range(limit + 1):
        control = window.focused()
        chain.append(repr(control))
        if control is not None and control.name.startswith(prefix):
            window.wait_until(lambda: window.in_view(window.focused() or control), f"{control} scrolled into view")
            return control
        before = repr(control)
        window.key("Tab")
        window.wait_until(lambda: repr(window.focused()) != before, "Tab moving the keyboard on", timeout=5)
    raise AssertionError(f"no row named {prefix!r}... took the keyboard in {limit} presses of Tab; focus went {chain}")


def open_conversation_by_keyboard(window, contact):
    """From the Chats list to the contact's conversation: Tab reaches its
    row, Enter opens it, and the conversation gives the keyboard to one of
    its controls."""
    tab_to_row(window, contact + ", ")
    window.key("Return", opens=contact)
    expect_page_focus(window, f"the conversation with {contact}")


def send_by_keyboard(window, text, composer="Write a message", send="Send message"):
    """Types into the composer, leaves it with Tab (a Tab is not typed into
    the text) and sends with Enter on the send button."""
    type_here(window, "text", composer, text)
    field = window.find("text", composer)
    window.key("Tab")
    window.wait_until(lambda: (window.focused() or _NONE).role != "text", "Tab leaving the composer", timeout=5)
    if field.text() != text:
        raise AssertionError(f"Tab changed the composer's text to {field.text()!r}")
    enter_on(window, BUTTON, send)
    window.wait_until(lambda: window.text_in_view(text), f"the sent {text!r} in view", timeout=60)


def type_here(window, role, name, text):
    """Moves the keyboard to the field and types `text` there."""
    control = focus_on(window, role, name)
    window.type_at_focus(text)
    window.wait_until(lambda: control.text() == text, f"{control} holding {text!r}")


def walk_first_run_by_keyboard(window, shot, nickname="Kim Ode", texts=ENGLISH, ok="OK"):
    """From the welcome page to the home page with the keyboard only;
    `shot(label)` at each step."""
    window.wait_for(BUTTON, texts["startAction"])
    window.activate()
    expect_page_focus(window, "the welcome page")
    shot("keyboard-welcome")
    enter_on(window, BUTTON, texts["startAction"], opens=texts["birthDateTitle"])
    expect_page_focus(window, "the age gate")

    # The age gate: the date picker opens on Enter, takes the typed date and
    # closes on its confirming button.
    enter_on(window, BUTTON, texts["birthDateLabel"])
    window.wait_for("text", texts["birthDateLabel"])
    example_hint = example_pattern(texts)
    example = next((m.group(1) for m in map(example_hint.match, window.texts()) if m), "02/03/2001")
    type_here(window, "text", texts["birthDateLabel"], typed_birth_date(example))
    shot("keyboard-date-typed")
    enter_on(window, BUTTON, ok)
    window.wait_until(lambda: window.find("text", texts["birthDateLabel"]) is None, "closing the date picker")
    enter_on(window, BUTTON, texts["continueAction"], opens=texts["communityTitle"])
    expect_page_focus(window, "the community rules")

    # The rules: the terms open below, and the focused acceptance is still
    # in view after they pushed it down.
    enter_on(window, BUTTON, texts["communityDetailsTitle"])
    shot("keyboard-terms-open")
    focus_on(window, BUTTON, texts["communityAgree"])
    shot("keyboard-agree-focused")
    window.key("Return", opens=texts["login_title"])
    expect_page_focus(window, "the profile form")

    # The profile form: the nickname field is in the Tab chain.
    type_here(window, "text", texts["nickname_prompt"], nickname)
    shot("keyboard-profile")
    enter_on(window, BUTTON, texts["continueAction"], opens=texts["setupUseTitle"])

    # The setup step: Space ticks a use, as a click does.
    for use in (texts["setupClose"], texts["setupEmergency"]):
        role = tick_role(window, use)
        focus_on(window, role, use)
        window.key("space")
        window.wait_until(lambda: ticked(window, role, use), f"ticking {use!r} with Space")
    shot("keyboard-setup-ticked")
    enter_on(window, BUTTON, texts["continueAction"], opens=texts["setupSettingsTitle"])
    shot("keyboard-setup-settings")
    enter_on(window, BUTTON, texts["finishProfile"], opens=texts["conversationListTitle"])

    # Bluetooth explains itself once; Escape closes the notice as its
    # button does.
    window.wait_for(BUTTON, texts["close"])
    shot("keyboard-bluetooth-explained")
    window.key("Escape")
    window.wait_until(lambda: window.find(BUTTON, texts["close"]) is None, "Escape closing the Bluetooth explanation")
    expect_page_focus(window, "the home once the notice closed")
    shot("keyboard-home")

    # The empty list's self-test link opens the connection test, whose back
    # button leads back.
    enter_on(window, BUTTON, texts["selfTestTitle"], opens="Connection test")
    shot("keyboard-self-test")
    enter_on(window, BUTTON, "Back", opens=texts["conversationListTitle"])
    expect_page_focus(window, "the home once back")

    # The home's tabs are reached and opened from the keyboard too.
    settings = texts["settings"]
    enter_on(window, BUTTON, settings, opens=settings)
    # The tab's own first card, the profile under the nickname, in view.
    window.wait_until(lambda: (card := window.find(BUTTON, nickname)) is not None and window.in_view(card),
                      f"the {settings!r} tab's profile card in view")
    shot("keyboard-settings-tab")
