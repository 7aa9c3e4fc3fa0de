"""Two instances joined by address: B opens A's social profile from the
conversation's menu, whose "Chat" closes the profile back onto the
conversation; from the avatar of A's card among the people around it;
then from the person menu of that card ("View profile"), sees A's name on the profile page, reports the profile (only
"No other details shared." stays), and blocks A from the profile: the confirmation names the block, and the saved block closes the
page.

Also the own profile on one instance: settings › My profile, every field
edited, saved, and read back after a restart."""

import os
import subprocess

BUTTON = "push button"
AREA_TAB = "Around me"
PEOPLE = "People"
SEGMENT = "check box"
VIEW_PROFILE = "View profile"
BLOCK = "Block"
REPORT = "Report"
HIDDEN = "No other details shared."
A_NAME = "Ana Lee"
MEETING = 90


def nearest(window, beside, name):
    """The button named `name` nearest to `beside` (a dialog's button beside
    its "Cancel"; the page's own button of that name stays under it)."""
    cx, cy = beside.centre()
    return min((c for c in window.shown() if c.role == BUTTON and c.name == name),
               key=lambda c: abs(c.centre()[1] - cy) * 10 + abs(c.centre()[0] - cx), default=None)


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
    show_the_photo(second, shot)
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


def give_a_photo(window, shot):
    """A picks a profile photo on its own profile page and saves it (seen by
    its contacts only, the default)."""
    make_photo(window)
    open_own_profile(window)
    pick_photo(window)
    window.reveal(BUTTON, SAVE)
    window.press(BUTTON, SAVE)
    window.wait_until(lambda: SAVED in window.texts(), "A's photo saved")
    shot(window, "social-own-photo-saved")
    window.press(BUTTON, "Back")
    window.wait_until(lambda: window.find(BUTTON, PREVIEW) is None, "A's own profile closing")


def show_the_photo(window, shot):
    """B asks for the photo its contact offers and sees it."""
    window.wait_for(BUTTON, SHOW_PHOTO, timeout=MEETING)
    window.press(BUTTON, SHOW_PHOTO)
    window.wait_until(lambda: window.find("image", PHOTO_LABEL) is not None, "A's photo on B", timeout=MEETING)
    shot(window, "social-peer-photo")


def walk_peer_profile(case, first, second, shot):
    give_a_photo(first, shot)
    walk_profile_from_the_conversation(case, second, shot)
    second.press(BUTTON, AREA_TAB, opens=AREA_TAB)
    second.press(SEGMENT, PEOPLE)
    second.wait_until(lambda: any(c.name.startswith(A_NAME + ", ") for c in second.shown()), "A among B's people",
                      timeout=MEETING)
    # The card's avatar opens the profile; Back returns to the people.
    second.wait_for(BUTTON, VIEW_PROFILE + ", " + A_NAME)
    shot(second, "social-people-avatar")
    second.press(BUTTON, VIEW_PROFILE + ", " + A_NAME)
    second.wait_for("label", VIEW_PROFILE)
    second.wait_until(lambda: A_NAME in second.texts(), "A's name on the profile from the avatar", timeout=MEETING)
    shot(second, "social-profile-from-the-card-avatar")
    second.press(BUTTON, "Back")
    second.wait_until(lambda: second.find("label", VIEW_PROFILE) is None, "the profile closing onto the people")
    # The person menu is a button named after the person.
    second.wait_for(BUTTON, A_NAME)
    second.press(BUTTON, A_NAME)
    second.wait_for("menu item", VIEW_PROFILE)
    shot(second, "social-person-menu")
    second.press("menu item", VIEW_PROFILE)
    second.wait_for("label", VIEW_PROFILE)
    second.wait_until(lambda: A_NAME in second.texts(), "A's name on the profile page", timeout=MEETING)
    shot(second, "social-peer-profile")
    # "Report" opens the community's report of the profile; once reported,
    # the profile is hidden here: only "No other details shared." stays.
    second.reveal(BUTTON, REPORT)
    second.press(BUTTON, REPORT)
    report_cancel = second.wait_for(BUTTON, "Cancel")
    shot(second, "social-report-dialog")
    second.click_settled(lambda: nearest(second, report_cancel, REPORT), "the dialog's Report")
    second.wait_until(lambda: second.find(BUTTON, "Cancel") is None, "the report dialog closing")
    second.wait_until(lambda: HIDDEN in second.texts(), "the reported profile hidden")
    shot(second, "social-reported")
    second.reveal(BUTTON, BLOCK)
    second.press(BUTTON, BLOCK)
    second.wait_until(lambda: any("Block this person?" in t for t in second.texts()), "the block confirmation")
    shot(second, "social-block-confirmation")
    # The dialog's own "Block" stands beside its "Cancel"; the page's own
    # "Block" stays shown under the dialog.
    cancel = second.wait_for(BUTTON, "Cancel")

    second.click_settled(lambda: nearest(second, cancel, BLOCK), "the dialog's Block")
    second.wait_until(lambda: second.find("label", VIEW_PROFILE) is None, "the saved block closing the profile",
                      timeout=MEETING)
    shot(second, "social-blocked")


