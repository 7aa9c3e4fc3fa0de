"""Works the window of a running ulvoxen process as a person does.

The driver reads the window the way a screen reader does, through the
accessibility tree (AT-SPI): it finds a control by its role and accessible
name, presses it with the pointer, types into it with the keyboard, reads the
texts shown, and saves a screenshot of the whole screen after each step. It
needs the session of real_window_session.sh (a display, a window manager and
the accessibility bus) and Debian's python3-pyatspi, so it runs on
/usr/bin/python3.

Every wait is bounded in real time only as a guard against a hang: the
driver polls what is shown and returns as soon as it appears.

The application's pages stand in one StackView, the window's "layered pane",
which takes no press while a page slides in or out and then still shows both
pages in the tree; it says so in its description ("busy"). So every press,
click and key waits until the pages are at rest, and a press that opens a
page or a tab (`opens`) returns once that page is the one shown at rest:
what the next step finds is on the page the walk is on, and its press lands.

Each start of an instance writes a log of its own (NAME-N.log beside the
shots), kept after a restart; `report` gives each log's tail and every
sanitizer line in it, for a failed case to print.
"""

import contextlib
import os
import signal
import subprocess
import sys
import time
import warnings

import pyatspi

# pyatspi calls GObject methods that newer libatspi marks deprecated.
warnings.filterwarnings("ignore", category=DeprecationWarning, module=r"pyatspi\.")

# How long libatspi waits for the application's answer to one call (its
# default, kept). A call it gives up on does not raise where the driver
# walks the tree: a child count reads -1 and a child None, as if the window
# had no children, while the application answers later, to nobody. Both are
# counted here as failed reads (TreeCost.failed) and never taken for an
# empty window, so a failure says the application was slow to answer, not
# that its window was gone. Waiting longer per call is no mend: an
# application that answers each call in over a second under load makes one
# read of a page hundreds of such calls, minutes past the step's bound.
CALL_TIMEOUT_MS = 800

# How long a step may take before the driver calls it a hang.
DEFAULT_TIMEOUT = 60.0
# How long a turn of the wheel may move nothing before the page is taken to
# stand at its end.
WHEEL_STILL = 3.0
POLL_SECONDS = 0.02
# The pages' StackView as the tree shows it, and its mark while a page
# slides in or out (AppRoot.qml).
PAGES_ROLE = "layered pane"
PAGES_BUSY = "busy"
# The lines of a log a failure prints.
LOG_TAIL_LINES = 60
# What AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer write
# where a report begins (its first stack frames follow), what each leak
# and the summary say, and UBSan's one line per fault.
SANITIZER_HEADINGS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: AddressSanitizer",
                      "ERROR: ThreadSanitizer", "runtime error:")
SANITIZER_LINES = ("SUMMARY: AddressSanitizer", "SUMMARY: LeakSanitizer", "SUMMARY: UndefinedBehaviorSanitizer",
                   "Direct leak of", "Indirect leak of")
# Frames printed under a report's heading and under a leak, and leaks
# printed at most: a leaked cycle lists a thousand allocations.
SANITIZER_FRAMES = 10
LEAK_FRAMES = 5
SANITIZER_LEAKS = 20
# Where a walk's waits are written with the time each took against its
# bound (ULVOXEN_WALK_TIMES, a file; unset, nothing is written): how close a
# walk runs to its bounds on a loaded machine.
WALK_TIMES = os.environ.get("ULVOXEN_WALK_TIMES")


def _note_wait(who, what, took, timeout):
    if WALK_TIMES:
        with open(WALK_TIMES, "a", encoding="utf-8") as file:
            file.write(f"{took:7.2f} / {timeout:6.1f} s  {who}: {what}  (reads failed so far: {TreeCost.failed})\n")


def _frames_after(lines, index, limit):
    """The stack frames ("#N ...") right after lines[index], past at most
    one line that says more of the fault (an access's size and thread)."""
    frames = []
    skipped = 0
    for line in lines[index + 1:]:
        if line.lstrip().startswith("#"):
            frames.append(line)
            if len(frames) == limit:
                break
        elif frames:
            break
        else:
            skipped += 1
            if skipped > 1:
                break
    return frames


def sanitizer_lines(text):
    """The lines of a log that tell what a sanitizer found: each report's
    heading with its first frames, the first leaks with theirs, and every
    summary."""
    lines = text.splitlines()
    found = []
    leaks = 0
    for index, line in enumerate(lines):
        if any(mark in line for mark in SANITIZER_HEADINGS):
            found.append(line)
            found.extend(_frames_after(lines, index, SANITIZER_FRAMES))
        elif "leak of" in line and any(mark in line for mark in SANITIZER_LINES):
            leaks += 1
            if leaks <= SANITIZER_LEAKS:
                found.append(line)
                found.extend(_frames_after(lines, index, LEAK_FRAMES))
        elif any(mark in line for mark in SANITIZER_LINES):
            found.append(line)
    if leaks > SANITIZER_LEAKS:
        found.append(f"... and {leaks - SANITIZER_LEAKS} more leaks")
    return found


class WindowError(AssertionError):
    """What the window showed was not what the step needed."""


