"""A first-run walk through the real window, for a developer to look at.

Starts ulvoxen on a fresh profile and saves a screenshot of every page it
reaches: the start-up screen, the welcome page, and each page that pressing
through the first run leads to. It asserts nothing beyond reaching them.

    first_run_walk.py EXECUTABLE OUT_DIR
"""

import os
import sys

from window_driver import UlvoxenWindow, keyring_held

# The first run's pages in order, each with the button that leads on.
WALK = [
    ("welcome", "Welcome", "Start"),
]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    executable, out = sys.argv[1], os.path.abspath(sys.argv[2])
    with keyring_held():
        window = UlvoxenWindow(executable, os.path.join(out, "profile"), out)
        window.wait_for("label", "Opening Ulvoxen…")
        print(window.screenshot("startup"))
    for label, text, button in WALK:
        window.wait_for("push button", button)
        if text not in window.texts():
            sys.exit(f"expected {text!r} on the {label} page; shown: {window.texts()}")
        print(window.screenshot(label))
        before = window.texts()
        window.press("push button", button)
        window.wait_until(lambda: window.texts() != before, f"leaving the {label} page")
    print(window.screenshot("last"))
    print("shown:", window.texts())
    window.close()


if __name__ == "__main__":
    main()