# --- the own profile, on one instance ----------------------------------------

MY_PROFILE = "My profile, Optional profile"
PREVIEW = "What others see"
SAVE = "Save"
ADJUSTED = "Text adjusted. Check it before saving."
SAVED = "Profile updated successfully"
APPLY = "Apply"
ABOUT = "Walks by the river,  tea after"
ABOUT_SAVED = "Walks by the river, tea after"
ABOUT_START = "Walks by the river,"
PHOTO_FILE = "own-photo.png"
SHOW_PHOTO = "Show photo"
PHOTO_LABEL = "Photo"


def field_row(window, field):
    """The editor's row of a field: a button named after the field and its
    summary."""
    return next((c for c in window.shown() if c.role == BUTTON and c.name.startswith(field + ", ")), None)


def visibility_button(window, field):
    return next((c for c in window.shown() if c.role == BUTTON and c.name.startswith(field + ": ")), None)


def open_field(window, field, sheet_ready):
    # A row below the fold is not in the tree; the visibility button under
    # it is: revealing that one brings the row into view.
    window.wait_until(lambda: visibility_button(window, field) is not None, f"the {field} visibility")
    window.reveal(BUTTON, visibility_button(window, field).name)
    window.wait_until(lambda: field_row(window, field) is not None, f"the {field} row")
    window.click_settled(lambda: field_row(window, field), f"the {field} row")
    window.wait_for(*sheet_ready)


def open_own_profile(window):
    window.press(BUTTON, "Settings", opens="Settings")
    window.reveal(BUTTON, MY_PROFILE)
    window.press(BUTTON, MY_PROFILE)
    window.wait_for(BUTTON, PREVIEW)


def apply_sheet(window):
    window.reveal(BUTTON, APPLY)
    window.press(BUTTON, APPLY)
    window.wait_until(lambda: window.find(BUTTON, APPLY) is None, "the sheet closing")


def make_photo(window):
    pictures = os.path.join(window.profile, "home", "Pictures")
    os.makedirs(pictures, exist_ok=True)
    subprocess.run(["convert", "-size", "320x320", "gradient:#0f766e-#facc15", os.path.join(pictures, PHOTO_FILE)],
                   check=True)


def pick_photo(window, shot=None):
    """The photo row's menu, "Choose a photo" and the file dialog (which
    opens in the pictures folder)."""
    open_field(window, "Photo", (BUTTON, "Choose a photo"))
    if shot:
        shot(window, "own-profile-photo-menu")
    window.press(BUTTON, "Choose a photo")
    window.wait_for("label", PHOTO_FILE)
    if shot:
        shot(window, "own-profile-photo-dialog")
    window.click_settled(lambda: window.find("label", PHOTO_FILE), f"{PHOTO_FILE} in the file dialog")
    window.press(BUTTON, "Open")
    window.wait_until(lambda: window.find(BUTTON, "Open") is None, "the file dialog closing")
    window.wait_until(lambda: field_row(window, "Photo") is not None and field_row(window, "Photo").name == "Photo, Photo",
                      "the photo's summary", timeout=60)