class TreeCost:
    """What reading the tree has cost so far: every read below is one round
    trip over the accessibility bus to the application's main thread (the
    bindings keep no cache without an event loop of their own)."""

    nodes = 0
    calls = 0
    # Reads that raised (an application too busy to answer in time, or an
    # object gone while read).
    failed = 0

    @classmethod
    def now(cls):
        return cls.nodes, cls.calls


def _states(accessible):
    try:
        return accessible.getState()
    except Exception:  # the object went away while it was read, or no answer came in time
        # Counted: an object dropped here leaves a read of the tree empty
        # without a trace otherwise.
        TreeCost.failed += 1
        return None


def _showing(accessible):
    states = _states(accessible)
    return states is not None and states.contains(pyatspi.STATE_SHOWING)


def _walk(accessible, depth=0):
    """Every object below `accessible` that is shown, depth first."""
    if depth > 64:
        raise WindowError("the accessibility tree is deeper than 64 levels")
    for child in _walk_children(accessible, count_nodes=True):
        yield child
        yield from _walk(child, depth + 1)


def _walk_children(accessible, count_nodes=False):
    """The children of `accessible` that are shown, not their descendants."""
    TreeCost.calls += 1
    count = _child_count(accessible)
    if count is None:
        return
    for index in range(count):
        if count_nodes:
            TreeCost.nodes += 1
        TreeCost.calls += 2
        child = _child(accessible, index)
        if child is not None and _showing(child):
            yield child


def _child_count(accessible):
    """The number of children, or None when the call got no answer: libatspi
    then reads -1 without raising."""
    try:
        count = accessible.childCount
    except Exception:
        count = -1
    if count < 0:
        TreeCost.failed += 1
        return None
    return count


def _child(accessible, index):
    """The child at `index` below the count just read, or None. A None there
    is a call that got no answer (libatspi does not raise then) or a child
    gone meanwhile: a failed read, not a missing child."""
    try:
        child = accessible.getChildAtIndex(index)
    except Exception:
        child = None
    if child is None:
        TreeCost.failed += 1
    return child


def _role(accessible):
    try:
        return accessible.getRoleName()
    except Exception:
        return ""


def _name(accessible):
    try:
        return accessible.name or ""
    except Exception:
        return ""


def _top(accessible):
    """Where an object stands on the screen (its top edge), or None."""
    TreeCost.calls += 2
    try:
        return accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).y
    except Exception:  # noqa: BLE001 - gone meanwhile
        return None


class Control:
    """One object of the tree as the driver found it."""

    def __init__(self, accessible):
        TreeCost.calls += 2
        self.accessible = accessible
        self.role = _role(accessible)
        self.name = _name(accessible)

    def centre(self):
        box = self.accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        if box.width <= 0 or box.height <= 0:
            raise WindowError(f"{self} has no area on the screen")
        return box.x + box.width // 2, box.y + box.height // 2

    def text(self):
        """The text the control holds (a field's content), or None."""
        try:
            text = self.accessible.queryText()
            return text.getText(0, text.characterCount)
        except Exception:  # noqa: BLE001 - no text interface on this object
            return None

    def enabled(self):
        states = _states(self.accessible)
        return states is not None and states.contains(pyatspi.STATE_ENABLED)

    def checked(self):
        states = _states(self.accessible)
        return states is not None and states.contains(pyatspi.STATE_CHECKED)

    def __repr__(self):
        return f"[{self.role}] {self.name!r}"


def _secret_service_pid():
    """The process that owns the Secret Service on this session's bus."""
    answer = subprocess.run(
        ["dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus", "/",
         "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets"],
        capture_output=True,
        text=True,
        check=False,
    )
    if answer.returncode != 0:
        raise WindowError(f"no Secret Service on the session bus: {answer.stderr.strip()}")
    return int(answer.stdout.split()[-1])


