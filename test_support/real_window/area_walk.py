"""The area tab between two instances joined by address: A publishes a
post and an alert, which B reads under Around me › Messages; A publishes a
notice, B reads it on the board, A withdraws it and it leaves B's board; B
reports A's post, finds it under the hidden content of the community page
and shows it again. `shot(window, label)` at each step."""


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
    shot(second, "area-reported")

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
    second.press(BUTTON, "Show again")
    second.wait_until(lambda: second.find("label", "Hidden content") is None, "the hidden content emptied")
    second.key("Escape", opens="Settings")
    open_section(second, MESSAGES)
    second.wait_until(lambda: POST in second.texts(), "the post shown again on B", timeout=30)
    shot(second, "area-shown-again")