def walk_own_profile(window, shot):
    """Settings › My profile: every field edited through its sheet (the
    adjusted notice seen on the avatar's initial and on the about text),
    one visibility changed, a photo picked from the files, then saved."""
    make_photo(window)
    open_own_profile(window)
    shot(window, "own-profile")

    # The avatar: one character only; a second one is refused with the notice.
    open_field(window, "Avatar", ("text", "Initial or emoji"))
    window.type_into("text", "Initial or emoji", "Z")
    window.type_at_focus("Q")
    window.wait_until(lambda: ADJUSTED in window.texts(), "the adjusted notice of the initial")
    window.reveal(BUTTON, "Green")
    window.press(BUTTON, "Green")
    shot(window, "own-profile-avatar-sheet")
    apply_sheet(window)
    window.wait_until(lambda: field_row(window, "Avatar") is not None
                      and field_row(window, "Avatar").name == "Avatar, Z · Green", "the avatar's summary")

    # The about text: two spaces become one, with the notice.
    open_field(window, "About", ("text", "About"))
    # The field keeps what the rule let through: the double space is typed
    # after it was seen holding the first part.
    window.type_into("text", "About", ABOUT_START)
    window.type_at_focus(ABOUT[len(ABOUT_START):])
    window.wait_until(lambda: ADJUSTED in window.texts(), "the adjusted notice of the about text")
    shot(window, "own-profile-about-sheet")
    apply_sheet(window)
    window.wait_until(lambda: field_row(window, "About") is not None
                      and field_row(window, "About").name == "About, " + ABOUT_SAVED, "the about summary")

    # The availability, until changed.
    open_field(window, "Availability", (BUTTON, "Free to chat"))
    window.press(BUTTON, "Free to chat")
    window.reveal(BUTTON, "Until I change it")
    window.press(BUTTON, "Until I change it")
    shot(window, "own-profile-status-sheet")
    apply_sheet(window)
    window.wait_until(lambda: field_row(window, "Availability") is not None
                      and field_row(window, "Availability").name == "Availability, Free to chat",
                      "the availability summary")

    # The interests, in the order they were ticked.
    open_field(window, "Interests", (BUTTON, "Music"))
    window.reveal(BUTTON, "Music")
    window.press(BUTTON, "Music")
    window.reveal(BUTTON, "Hiking")
    window.press(BUTTON, "Hiking")
    shot(window, "own-profile-interests-sheet")
    apply_sheet(window)
    window.wait_until(lambda: field_row(window, "Interests") is not None
                      and field_row(window, "Interests").name == "Interests, Music · Hiking",
                      "the interests summary")

    # Who sees the about text.
    window.reveal(BUTTON, "About: My contacts")
    window.press(BUTTON, "About: My contacts")
    window.wait_for(BUTTON, "Everyone")
    shot(window, "own-profile-visibility-sheet")
    window.press(BUTTON, "Everyone")
    window.wait_for(BUTTON, "About: Everyone")

    # The photo, from the files.
    pick_photo(window, shot)
    shot(window, "own-profile-edited")

    # What others see: the about text (now for everyone) in both views, the
    # interests (for contacts) only in the contacts view.
    window.reveal(BUTTON, PREVIEW)
    window.press(BUTTON, PREVIEW)
    window.wait_for("check box", "Everyone")
    window.wait_until(lambda: ABOUT_SAVED in window.texts(), "the about text for everyone")
    assert "Music · Hiking" not in window.texts() and "Music" not in window.texts(), "no interests for everyone"
    shot(window, "own-profile-preview-everyone")
    window.press("check box", "My contacts")
    window.wait_until(lambda: "Music" in window.texts() or "Music · Hiking" in window.texts(), "the interests for contacts")
    shot(window, "own-profile-preview-contacts")
    window.press(BUTTON, "Back")
    window.wait_until(lambda: window.find("check box", "Everyone") is None, "the preview closing")
    window.wait_for(BUTTON, PREVIEW)

    window.reveal(BUTTON, SAVE)
    window.press(BUTTON, SAVE)
    window.wait_until(lambda: SAVED in window.texts(), "the profile saved")
    shot(window, "own-profile-saved")


def read_own_profile(window, shot):
    """After a restart: the page reads back what was saved."""
    open_own_profile(window)
    expected = ("Avatar, Z · Green", "Photo, Photo", "About, " + ABOUT_SAVED, "Availability, Free to chat",
                "Interests, Music · Hiking")
    for name in expected:
        window.reveal(BUTTON, name)
    window.reveal(BUTTON, "About: Everyone")
    shot(window, "own-profile-read-back")