def process_state(pid):
    """The one-letter state of a process (S, T, Z...), or "gone"; an ended
    process not yet reaped tells how it ended."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as file:
            fields = file.read().rsplit(b")", 1)[1].split()
    except OSError:
        return "gone"
    state = fields[0].decode()
    if state != "Z" or len(fields) < 50:
        return state
    # The last field is the status a wait would read.
    status = int(fields[-1])
    if status & 0x7F:
        return f"Z (ended by signal {status & 0x7F})"
    return f"Z (exited with {status >> 8})"


def _keyring_report(when, pid):
    try:
        owner = _secret_service_pid()
    except WindowError as error:
        owner = str(error)
    print(f"keyring {when}: pid {pid} is {process_state(pid)}, the Secret Service's owner is {owner}",
          file=sys.stderr, flush=True)


@contextlib.contextmanager
def keyring_held():
    """Stops the session's keyring until the block ends, as a keyring busy
    with something else would: whatever waits on the history key waits."""
    pid = _secret_service_pid()
    _keyring_report("before the hold", pid)
    os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        _keyring_report("at the release", pid)
        os.kill(pid, signal.SIGCONT)
        _keyring_report("after the release", pid)


def pointer_to(x, y):
    """The xdotool words that bring the pointer to x, y before a click.
    "mousemove --sync" waits until the pointer has moved: to where it
    already stands it waits some fifteen seconds in vain, which a wheel
    turned again over the same spot paid on every turn."""
    answer = subprocess.run(["xdotool", "getmouselocation", "--shell"], capture_output=True, text=True, check=True)
    where = dict(line.split("=", 1) for line in answer.stdout.split() if "=" in line)
    if where.get("X") == str(x) and where.get("Y") == str(y):
        return []
    return ["mousemove", "--sync", str(x), str(y)]


SECOND_USER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "second_user.sh")
SECOND_DESKTOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "second_desktop.sh")
# The session's own display, where a window without a desktop of its own
# stands (the driver points DISPLAY at the display of the window it works).
SESSION_DISPLAY = os.environ.get("DISPLAY")


class Desktop:
    """A second desktop of the session (second_desktop.sh): an X display with
    its own window manager, so that a window on it is in front while the
    window on the session's display is in front too. On the screenshots it
    stands to the right of the session's display, from `offset` on: the
    session's display is cut at that width and this one is set beside it."""

    def __init__(self, folder, offset, width, height):
        self.offset = offset
        environment = dict(os.environ, WIDTH=str(width), HEIGHT=str(height))
        if SESSION_DISPLAY is not None:
            environment["DISPLAY"] = SESSION_DISPLAY
        self.process = subprocess.Popen([SECOND_DESKTOP, folder], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=environment)
        # The line comes once its window manager answers, or the script ends
        # (and says why on its error output).
        line = self.process.stdout.readline().decode().strip()
        if not line.startswith(":"):
            self.process.wait()
            raise WindowError(f"the second desktop did not start (exit {self.process.returncode}; see {folder})")
        self.display = line

    def close(self):
        if self.process.stdin and not self.process.stdin.closed:
            self.process.stdin.close()
        try:
            self.process.wait(DEFAULT_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


def _parent_pids():
    """Every running process and its parent, read from /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as file:
                # The name in parentheses may hold blanks: the fields follow its end.
                fields = file.read().rsplit(b")", 1)[1].split()
            parents[int(entry)] = int(fields[1])
        except (OSError, IndexError, ValueError):
            continue  # it ended while it was read
    return parents


def _descendant_running(root, executable):
    """The process below `root` that runs `executable`, or None."""
    parents = _parent_pids()
    for pid in parents:
        ancestor = parents.get(pid)
        while ancestor is not None and ancestor != root and ancestor > 1:
            ancestor = parents.get(ancestor)
        if ancestor != root:
            continue
        try:
            if os.path.realpath(f"/proc/{pid}/exe") == executable:
                return pid
        except OSError:
            continue
    return None


class UlvoxenWindow:
    """One ulvoxen process, its window and the screenshots of its steps.
    Windows that share a folder of shots number their steps together.

    With `own_session` the process runs as a second desktop user
    (second_user.sh): its own session bus and keyring on the same display
    and accessibility bus, so two instances on one screen never share a
    secure key store."""

    _steps = {}
    # Per folder of shots, the second desktops whose windows it holds.
    _desktops = {}

    def __init__(self, executable, profile, shots, arguments=(), environment=None, name="ulvoxen",
                 own_session=False, desktop=None):
        """`desktop`: a Desktop the window stands on, instead of the session's
        display; its screenshots show both displays side by side, and its
        places (move, window_colours) count in the screenshot's pixels."""
        self.profile = os.path.abspath(profile)
        self.desktop = desktop
        self.display = desktop.display if desktop is not None else SESSION_DISPLAY
        self.offset = desktop.offset if desktop is not None else 0
        self.shots = os.path.abspath(shots)
        self.name = name
        self.executable = os.path.realpath(executable)
        self.own_session = own_session
        self._pid = None
        os.makedirs(self.shots, exist_ok=True)
        if desktop is not None:
            UlvoxenWindow._desktops.setdefault(self.shots, [])
            if desktop not in UlvoxenWindow._desktops[self.shots]:
                UlvoxenWindow._desktops[self.shots].append(desktop)
        env = dict(os.environ)
        if self.display is not None:
            env["DISPLAY"] = self.display
        home = os.path.join(self.profile, "home")
        env.update(
            HOME=home,
            XDG_DATA_HOME=os.path.join(home, ".local", "share"),
            XDG_CONFIG_HOME=os.path.join(home, ".config"),
            XDG_CACHE_HOME=os.path.join(home, ".cache"),
        )
        env.update(environment or {})
        os.makedirs(home, exist_ok=True)
        # A restart under the same name writes a log of its own: the one
        # before may hold the report of how that instance ended.
        start = 1
        while os.path.exists(os.path.join(self.shots, f"{name}-{start}.log")):
            start += 1
        self.log_path = os.path.join(self.shots, f"{name}-{start}.log")
        self._log = open(self.log_path, "wb")
        command = [SECOND_USER, executable, *arguments] if own_session else [executable, *arguments]
        # A group of its own, so that a kill also ends what a second user's
        # session started around the application.
        self.process = subprocess.Popen(
            command, env=env, stdout=self._log, stderr=subprocess.STDOUT, start_new_session=own_session
        )
        self._application = None
        self._pages_seen = False

    # -- the process -------------------------------------------------------

    def data_folder(self):
        return os.path.join(self.profile, "home", ".local", "share", "ulvoxen")

    def running(self):
        return self.process.poll() is None

    def pid(self):
        """The application's own process: below the second user's session
        when it has one, so only known once that session started it."""
        if not self.own_session:
            return self.process.pid
        if self._pid is None and self.running():
            self._pid = _descendant_running(self.process.pid, self.executable)
        return self._pid

    def close(self, timeout=DEFAULT_TIMEOUT):
        """Closes the window as a user does, with the window manager's Alt+F4,
        and returns the exit code."""
        if self.running():
            window = self._x_window()
            if window is None:
                raise WindowError(f"{self.name} has no window to close")
            subprocess.run(["xdotool", "windowactivate", "--sync", window, "key", "alt+F4"], check=True)
        try:
            return self.wait_exit(timeout)
        finally:
            self._log.close()

    def kill(self):
        if self.running():
            if self.own_session:
                os.killpg(self.process.pid, signal.SIGKILL)
            else:
                self.process.kill()
        self.process.wait()
        self._log.close()

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise WindowError(f"{self.name} did not exit within {timeout} s") from None

    def log(self):
        if not self._log.closed:
            self._log.flush()
        with open(self.log_path, "rb") as file:
            return file.read().decode("utf-8", "replace")

    def log_tail(self, lines=LOG_TAIL_LINES):
        return "\n".join(self.log().splitlines()[-lines:])

    def report(self, lines=LOG_TAIL_LINES):
        """How this instance stands and what its log says at the end: its
        process state or exit code, every sanitizer line of the log, and the
        log's last lines."""
        code = self.process.poll()
        state = "running" if code is None else f"exited with {code}"
        text = self.log()
        marks = sanitizer_lines(text)
        parts = [f"--- {self.name}: {state}; log {self.log_path}"]
        if marks:
            parts.append(f"--- {self.name}: what the sanitizers reported:")
            parts.extend(marks)
        parts.append(f"--- {self.name}: the log's last {lines} lines:")
        parts.extend(text.splitlines()[-lines:])
        return "\n".join(parts)

    def _on_display(self):
        """Points DISPLAY at this window's display: every X tool the driver
        or a walk runs next (a click after `activate`) reaches this window's
        screen."""
        if self.display is not None:
            os.environ["DISPLAY"] = self.display

    def _x_window(self):
        self._on_display()
        pid = self.pid()
        if pid is None:
            return None
        found = subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
            capture_output=True,
            text=True,
            check=False,
        )
        windows = found.stdout.split()
        return windows[-1] if windows else None

    # -- the tree ----------------------------------------------------------

    def application(self):
        """The process's root in the accessibility tree, once it registered."""
        if self._application is not None:
            return self._application
        pid = self.pid()
        if pid is None:
            return None
        desktop = pyatspi.Registry.getDesktop(0)
        for index in range(_child_count(desktop) or 0):
            candidate = _child(desktop, index)
            try:
                if candidate is not None and candidate.get_process_id() == pid:
                    self._application = candidate
                    return candidate
            except Exception:
                continue
        return None

    def frame(self):
        application = self.application()
        if application is None:
            return None
        for index in range(_child_count(application) or 0):
            child = _child(application, index)
            if child is not None and _role(child) == "frame":
                return Control(child)
        return None

    def shown_frame(self):
        """The window's frame, asked for again while a read of the tree misses
        it (a popup such as a tooltip coming or going, an application too
        busy to answer in time)."""
        found = []
        self.wait_until(lambda: found.append(self.frame()) or found[-1] is not None,
                        "the window in the accessibility tree")
        return found[-1]

    def _pages(self):
        """The StackView of the pages, a child of the window's frame, or None
        (a start-up or failure screen shows no pages; a tree read while it
        changes may miss it)."""
        application = self.application()
        if application is None:
            return None
        for frame in _walk_children(application):
            if _role(frame) != "frame":
                continue
            for child in _walk_children(frame):
                if _role(child) == PAGES_ROLE:
                    self._pages_seen = True
                    return child
        return None

    def _tree_state(self):
        """Why a read of the tree found no pages: no process, no application
        registered for it, or the application's top-level objects with their
        roles and whether they read as shown."""
        pid = self.pid()
        if pid is None:
            return "no process"
        application = self.application()
        if application is None:
            return f"no application registered for process {pid}"
        # How long the application takes to answer tells a slow application
        # from an empty window.
        asked = time.monotonic()
        try:
            count = application.childCount
        except Exception as error:  # noqa: BLE001 - said in the message
            return f"the application's children unread: {error!r}"
        took = time.monotonic() - asked
        if count < 0:
            return f"the application of process {pid} did not answer its child count within {CALL_TIMEOUT_MS} ms"
        tops = []
        for index in range(count):
            try:
                child = application.getChildAtIndex(index)
            except Exception as error:  # noqa: BLE001 - said in the message
                tops.append(f"#{index} unread: {error!r}")
                continue
            if child is None:
                tops.append(f"#{index} unanswered within {CALL_TIMEOUT_MS} ms or gone")
                continue
            states = _states(child)
            if states is None:
                shown = "unread states"
            else:
                shown = "shown" if states.contains(pyatspi.STATE_SHOWING) else "not shown"
            tops.append(f"{_role(child)} {_name(child)!r} {shown}")
        return f"application of process {pid} (its child count answered in {took:.2f} s), {count} top-level: {tops}"

    def _pages_busy(self, pages):
        TreeCost.calls += 1
        try:
            return pages.description == PAGES_BUSY
        except Exception:
            # Unread, the pages may be sliding: read again, unless the
            # window went with its process (what waits then says so).
            return self.running()

    def pages_at_rest(self):
        """Whether no page is sliding in or out: a press now reaches the page
        that is shown. Before the window first shows its pages nothing
        slides; once it has, a read that misses them tells nothing, and the
        next one is waited for."""
        pages = self._pages()
        if pages is None:
            return not self._pages_seen
        return not self._pages_busy(pages)

    def page_names(self):
        """The names of the page objects shown, once no page slides: the page
        at rest (a tab of the home is named after the tab), or None while a
        page slides in or out."""
        pages = self._pages()
        if pages is None:
            return None
        # Read before the mark: a page seen here with the mark read clear
        # after it is the one a transition ended on.
        names = [_name(child) for child in _walk_children(pages)]
        return None if self._pages_busy(pages) else names

    def wait_at_rest(self, timeout=DEFAULT_TIMEOUT):
        self.wait_until(self.pages_at_rest, "the pages coming to rest", timeout)

    def wait_page(self, page, timeout=DEFAULT_TIMEOUT):
        """Waits until `page` is the page shown and no page slides."""
        self.wait_until(lambda: page in (self.page_names() or ()), f"the page {page!r} shown at rest", timeout)

    def shown(self):
        """Every object of the window that is shown now."""
        application = self.application()
        if application is None:
            return []
        return [Control(accessible) for accessible in _walk(application)]

    def texts(self):
        """The names of every shown object that has one, in tree order."""
        return [control.name for control in self.shown() if control.name]

    def find(self, role, name):
        """The shown control of `role` whose name is `name`, or None."""
        return self._look(role, name)[0]

    def _look(self, role, name):
        """The shown control of `role` named `name` (or None), and the names
        of what was shown up to it in tree order. The walk ends at the match
        and reads a node's role only when its name matches: every read is a
        round trip to the application's busy main thread."""
        application = self.application()
        if application is None:
            return None, ()
        names = []
        for accessible in _walk(application):
            TreeCost.calls += 1
            shown = _name(accessible)
            names.append(shown)
            if shown == name:
                TreeCost.calls += 1
                if _role(accessible) == role:
                    return Control(accessible), tuple(names)
        return None, tuple(names)

    def focused(self):
        """The shown control that has the keyboard, or None. Qt marks the
        whole chain down to it focused (the window's pane, the page, a
        dialog): the control is the deepest of them, the last in tree
        order."""
        application = self.application()
        if application is None:
            return None
        last = None
        for accessible in _walk(application):
            TreeCost.calls += 1
            states = _states(accessible)
            if states is not None and states.contains(pyatspi.STATE_FOCUSED):
                last = accessible
        return None if last is None else Control(last)

    def tab_to(self, role, name, backwards=False, limit=40, timeout=DEFAULT_TIMEOUT):
        """Presses Tab (Shift+Tab `backwards`) until the control of `role`
        named `name` has the keyboard, as a person without a mouse moves
        through a page, and gives it. Fails, naming the chain it went
        through, when `limit` presses never reach it."""
        self.wait_for(role, name, timeout)
        chain = []
        control = self.focused()
        for _ in range(limit + 1):
            chain.append(repr(control))
            if control is not None and control.role == role and control.name == name:
                return control
            before = repr(control)
            self.key("shift+Tab" if backwards else "Tab")
            # The press's effect: the keyboard moved on (a page whose one
            # control keeps it is told by the chain the failure names).
            moved = time.monotonic() + 5
            control = self.focused()
            while repr(control) == before and time.monotonic() < moved:
                time.sleep(POLL_SECONDS)
                control = self.focused()
        raise WindowError(f"[{role}] {name!r} never took the keyboard in {limit} presses of"
                          f" {'Shift+Tab' if backwards else 'Tab'}; focus went {chain}")

    def wait_for(self, role, name, timeout=DEFAULT_TIMEOUT):
        """Waits until a control of `role` named `name` is shown with no page
        sliding in or out: one on a page that is leaving is not the page's
        the walk goes on with, and would take no press."""
        deadline = time.monotonic() + timeout
        # Reads that got no answer during this wait tell an application too
        # slow to answer from a page that lacks the control.
        failed_before = TreeCost.failed
        while True:
            control = self.find(role, name)
            if control is not None and self.pages_at_rest():
                return control
            if not self.running():
                raise WindowError(
                    f"{self.name} exited with {self.process.returncode} before [{role}] {name!r} showed;"
                    f" its log's tail:\n{self.log_tail()}"
                )
            if time.monotonic() > deadline:
                raise WindowError(
                    f"[{role}] {name!r} did not show within {timeout} s ({TreeCost.failed - failed_before} tree"
                    f" reads failed during the wait); pages: {self._pages_state()};"
                    f" shown: {self.shown()}; its log's tail:\n{self.log_tail()}"
                )
            time.sleep(POLL_SECONDS)

    def wait_until(self, predicate, what, timeout=DEFAULT_TIMEOUT):
        started = time.monotonic()
        deadline = started + timeout
        while not predicate():
            if time.monotonic() > deadline:
                _note_wait(self.name, what + " (failed)", time.monotonic() - started, timeout)
                raise WindowError(
                    f"{what} did not happen within {timeout} s ({TreeCost.failed} tree reads failed so far); pages:"
                    f" {self._pages_state()}; shown: {self.shown()};"
                    f" its log's tail:\n{self.log_tail()}"
                )
            time.sleep(POLL_SECONDS)
        _note_wait(self.name, what, time.monotonic() - started, timeout)

    def _pages_state(self):
        """What the pages show, for a failure's message; without pages, what
        the tree read stopped at."""
        pages = self._pages()
        if pages is None:
            return f"none ({self._tree_state()})"
        names = [_name(child) for child in _walk_children(pages)]
        return f"{names}{' sliding' if self._pages_busy(pages) else ' at rest'}"

    # -- a person's actions ------------------------------------------------

    def activate(self):
        """Raises the window and gives it the keyboard, as a person clicking
        on it does: with two windows on the screen, a click or a key goes to
        the one in front."""
        window = self._x_window()
        if window is None:
            raise WindowError(f"{self.name} has no window to bring to the front")
        subprocess.run(["xdotool", "windowactivate", "--sync", window], check=True)

    def minimize(self):
        """Minimizes the window, as a person sending it to the taskbar does:
        it leaves the front of its display. `restore` brings it back."""
        window = self._x_window()
        if window is None:
            raise WindowError(f"{self.name} has no window to minimize")
        self._minimized = window
        subprocess.run(["xdotool", "windowminimize", "--sync", window], check=True)

    def active(self):
        """Whether the application takes its window for the active one (the
        frame's state): a minimized window is not, once the application has
        heard so."""
        frame = self.frame()
        if frame is None:
            return False
        states = _states(frame.accessible)
        return states is not None and states.contains(pyatspi.STATE_ACTIVE)

    def restore(self):
        """Brings a minimized window back to the front of its display."""
        window = getattr(self, "_minimized", None)
        if window is None:
            raise WindowError(f"{self.name} was not minimized")
        self._on_display()
        subprocess.run(["xdotool", "windowactivate", "--sync", window], check=True)
        self._minimized = None
        self.wait_until(lambda: self._x_window() is not None, f"{self.name}'s window shown again")

    def move(self, x, y):
        """Moves the window's frame to x, y on the screen, so that two
        windows can stand side by side on a screenshot."""
        window = self._x_window()
        if window is None:
            raise WindowError(f"{self.name} has no window to move")
        # Counted in the screenshot's pixels: a window on a second desktop
        # stands that much further left on its own display.
        subprocess.run(["xdotool", "windowmove", window, str(max(0, x - self.offset)), str(y)], check=True)

    def resize(self, width, height):
        """Resizes the window to width by height pixels and waits until its
        frame has that width, as a person dragging its edge does."""
        window = self._x_window()
        if window is None:
            raise WindowError(f"{self.name} has no window to resize")
        subprocess.run(["xdotool", "windowsize", "--sync", window, str(width), str(height)], check=True)
        self.wait_until(lambda: self._extents(self.frame()).width == width, f"the window {width} wide")

    def extents(self, control):
        """The control's box on the screen: x, y, width, height."""
        box = self._extents(control)
        return box.x, box.y, box.width, box.height

    def _extents(self, control):
        """The control's box, asked for again while the application is too
        busy to answer in time (the call then fails as a tree read does)."""
        found = []

        def read():
            try:
                found.append(control.accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS))
            except Exception:
                TreeCost.failed += 1
                return False
            return True

        self.wait_until(read, f"the box of {control!r}")
        return found[-1]

    def wheel(self, down, notches=5):
        """Turns the mouse wheel over the middle of the window: True once a
        page has come to rest elsewhere, False when it did not move (a page
        at its end), None where no scroll bar tells."""
        # The StackView takes no wheel either while a page slides.
        self.wait_at_rest()
        frame = self._extents(self.shown_frame())
        x, y = frame.x + frame.width // 2, frame.y + frame.height // 2
        marks = self._scroll_marks()
        self._on_display()
        before = [_top(mark) for mark in marks]
        subprocess.run(["xdotool", *pointer_to(x, y), "click", "--repeat", str(notches),
                        "5" if down else "4"], check=True)
        return self._wait_scrolled(marks, before)

    def _scroll_marks(self):
        """Beside each shown scroll bar, the first thing its page shows: its
        place on the screen tells when a turn of the wheel has moved the
        page and when the page has come to rest."""
        application = self.application()
        if application is None:
            return []
        marks = []
        for accessible in _walk(application):
            TreeCost.calls += 1
            if _role(accessible) != "scroll bar":
                continue
            try:
                parent = accessible.parent
            except Exception:  # noqa: BLE001 - gone meanwhile
                continue
            for sibling in _walk_children(parent):
                if _role(sibling) != "scroll bar":
                    marks.append(sibling)
                    break
        return marks

    def _wait_scrolled(self, marks, before):
        """Waits until a turn of the wheel has moved a page and the page has
        come to rest, however long the application takes to read the wheel.
        A page at its end does not move: that is only known when nothing has
        moved for a while, so the wait ends after WHEEL_STILL seconds of no
        movement at all (a slow application still moves within it)."""
        if not marks:
            time.sleep(0.3)  # nothing scrolls: give the turn a moment
            return None
        still_until = time.monotonic() + WHEEL_STILL
        last = before
        moved = False
        while True:
            time.sleep(0.05)
            now = [_top(mark) for mark in marks]
            if moved and now == last:
                # A page at its end may spring past it and back.
                return now != before
            if now != before:
                moved = True
            elif time.monotonic() > still_until:
                return False
            last = now

    def seek(self, role, name, turns=65):
        """The control, turning the wheel down, then up, until it is shown:
        a control scrolled out of the window is not in the tree.

        One notch a turn: notches sent together add up their speed, so five
        of them threw the page by 700 to 1100 pixels, by more than the
        window's height when the application read them together, and a seek
        could skip over its control. A turn that moved nothing (the page's
        content stands where it stood; where nothing tells that, the window
        shows the same names as before) finds the page at its end, and the
        wheel turns the other way at once; a page that moves neither way is
        not turned further. Names alone do not tell a short move: the tree
        keeps rows scrolled just out of view."""
        # Walks go down a page: look below first.
        self.activate()
        self.seek_turns = []
        down = True
        before = None
        moved = None
        still = 0
        for _ in range(turns):
            began, (nodes, calls) = time.monotonic(), TreeCost.now()
            control, showing = self._look(role, name)
            self.seek_turns.append((down, control is not None, time.monotonic() - began,
                                    TreeCost.nodes - nodes, TreeCost.calls - calls))
            if control is not None:
                return control
            if moved is False or (moved is None and showing == before):
                still += 1
                if still > 1:
                    break  # neither way moves the page: it does not scroll
                down = not down
            else:
                still = 0
            before = showing
            moved = self.wheel(down, notches=1)
        return self.wait_for(role, name, timeout=5)

    def seek_report(self):
        """How the last seek went: its finds, their nodes, calls and time."""
        turns = getattr(self, "seek_turns", [])
        if not turns:
            return "no finds"
        spent = sum(turn[2] for turn in turns)
        return (f"{len(turns)} finds ({sum(1 for t in turns if t[0])} below, {sum(1 for t in turns if not t[0])} above),"
                f" {spent:.1f} s in them, nodes per find {[t[3] for t in turns]}, calls per find {[t[4] for t in turns]},"
                f" seconds per find {[round(t[2], 2) for t in turns]}")

    def in_view(self, control):
        """Whether the control stands whole inside the window: a list keeps
        rows scrolled just out of view in the tree, so being listed is not
        being seen."""
        frame = self._extents(self.shown_frame())
        box = self._extents(control)
        return (box.width > 0 and box.height > 0 and box.y >= frame.y and box.y + box.height <= frame.y + frame.height
                and box.x >= frame.x and box.x + box.width <= frame.x + frame.width)

    def text_in_view(self, text):
        """Whether some shown object whose name holds `text` is in view."""
        return any(text in control.name and self.in_view(control) for control in self.shown() if control.name)

    def reveal(self, role, name, attempts=20):
        """Scrolls until the control stands inside the window, and gives it.
        The page moves two notches a turn until a turn throws the control
        past the window's band (a scrolling page glides on by the speed of
        the notches): from then on one notch a turn, back towards where it
        went, so every turn brings it nearer and the reveal ends. A reveal
        that takes over 20 s says where its control stood on each turn."""
        started = time.monotonic()
        control = self.seek(role, name)
        sought = time.monotonic() - started
        first_seek = self.seek_report()
        turns = []
        notches = 2
        last_down = None
        for _ in range(attempts):
            frame = self._extents(self.shown_frame())
            box = self._extents(control)
            centre = box.y + box.height // 2
            low, high = frame.y + 80, frame.y + frame.height - 24
            if box.height > 0 and low <= centre <= high:
                spent = time.monotonic() - started
                if spent > 20 or os.environ.get("ULVOX_REVEAL_TRACE"):
                    print(f"reveal: [{role}] {name!r} took {spent:.0f} s (the first seek {sought:.0f} s:"
                          f" {first_seek}); centre per turn {turns} in {low}..{high}", file=sys.stderr, flush=True)
                return control
            down = centre > high
            if last_down is not None and down != last_down:
                # The last turn carried it across the band: smaller steps.
                notches = 1
            self.wheel(down, notches=notches)
            last_down = down
            found = self.find(role, name)
            if found is None:
                # Carried out of the window on the side the page went:
                # back one notch at a time, not a seek that starts below.
                turns.append(f"{centre}, then out of the tree")
                notches = 1
                last_down = not down
                found = self._turn_back(role, name, not down) or self.seek(role, name)
            else:
                turns.append(centre)
            control = found
        raise WindowError(f"[{role}] {name!r} never scrolled into the window; centre per turn {turns}")

    def _turn_back(self, role, name, down, notches=12):
        """The control, turning the wheel one notch at a time towards it."""
        for _ in range(notches):
            self.wheel(down, notches=1)
            control = self.find(role, name)
            if control is not None:
                return control
        return None

    def _click(self, control, button="1", opens=None, timeout=DEFAULT_TIMEOUT):
        """Clicks the control's centre once no page slides (the StackView
        drops a press while one does), then, for a press that opens the page
        or tab `opens`, waits until that page is shown at rest: the next step
        finds its controls there, not on the page that is leaving."""
        self.activate()
        self.wait_at_rest(timeout)
        x, y = control.centre()
        subprocess.run(["xdotool", *pointer_to(x, y), "click", button], check=True)
        if opens is not None:
            self.wait_page(opens, timeout)

    def press(self, role, name, timeout=DEFAULT_TIMEOUT, opens=None):
        """Clicks the centre of the control with the pointer; `opens`: the
        name of the page (or home tab) the press shows, which it waits for."""
        control = self.wait_for(role, name, timeout)
        if not self._within_window(control):
            # A person scrolls to a control below the window's edge before
            # pressing it; a click at its centre would land outside.
            control = self.reveal(role, name)
        self.wait_until(control.enabled, f"{control} becoming enabled", timeout)
        self._click(control, opens=opens, timeout=timeout)
        return control

    def _within_window(self, control):
        """Whether the control's centre stands inside the window."""
        frame = self._extents(self.shown_frame())
        box = self._extents(control)
        x, y = box.x + box.width // 2, box.y + box.height // 2
        return (box.width > 0 and box.height > 0 and frame.x <= x < frame.x + frame.width
                and frame.y <= y < frame.y + frame.height)

    def click_settled(self, find, what, timeout=DEFAULT_TIMEOUT, opens=None):
        """Clicks the centre of the control that `find` gives once it stands
        still: a list still laying out (a card leaving above, a status line
        changing) moves its rows between reading one's place and clicking.
        `opens` as for press."""
        deadline = time.monotonic() + timeout
        last = None
        while True:
            control = find() if self.pages_at_rest() else None
            if control is not None:
                box = self._extents(control)
                here = (box.x, box.y, box.width, box.height)
                if here == last and box.width > 0 and box.height > 0:
                    break
                last = here
            if time.monotonic() > deadline:
                raise WindowError(f"{what} never stood still within {timeout} s ({TreeCost.failed} tree reads failed"
                                  f" so far); pages: {self._pages_state()};"
                                  f" shown: {self.shown()}")
            time.sleep(POLL_SECONDS)
        self._click(control, opens=opens, timeout=timeout)
        return control

    def context_press(self, control):
        """Clicks the control's centre with the right button, as a person
        opening its context menu does."""
        self._click(control, button="3")

    def type_into(self, role, name, text, timeout=DEFAULT_TIMEOUT):
        """Clicks into the field and types `text` on the keyboard, then waits
        until the field holds it (the application reads the keys a little
        after xdotool sent them)."""
        control = self.press(role, name, timeout)
        subprocess.run(["xdotool", "type", "--delay", "20", "--", text], check=True)
        self.wait_until(lambda: control.text() == text, f"{control} holding {text!r}", timeout)

    def type_at_focus(self, text):
        """Types `text` on the keyboard into whatever has the keyboard, with
        no click first (the walks by keyboard alone)."""
        self.activate()
        self.wait_at_rest()
        subprocess.run(["xdotool", "type", "--delay", "20", "--", text], check=True)

    def key(self, keys, opens=None, timeout=DEFAULT_TIMEOUT):
        """Presses `keys` in this window: with two windows on the screen, a
        key goes to the one in front, so this one is brought there first.
        Sent once no page slides; `opens` as for press (Escape leaving a
        page)."""
        self.activate()
        self.wait_at_rest(timeout)
        subprocess.run(["xdotool", "key", "--", keys], check=True)
        if opens is not None:
            self.wait_page(opens, timeout)

    # -- the screen --------------------------------------------------------

    def screenshot(self, label):
        """Saves the whole screen as NN-name-label.png and returns its path."""
        step = UlvoxenWindow._steps.get(self.shots, 0) + 1
        UlvoxenWindow._steps[self.shots] = step
        path = os.path.join(self.shots, f"{step:02d}-{self.name}-{label}.png")
        desktops = sorted(UlvoxenWindow._desktops.get(self.shots, ()), key=lambda d: d.offset)
        session = ["-display", SESSION_DISPLAY] if SESSION_DISPLAY is not None else []
        if not desktops:
            subprocess.run(["import", *session, "-window", "root", path], check=True)
            return path
        # The session's display up to the first second desktop, then each
        # desktop beside it: one picture of every window in front.
        parts = []
        for index, display in enumerate([None, *desktops]):
            part = f"{path}.{index}.png"
            where = session if display is None else ["-display", display.display]
            subprocess.run(["import", *where, "-window", "root", part], check=True)
            parts.append(part)
        try:
            subprocess.run(["convert", parts[0], "-crop", f"{desktops[0].offset}x100000+0+0", "+repage", *parts[1:],
                            "+append", path], check=True)
        finally:
            for part in parts:
                os.remove(part)
        return path

    def window_colours(self, path, control=None):
        """The number of distinct colours inside the window's frame (or the
        control's box) on the screenshot at `path`: one means a blank window."""
        frame = self.shown_frame() if control is None else control
        box = self._extents(frame)
        counted = subprocess.run(
            ["convert", path, "-crop", f"{box.width}x{box.height}+{box.x + self.offset}+{box.y}", "+repage",
             "-format", "%k", "info:"],
            capture_output=True,
            text=True,
            check=True,
        )
        return int(counted.stdout.strip())
