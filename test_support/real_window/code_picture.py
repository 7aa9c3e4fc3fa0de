"""A QR code shown in one window, taken to another as a picture: cut out of
a screenshot once it rests where it is drawn, then put where the other
window's picture picker opens (this build has no camera)."""

import os
import subprocess

from gathering_walk import _resting

# A quiet margin of light around the code, as a printed code has.
MARGIN = 16


def cut_code(case, window, label, name, least_colours=10):
    """The screenshot `label` of `window` with the code that window shows,
    and the code cut out of it into the picture `name` beside the shot.
    Answers the picture's path and the text zbarimg reads in it."""
    box = _resting(window)
    shot = window.screenshot(label)
    case.assertGreaterEqual(window.window_colours(shot), least_colours, f"{shot} shows a blank window")
    # The box counts on the window's own display, which stands `offset` to
    # the right on the screenshot.
    picture = os.path.join(os.path.dirname(shot), name)
    subprocess.run(["convert", shot, "-crop", f"{box.width + 2 * MARGIN}x{box.height + 2 * MARGIN}"
                    f"+{box.x + window.offset - MARGIN}+{box.y - MARGIN}", "+repage", picture], check=True)
    decoded = subprocess.run(["zbarimg", "--quiet", "--raw", picture], capture_output=True, text=True)
    case.assertEqual(decoded.returncode, 0, f"{picture} holds a readable code")
    return picture, decoded.stdout.strip()


def put_in_pictures(window, picture):
    """A copy of `picture` in the pictures folder of `window`'s home, where
    its picture picker opens."""
    pictures = os.path.join(window.profile, "home", "Pictures")
    os.makedirs(pictures, exist_ok=True)
    with open(picture, "rb") as source, open(os.path.join(pictures, os.path.basename(picture)), "wb") as target:
        target.write(source.read())
