"""The area tab between two instances joined by address: A publishes a
post and an alert, which B reads under Around me › Messages; A publishes a
notice, B reads it on the board, A withdraws it and it leaves B's board; B
reports A's post, closes the note that offers to show it again, finds it
under the hidden content of the community page and shows it again. `walk_area_aid` goes on from there: A's post says a
nearby device took it over; A asks for help through the publish options'
mutual-aid composer, B reads the need and answers with "Chat"; A marks the
need met through its card's "Update", which both read; then B's People
section offers its filters: a gender chip in the sort-and-filter sheet
brings the reset, which clears it. `shot(window, label)` at each step."""


BUTTON = "push button"
# A segment is checkable: it shows under a tick's role.
SEGMENT = "check box"
AREA_TAB = "Around me"
MESSAGES = "Messages"
BOARD = "Board"
COMPOSER = "Write a message"
CONTINUE = "Continue"
POST = "Water and shade at the school gym"
ALERT = "Flood on the north bridge, use the east road"
NOTICE_TITLE = "Choir practice moved"
NOTICE_TEXT = "Friday at six in the library"
COMMUNITY = "A good place to connect, Rules, hidden authors and messages"
NEED = "Drinking water for four at the school gym"
TAKEN_OVER = "Taken over by one nearby device"
NEED_MET = "Need met"
HIDDEN_NOTE = "Content hidden on this device."
SHOW_AGAIN = "Show again"


def open_section(window, section):
    window.press(BUTTON, AREA_TAB, opens=AREA_TAB)
    window.press(SEGMENT, section)


def confirm(window):
    window.press(BUTTON, CONTINUE)
    window.wait_until(lambda: window.find(BUTTON, CONTINUE) is None, "the confirmation closing")


def every_control_named(window):
    return [c for c in window.shown() if c.role in (BUTTON, SEGMENT, "radio button", "text") and not c.name]


def walk_area(test, first, second, shot):
    # A publishes a post: the first one asks for the public notice.
    open_section(first, MESSAGES)
    first.type_into("text", COMPOSER, POST)
    shot(first, "area-post-typed")
    first.press(BUTTON, "Send message")
    first.wait_for("label", "Public messages can be read by anyone who receives them, including through other"
                   " phones. Reach and audience are estimates.")
    shot(first, "area-public-notice")
    confirm(first)
    first.wait_until(lambda: POST in first.texts(), "A's post in A's list", timeout=30)
    shot(first, "area-post-published")

    # An alert asks every time, with the alert notice.
    first.type_into("text", COMPOSER, ALERT)
    first.press(BUTTON, "Public message options")
    first.press(BUTTON, "Publish an alert")
    first.wait_for("label", "Alert · whole area")
    shot(first, "area-alert-notice")
    confirm(first)
    first.wait_until(lambda: ALERT in first.texts(), "A's alert in A's list", timeout=30)

    open_section(second, MESSAGES)
    second.wait_until(lambda: POST in second.texts() and ALERT in second.texts(), "A's post and alert on B",
                      timeout=90)
    shot(second, "area-received")
    test.assertEqual(every_control_named(second), [])

    # A notice, read on B's board, then withdrawn.
    open_section(first, BOARD)
    first.press(BUTTON, "New notice")
    first.type_into("text", "Title", NOTICE_TITLE)
    first.type_into("text", "Notice text", NOTICE_TEXT)
    shot(first, "area-notice-editor")
    first.press(BUTTON, "Publish")
    first.wait_until(lambda: NOTICE_TITLE in first.texts(), "A's notice on A's board", timeout=30)
    shot(first, "area-notice-published")
    open_section(second, BOARD)
    second.wait_until(lambda: NOTICE_TITLE in second.texts(), "A's notice on B's board", timeout=90)
    shot(second, "area-notice-received")
    test.assertEqual(every_control_named(second), [])

    first.press(BUTTON, "Message actions")
    first.press("menu item", "Withdraw notice")
    first.wait_for("label", "This removes the notice here and shares the withdrawal nearby. Someone may still"
                   " have a copy.")
    shot(first, "area-notice-withdraw")
    first.press(BUTTON, "Withdraw notice")
    first.wait_until(lambda: NOTICE_TITLE not in first.texts(), "the notice leaving A's board", timeout=30)
    second.wait_until(lambda: NOTICE_TITLE not in second.texts(), "the notice leaving B's board", timeout=90)
    shot(second, "area-notice-withdrawn")

    # B reports A's post; it leaves B's list.
    open_section(second, MESSAGES)
    second.wait_until(lambda: POST in second.texts(), "A's post on B again")
    menus = [c for c in second.shown() if c.role == BUTTON and c.name == "Message actions"]
    test.assertTrue(menus, "every card has its menu")
    second.activate()
    # The cards stand in arrival order: the post above the alert.
    second.click_settled(lambda: min((c for c in second.shown() if c.role == BUTTON and c.name == "Message actions"),
                                     key=lambda c: c.centre()[1], default=None), "the post's menu")
    second.press("menu item", "Report")
    second.wait_for("label", "Hidden for you. An anonymous flag is shared nearby, without a reason or permanent"
                    " identity.")
    shot(second, "area-report-dialog")
    reports = [c for c in second.shown() if c.role == BUTTON and c.name == "Report"]
    test.assertTrue(reports)
    second.click_settled(lambda: next((c for c in second.shown() if c.role == BUTTON and c.name == "Report"), None),
                         "the report button")
    second.wait_until(lambda: POST not in second.texts(), "the reported post leaving B's list", timeout=30)
    test.assertIn(ALERT, second.texts())
    # The note stays with its "Show again" until it is used or closed.
    second.wait_until(lambda: any(t.endswith(HIDDEN_NOTE) for t in second.texts()), "the report's note")
    test.assertIsNotNone(second.find(BUTTON, SHOW_AGAIN), "the note's Show again")
    shot(second, "area-reported")
    second.click_settled(lambda: next((c for c in second.shown() if c.role == BUTTON and c.name == "Close"), None),
                         "the note's close")
    second.wait_until(lambda: not any(t.endswith(HIDDEN_NOTE) for t in second.texts()), "the note closing")

    # Under the hidden content of the community page, shown again.
    second.press(BUTTON, "Settings", opens="Settings")
    # The community entry stands in the section Contacts and safety.
    second.reveal(BUTTON, "Contacts and safety")
    second.press(BUTTON, "Contacts and safety")
    second.reveal(BUTTON, COMMUNITY)
    second.press(BUTTON, COMMUNITY)
    second.wait_for("label", "Hidden content", timeout=30)
    second.reveal("label", POST)
    shot(second, "area-hidden-content")
    second.press(BUTTON, SHOW_AGAIN)
    second.wait_until(lambda: second.find("label", "Hidden content") is None, "the hidden content emptied")
    second.key("Escape", opens="Settings")
    open_section(second, MESSAGES)
    second.wait_until(lambda: POST in second.texts(), "the post shown again on B", timeout=30)
    shot(second, "area-shown-again")


