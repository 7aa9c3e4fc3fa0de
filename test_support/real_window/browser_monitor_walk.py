"""The browser monitor walked in the real window with a real browser.

The session's namespace gets a veth pair whose one end holds a private
address (10.77.0.1), so the instance's browser monitor host has a LAN
address of its own; nothing leaves the namespace. After the first run the
walk opens Settings › Invite a friend, and Debian's Chromium, headless and
driven over its DevTools protocol in the same namespace, opens the
invitation's link and saves the parent page from its download link. Then
Settings, "Baby monitor on a computer" and "Create a code"; the code is
read from the window. Chromium opens the saved page and the code is typed
into it; both screens show the same
comparison code. The page's Listen, then the window's "Start monitoring":
the page plays what the instance's capture sends (GStreamer's test tone
through the walk's own sound server). Stop in the page ends the session
and the window shows "Monitoring stopped". Screenshots of the window and
of the page at each step; every control of the window's page is named.
"""

import asyncio
import base64
import json
import os
import re
import shutil
import subprocess
import tempfile
import time

import websockets

from media_environment import use_test_media
from first_run_walk import walk_first_run
from settings_walk import BROWSER_MONITOR_CREATE, BROWSER_MONITOR_ENTRY, press_revealed

BUTTON = "push button"
ADDRESS = "10.77.0.1"
START = "Start monitoring"
STOPPED = "Monitoring stopped"
INVITE = "Invite a friend"
LINK_FOLD = "Invitation"
DOWNLOAD = "Download the parent screen"
PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ulvoxen_app", "assets", "website",
                    "public", "babyphone-parent.html")
# The join, the offer's gathering on both sides and the first poll.
CONNECTION = 60


def _private_lan(test):
    """A veth pair in the session's own namespace, one end at ADDRESS."""
    if os.environ.get("ULVOXEN_SESSION_NETWORK") != "private":
        test.skipTest("the walk adds an interface: it needs the session's own network namespace")
    commands = (["ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"],
                ["ip", "addr", "add", f"{ADDRESS}/24", "dev", "lan0"],
                ["ip", "link", "set", "lan0", "up"],
                ["ip", "link", "set", "lan1", "up"],
                # As on a home network: a default route, without which
                # Chromium gathers no candidate for a page it gave no
                # microphone. It leads to lan1, which has no address and no
                # way out of the namespace.
                ["ip", "route", "add", "default", "via", "10.77.0.254", "dev", "lan0"])
    for command in commands:
        subprocess.run(command, check=True)
    test.addCleanup(subprocess.run, ["ip", "link", "del", "lan0"], check=False)


