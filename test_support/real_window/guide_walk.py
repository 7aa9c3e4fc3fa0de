"""The survival guide in the real window, as a screen reader user finds it:
the health notice and the theme listing, a search that narrows the list to
one article and one that finds nothing, the French articles, and a medical
article opened with its notice and its folded source section. Shared by the
settings walk and the emergency tab's walk, which both open the guide."""

from first_run_walk import BUTTON

GUIDE_TITLE = "Survival guide"
SEARCH = "Search articles"
NOTICE = "This guide does not replace medical advice."
ENGLISH_MEDICAL = "Severe bleeding"
FRENCH_MEDICAL = "Saignement abondant"
# Listed near the top, under "First aid", without a word of the search.
ENGLISH_OTHER = "Hypothermia"


def shown(window, text):
    return any(text in shown_text for shown_text in window.texts())


def walk_guide(window, shot, prefix="guide"):
    """From the guide screen just opened back to where it was opened."""
    window.wait_for("text", SEARCH)
    window.wait_until(lambda: shown(window, NOTICE), "the health notice")
    window.wait_for(BUTTON, ENGLISH_MEDICAL)
    shot(prefix + "-listing")
    window.type_into("text", SEARCH, "bleeding")
    window.wait_until(lambda: window.find(BUTTON, ENGLISH_OTHER) is None, "the search narrowing the list")
    window.wait_for(BUTTON, ENGLISH_MEDICAL)
    shot(prefix + "-search")
    window.press(BUTTON, "Clear")
    window.wait_for(BUTTON, ENGLISH_OTHER)
    window.press("check box", "Français")
    window.wait_for(BUTTON, FRENCH_MEDICAL)
    shot(prefix + "-french")
    window.reveal(BUTTON, FRENCH_MEDICAL)
    window.press(BUTTON, FRENCH_MEDICAL)
    window.wait_until(lambda: window.find("text", SEARCH) is None, "the article opening")
    window.wait_until(lambda: shown(window, NOTICE), "the article's health notice")
    window.wait_for(BUTTON, "Source and license")
    shot(prefix + "-article")
    window.press(BUTTON, "Source and license")
    window.wait_until(lambda: shown(window, "Croix-Rouge"), "the source section unfolding")
    shot(prefix + "-article-source")
    window.key("Escape")
    window.wait_for("text", SEARCH)
    window.key("Escape")
    window.wait_until(lambda: window.find("text", SEARCH) is None, "leaving the guide")