def menu_of(window, text):
    """The "Message actions" button of the card showing `text`: the nearest
    menu button above or level with the text's line."""
    shown = window.shown()
    line = next((c for c in shown if c.name == text), None)
    if line is None:
        return None
    menus = [c for c in shown if c.role == BUTTON and c.name == "Message actions"
             and c.centre()[1] <= line.centre()[1] + 4]
    return max(menus, key=lambda c: c.centre()[1], default=None)


def walk_area_aid(test, first, second, shot):
    # The relay count of A's own post: B took it over.
    open_section(first, MESSAGES)
    first.wait_until(lambda: TAKEN_OVER in first.texts(), "B's relay counted on A's post", timeout=90)
    shot(first, "area-relay-count")

    # A asks for help through the publish options.
    first.press(BUTTON, "Public message options")
    first.press(BUTTON, "Post a need or offer")
    first.wait_for("text", "Describe your need or offer")
    test.assertEqual(every_control_named(first), [])
    first.type_into("text", "Describe your need or offer", NEED)
    shot(first, "area-aid-composer")
    first.press(BUTTON, "Send")
    first.wait_until(lambda: first.find("text", "Describe your need or offer") is None, "the composer closing",
                     timeout=30)
    first.wait_until(lambda: NEED in first.texts(), "A's need in A's list", timeout=30)
    shot(first, "area-aid-published")

    # B reads the need and answers it.
    open_section(second, MESSAGES)
    second.wait_until(lambda: NEED in second.texts(), "A's need on B", timeout=90)
    shot(second, "area-aid-received")
    test.assertEqual(every_control_named(second), [])
    # Mutual aid only: the need stands first, its Chat button in view.
    second.press(SEGMENT, "Mutual aid")
    second.wait_until(lambda: POST not in second.texts(), "B's list showing mutual aid only")
    second.wait_until(lambda: any(c.role == BUTTON and c.name == "Chat" and c.enabled() for c in second.shown()),
                      "the need's Chat button enabled", timeout=60)
    shot(second, "area-aid-filtered")
    second.press(BUTTON, "Chat")
    # A is B's contact with a consented conversation: B's Chat opens it
    # without a request.
    second.wait_until(lambda: second.find(SEGMENT, "Mutual aid") is None, "the conversation with A opening",
                      timeout=30)
    shot(second, "area-aid-chat")
    test.assertIsNotNone(second.find("text", COMPOSER), "the conversation's composer")

    # A marks the need met from its card.
    first.activate()
    first.click_settled(lambda: menu_of(first, NEED), "the need's menu")
    first.press("menu item", "Update")
    first.wait_for(BUTTON, NEED_MET)
    shot(first, "area-update-choice")
    first.press(BUTTON, NEED_MET)
    first.wait_for(BUTTON, "Confirm")
    shot(first, "area-update-confirm")
    first.press(BUTTON, "Confirm")
    first.wait_until(lambda: NEED_MET in first.texts(), "the need met on A", timeout=30)
    shot(first, "area-update-published")
    second.key("Escape")
    open_section(second, MESSAGES)
    second.wait_until(lambda: NEED_MET in second.texts(), "the need met on B", timeout=90)
    shot(second, "area-update-received")

    # B's People section: the filters beside the switcher.
    open_section(second, "People")
    second.press(BUTTON, "Sort & Filter")
    second.wait_for(BUTTON, "Apply")
    shot(second, "area-people-filter-sheet")
    second.click_settled(lambda: next((c for c in second.shown() if c.name == "Female"
                                       and c.role in (SEGMENT, "radio button", BUTTON)), None), "the Female chip")
    second.press(BUTTON, "Apply")
    second.wait_until(lambda: second.find(BUTTON, "Apply") is None, "the sheet closing")
    second.wait_until(lambda: second.find(BUTTON, "Reset") is not None, "the reset beside the switcher")
    shot(second, "area-people-filtered")
    second.press(BUTTON, "Reset")
    second.wait_until(lambda: second.find(BUTTON, "Reset") is None, "the filters reset")
    shot(second, "area-people-reset")