class Chromium:
    """Headless Chromium and one DevTools connection, attached to one page."""

    def __init__(self, test, folder):
        program = "/usr/lib/chromium/chromium"
        if not os.path.exists(program):
            program = shutil.which("chromium")
        test.assertIsNotNone(program, "the walk needs Debian's chromium (scripts/install-deps.sh installs it)")
        self.loop = asyncio.new_event_loop()
        self.profile = tempfile.mkdtemp(prefix="ulvox-chromium-")
        self.log = open(os.path.join(folder, "chromium.log"), "w", encoding="utf-8")
        self.process = subprocess.Popen(
            [program, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--password-store=basic", "--use-mock-keychain",
             "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
             f"--user-data-dir={self.profile}", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        url = None
        deadline = time.monotonic() + 30
        while url is None and time.monotonic() < deadline:
            line = self.process.stderr.readline().decode(errors="replace")
            if not line and self.process.poll() is not None:
                break
            self.log.write(line)
            found = re.search(r"DevTools listening on (ws://\S+)", line)
            if found:
                url = found.group(1)
        test.assertIsNotNone(url, "Chromium offered no DevTools endpoint")
        # Its later output goes to the log file, so the pipe never fills.
        self.drain = subprocess.Popen(["cat"], stdin=self.process.stderr, stdout=self.log)
        async def connect():
            # Made inside the loop: the client binds to the loop it is made on.
            return await websockets.connect(url, max_size=None)

        self.socket = self.loop.run_until_complete(connect())
        self.next_id = 0
        self.session = None

    def close(self):
        try:
            self.loop.run_until_complete(self.socket.close())
        finally:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.drain.wait()
            self.log.close()
            self.loop.close()
            shutil.rmtree(self.profile, ignore_errors=True)

    def call(self, method, params=None, session=True):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session

        async def exchange():
            await self.socket.send(json.dumps(message))
            while True:
                reply = json.loads(await asyncio.wait_for(self.socket.recv(), 60))
                if reply.get("id") == message["id"]:
                    return reply

        reply = self.loop.run_until_complete(exchange())
        if "error" in reply:
            raise RuntimeError(f"{method}: {reply['error']}")
        return reply.get("result", {})

    def open(self, url):
        target = self.call("Target.createTarget", {"url": url}, session=False)
        attached = self.call("Target.attachToTarget", {"targetId": target["targetId"], "flatten": True}, session=False)
        self.session = attached["sessionId"]

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True, "userGesture": True})
        return result.get("result", {}).get("value")

    def state(self):
        return self.evaluate("document.body ? document.body.dataset.state : ''")

    def text(self, element):
        return self.evaluate(f"document.getElementById('{element}').textContent")

    def wait_state(self, test, wanted, timeout=CONNECTION):
        deadline = time.monotonic() + timeout
        while self.state() != wanted:
            test.assertLess(time.monotonic(), deadline,
                            f"the page never reached {wanted!r} (it is {self.state()!r}, {self.text('error')!r})")
            time.sleep(0.2)

    def type_code(self, code):
        self.evaluate("(() => { const c = document.getElementById('code'); c.value = ''; c.focus(); })()")
        self.call("Input.insertText", {"text": code})
        self.tap("connect")

    def tap(self, element):
        self.evaluate(f"document.getElementById('{element}').click()")

    def screenshot(self, path):
        shot = self.call("Page.captureScreenshot", {"format": "png"})
        with open(path, "wb") as file:
            file.write(base64.b64decode(shot["data"]))

    def heard(self):
        """The loudest sample of what the page's media element plays."""
        return self.evaluate(
            "(async () => { const m = document.getElementById('media'); const s = m.srcObject;"
            " if (!s || !s.getAudioTracks().length || m.paused) return 0;"
            " if (!window.probe) { const c = new AudioContext(); const a = c.createAnalyser(); a.fftSize = 2048;"
            "   c.createMediaStreamSource(s).connect(a); window.probe = {c, a}; }"
            " await window.probe.c.resume();"
            " const d = new Float32Array(2048); window.probe.a.getFloatTimeDomainData(d);"
            " let peak = 0; for (const v of d) peak = Math.max(peak, Math.abs(v)); return peak; })()") or 0


def walk_browser_monitor_in_chromium(test):
    _private_lan(test)
    # No microphone here: the test tone, and the walk's own sound server
    # gives the capture a source.
    use_test_media(test)
    _walk(test)


def _unnamed(window):
    return [c for c in window.shown() if c.role in (BUTTON, "check box", "text", "menu item") and not c.name]


