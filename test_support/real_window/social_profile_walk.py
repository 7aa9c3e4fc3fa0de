"""Two instances joined by address: B opens A's social profile from the
conversation's menu, whose "Chat" closes the profile back onto the
conversation; then from the person menu of the people around it ("View
profile"), sees A's name on the profile page, and blocks A from the
profile: the confirmation names the block, and the saved block closes the
page."""

BUTTON = "push button"
AREA_TAB = "Around me"
PEOPLE = "People"
SEGMENT = "check box"
VIEW_PROFILE = "View profile"
BLOCK = "Block"
A_NAME = "Ana Lee"
MEETING = 90


def walk_profile_from_the_conversation(case, second, shot):
    second.press(BUTTON, "Chats", opens="Chats")
    second.click_settled(lambda: next((c for c in second.shown() if c.name.startswith(A_NAME + ", ")), None),
                         "A's card on B", opens=A_NAME)
    second.wait_for("text", "Write a message")
    second.press(BUTTON, "Show menu")
    second.wait_for("menu item", VIEW_PROFILE)
    shot(second, "social-conversation-menu")
    second.press("menu item", VIEW_PROFILE)
    second.wait_for("label", VIEW_PROFILE)
    second.wait_until(lambda: A_NAME in second.texts(), "A's name on the profile page", timeout=MEETING)
    shot(second, "social-profile-from-conversation")
    # "Chat" closes the profile: the conversation stood under it.
    second.press(BUTTON, "Chat")
    # (The app bar's avatar is a button named "View profile" too.)
    second.wait_until(lambda: second.find("label", VIEW_PROFILE) is None, "the profile closing onto the conversation")
    second.wait_for("text", "Write a message")
    shot(second, "social-back-in-conversation")
    # The app bar's avatar opens the profile too; Back returns.
    second.press(BUTTON, VIEW_PROFILE)
    second.wait_for("label", VIEW_PROFILE)
    shot(second, "social-profile-from-the-avatar")
    second.press(BUTTON, "Back")
    second.wait_until(lambda: second.find("label", VIEW_PROFILE) is None, "the profile closing by Back")
    second.wait_for("text", "Write a message")
    second.press(BUTTON, "Back")
    second.wait_for("label", "Chats")


def walk_peer_profile(case, first, second, shot):
    walk_profile_from_the_conversation(case, second, shot)
    second.press(BUTTON, AREA_TAB, opens=AREA_TAB)
    second.press(SEGMENT, PEOPLE)
    second.wait_until(lambda: any(c.name.startswith(A_NAME + ", ") for c in second.shown()), "A among B's people",
                      timeout=MEETING)
    # The person menu is a button named after the person.
    second.wait_for(BUTTON, A_NAME)
    second.press(BUTTON, A_NAME)
    second.wait_for("menu item", VIEW_PROFILE)
    shot(second, "social-person-menu")
    second.press("menu item", VIEW_PROFILE)
    second.wait_for("label", VIEW_PROFILE)
    second.wait_until(lambda: A_NAME in second.texts(), "A's name on the profile page", timeout=MEETING)
    shot(second, "social-peer-profile")
    second.reveal(BUTTON, BLOCK)
    second.press(BUTTON, BLOCK)
    second.wait_until(lambda: any("Block this person?" in t for t in second.texts()), "the block confirmation")
    shot(second, "social-block-confirmation")
    # The dialog's own "Block" stands beside its "Cancel"; the page's own
    # "Block" stays shown under the dialog.
    cancel = second.wait_for(BUTTON, "Cancel")

    def dialog_block():
        cx, cy = cancel.centre()
        return min((c for c in second.shown() if c.role == BUTTON and c.name == BLOCK),
                   key=lambda c: abs(c.centre()[1] - cy) * 10 + abs(c.centre()[0] - cx), default=None)

    second.click_settled(dialog_block, "the dialog's Block")
    second.wait_until(lambda: second.find("label", VIEW_PROFILE) is None, "the saved block closing the profile",
                      timeout=MEETING)
    shot(second, "social-blocked")