ALWAYS_TRANSLATE = "Always translate"


def walk_area_translation(window, shot):
    """One instance with the offline translation runtime the executable
    exports: Around me › Messages has no title bar, so the area's "Always
    translate" is a tile, which opens the conversation's translation sheet."""
    open_section(window, MESSAGES)
    window.wait_for(BUTTON, ALWAYS_TRANSLATE)
    shot(window, "area-always-translate-tile")
    before = set(window.texts())
    window.press(BUTTON, ALWAYS_TRANSLATE)
    # The sheet brings texts of its own over the page.
    window.wait_until(lambda: set(window.texts()) - before, "the translation sheet")
    shot(window, "area-translation-sheet")
    window.key("Escape")


SPANISH_POST = "Hola, mi amigo."
ENGLISH_POST = "Hello, my fellow."


def publish_first_post(window, text):
    """The author's first post, through the public notice it asks for."""
    open_section(window, MESSAGES)
    window.type_into("text", COMPOSER, text)
    window.press(BUTTON, "Send message")
    confirm(window)
    window.wait_until(lambda: text in window.texts(), "the post in its author's list", timeout=30)


def walk_area_card_translation(test, first, second, shot, install_pack):
    """B publishes a Spanish post; A translates it from its card's menu
    (`install_pack(window)` puts the Spanish to English pack in place as a
    download leaves it): the card shows the translation in the text's place
    and offers the original again."""
    publish_first_post(second, SPANISH_POST)
    shot(second, "area-spanish-post-published")

    open_section(first, MESSAGES)
    first.wait_until(lambda: SPANISH_POST in first.texts(), "B's post on A", timeout=90)
    shot(first, "area-spanish-post-received")
    test.assertEqual(every_control_named(first), [])

    install_pack(first)
    first.activate()
    first.click_settled(lambda: menu_of(first, SPANISH_POST), "the Spanish post's menu")
    first.wait_for("menu item", "Translate")
    shot(first, "area-card-menu-translate")
    first.press("menu item", "Translate")
    # The choices are checkable rows, as in the conversation's sheet.
    first.wait_for("check box", "Spanish")
    shot(first, "area-card-translation-source")
    first.press("check box", "Spanish")
    first.wait_until(lambda: ENGLISH_POST in first.texts(), "the translation in B's card on A", timeout=60)
    test.assertIsNotNone(first.find(BUTTON, "See original"), "the card's switch back to the original")
    test.assertEqual(every_control_named(first), [])
    shot(first, "area-card-translated")
    first.press(BUTTON, "See original")
    first.wait_until(lambda: ENGLISH_POST not in first.texts() and SPANISH_POST in first.texts(),
                     "the original back in the card")
    shot(first, "area-card-original-again")
    test.assertIsNone(second.find(BUTTON, "See original"), "B's own post offers no translation")