def _downloaded_parent_page(test, window, browser):
    """Settings › Invite a friend: the landing page of its link, opened in
    Chromium, offers "Download the parent screen"; the saved file is the
    page the app packs. Leaving the invitation page ends its host."""
    press_revealed(window, BUTTON, INVITE)
    # The link itself is folded under the QR code.
    press_revealed(window, BUTTON, LINK_FOLD)
    links = []

    def shown():
        links[:] = [t for t in window.texts() if t.startswith(f"http://{ADDRESS}:") and "/ulvox/invite/" in t]
        return bool(links)

    window.wait_until(shown, "the invitation's link", timeout=CONNECTION)
    folder = os.path.join(test.folder, "downloads")
    os.makedirs(folder, exist_ok=True)
    browser.call("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": folder}, session=False)
    browser.open(links[0])
    deadline = time.monotonic() + CONNECTION
    while not browser.evaluate("!!document.getElementById('parent-reader')"):
        test.assertLess(time.monotonic(), deadline, "the landing page offers no parent screen")
        time.sleep(0.2)
    test.assertEqual(browser.evaluate("document.getElementById('parent-reader').textContent"), DOWNLOAD)
    browser.screenshot(os.path.join(test.folder, "page-landing.png"))
    browser.tap("parent-reader")
    saved = os.path.join(folder, "Ulvoxen-parent.html")
    while not os.path.exists(saved):
        test.assertLess(time.monotonic(), deadline, "Chromium saved no parent screen")
        time.sleep(0.2)
    with open(saved, "rb") as file, open(PAGE, "rb") as source:
        test.assertEqual(file.read(), source.read(), "the download is the packed page")
    window.key("Escape")
    window.wait_for(BUTTON, "Offline translation")
    return saved


def _walk(test):
    from notification_server import NotificationServer  # noqa: E402

    # The monitor shows its microphone in a desktop notification while it
    # sends, and starts only where notifications can be shown.
    server = NotificationServer()
    test.addCleanup(server.close)
    window = test.first_start()
    walk_first_run(window, lambda label: test.assertDrawn(window, label))
    window.press(BUTTON, "Settings")
    window.wait_for(BUTTON, "Offline translation")

    # The parent page comes from the invitation page's host, as a parent
    # gets it: its landing page's download link, saved by Chromium.
    browser = Chromium(test, test.folder)
    test.addCleanup(browser.close)
    page_file = _downloaded_parent_page(test, window, browser)

    press_revealed(window, BUTTON, BROWSER_MONITOR_ENTRY)
    window.press(BUTTON, BROWSER_MONITOR_CREATE)
    codes = []

    def invitation():
        codes[:] = [text for text in window.texts() if text.startswith(f"{ADDRESS}:")]
        return bool(codes)

    window.wait_until(invitation, "the invitation code", timeout=CONNECTION)
    code = codes[0]
    test.assertRegex(code, r"^10\.77\.0\.1:\d+( [A-Za-z0-9_-]{4}){6}$")
    test.assertEqual(_unnamed(window), [], "every control of the invitation is named")
    test.assertDrawn(window, "browser-monitor-invitation")

    browser.open("file://" + page_file)
    browser.wait_state(test, "code")
    browser.type_code(code)
    browser.wait_state(test, "compare")
    shown = browser.text("compare-code")
    test.assertRegex(shown, r"^\d{6}$")
    window.wait_until(lambda: shown in window.texts(), "the same comparison code in the window", timeout=CONNECTION)
    test.assertEqual(_unnamed(window), [], "every control of the comparison is named")
    test.assertDrawn(window, "browser-monitor-comparison")
    browser.screenshot(os.path.join(test.folder, "page-comparison.png"))

    # Listen polls; the window's start is then offered.
    browser.tap("listen")
    window.press(BUTTON, START, timeout=CONNECTION)
    browser.wait_state(test, "playing")
    deadline = time.monotonic() + CONNECTION
    while browser.heard() < 0.01:
        test.assertLess(time.monotonic(), deadline, "the page never played the monitor's sound")
        time.sleep(0.2)
    test.assertDrawn(window, "browser-monitor-active")
    browser.screenshot(os.path.join(test.folder, "page-playing.png"))

    # Stop in the page ends the monitor's session.
    browser.tap("stop")
    browser.wait_state(test, "stopped")
    window.wait_until(lambda: STOPPED in window.texts(), "the window's end of the session", timeout=CONNECTION)
    test.assertDrawn(window, "browser-monitor-stopped")
    browser.screenshot(os.path.join(test.folder, "page-stopped.png"))
    test.assertEqual(window.close(), 0)
