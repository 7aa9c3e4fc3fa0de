"""The catalogue's texts for the real-window walks, so that a walk names the
controls it presses by key in the locale the window was started in, instead
of by English words that stop matching once the window speaks another
language.

A locale without a file of its own, a key its file lacks (a partial file) and
a variant's key it does not override answer as the window does: the parent's
text, then English. Messages take their arguments by name; a plural choice
is not resolved here (walks name controls, which are plain texts).

    texts = CatalogueTexts("pt_BR")
    window.press("push button", texts["welcomeGetStarted"])

    python3 catalogue_texts.py   runs its own checks
"""

import json
import os
import re

CATALOGUE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ulvoxen_app", "l10n", "catalogue")
ARGUMENT = re.compile(r"\{([A-Za-z_][A-Za-z0-9_]*)\}")


def _read(folder, locale):
    path = os.path.join(folder, locale + ".json")
    if not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as file:
        return json.load(file)


class CatalogueTexts:
    """The texts of one locale, falling back to its parent and to English."""

    def __init__(self, locale="en", folder=CATALOGUE):
        self.locale = locale
        self._chain = []
        name = locale
        while name:
            texts = _read(folder, name)
            self._chain.append(texts)
            name = texts.get("@@parent") or ("" if name == "en" else "en")
        if not self._chain[-1]:
            raise FileNotFoundError(f"no English catalogue in {folder}")

    def __getitem__(self, key):
        for texts in self._chain:
            if key in texts:
                return texts[key]
        raise KeyError(f"{key!r} is not a key of the catalogue")

    def message(self, key, **arguments):
        """A message with its {name} arguments put in."""
        return ARGUMENT.sub(lambda match: str(arguments[match.group(1)]), self[key])


def _check():
    import tempfile

    with tempfile.TemporaryDirectory() as folder:
        files = {
            "en": {"@@locale": "en", "go": "Get started", "find": "Find {name}", "bye": "Goodbye"},
            "pt": {"@@locale": "pt", "@@partial": True, "go": "Começar"},
            "pt_BR": {"@@locale": "pt_BR", "@@parent": "pt", "find": "Buscar {name}"},
        }
        for name, texts in files.items():
            with open(os.path.join(folder, name + ".json"), "w", encoding="utf-8") as file:
                json.dump(texts, file)
        brazil = CatalogueTexts("pt_BR", folder)
        assert brazil["go"] == "Começar"
        assert brazil["bye"] == "Goodbye"
        assert brazil.message("find", name="Kiwi") == "Buscar Kiwi"
        assert CatalogueTexts("de", folder)["go"] == "Get started"
        try:
            brazil["missing"]
        except KeyError:
            pass
        else:
            raise AssertionError("an unknown key answered")
    # The application's own catalogue reads.
    assert CatalogueTexts()["error"]
    print("catalogue_texts: ok")


if __name__ == "__main__":
    _check()
