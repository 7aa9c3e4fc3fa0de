"""scripts/test-repeat.sh's help: its header comment and nothing else, with
exit status 0, wherever the option stands and whatever tree is built."""

import os
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test-repeat.sh")


def header_comment():
    """The script's comment lines from the second line to its first line of code."""
    lines = []
    with open(SCRIPT, encoding="utf-8") as script:
        for line in list(script)[1:]:
            if not line.startswith("#"):
                break
            lines.append(line.rstrip("\n")[1:].removeprefix(" "))
    return lines


class TestRepeatHelpTest(unittest.TestCase):
    def run_script(self, *arguments):
        # From a folder with no build tree: the help needs none.
        with tempfile.TemporaryDirectory() as folder:
            return subprocess.run(["bash", SCRIPT, *arguments], cwd=folder, capture_output=True, text=True,
                                  timeout=60, check=False)

    def test_the_help_is_the_header_comment_only(self):
        header = header_comment()
        self.assertTrue(any(line.startswith("Usage: scripts/test-repeat.sh") for line in header))
        for arguments in (["--help"], ["-h"], ["5", "-R", "Suite", "--help"], ["0", "--help"]):
            with self.subTest(arguments=arguments):
                result = self.run_script(*arguments)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                self.assertEqual(result.stdout.splitlines(), header)

    def test_every_option_the_script_reads_is_in_the_help(self):
        help_text = "\n".join(header_comment())
        for option in ("--preset", "-R", "-j", "--load", "--log", "--help"):
            with self.subTest(option=option):
                self.assertIn(option, help_text)

    def test_a_usage_error_still_exits_2(self):
        for arguments in ([], ["--bogus"], ["five"]):
            with self.subTest(arguments=arguments):
                result = self.run_script(*arguments)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertTrue(result.stderr.startswith("test-repeat: "), result.stderr)


if __name__ == "__main__":
    unittest.main()
