"""A desktop notification server for the real-window harness.

It owns org.freedesktop.Notifications on the session bus it starts on and
answers as a desktop's server does (Notify, CloseNotification,
GetCapabilities, GetServerInformation; the ActionInvoked and
NotificationClosed signals), but draws nothing: it keeps every notification
it was given, with its buttons, so that a walk can read them and press one
as a person presses it on the desktop. The walk reaches it through a second
interface on the same object (fr.korvaldi.ulvoxen.TestNotifications):
Shown() answers the notifications shown now as JSON, Press(id, key) sends
the service's ActionInvoked for that notification's button, Reply(id,
text) its NotificationReplied for the reply field (only with the
"inline-reply" capability, on a notification shown with that field) and
Dismiss(id) closes it as the user's dismissal would.

    notification_server.py [--capability NAME]...

It prints "ready" once it owns the name, and runs until it is stopped.
`NotificationServer` starts it from a walk and calls it.
"""

import json
import os
import subprocess
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
CONTROL = "fr.korvaldi.ulvoxen.TestNotifications"
# The closing reasons of the specification's NotificationClosed.
DISMISSED = 2
CLOSED_BY_CALL = 3
CALL_TIMEOUT_MS = 150000

INTERFACES = f"""
<node>
  <interface name="{NAME}">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{{sv}}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" name="id" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" name="capabilities" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="spec_version" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u" name="id"/><arg type="s" name="action_key"/></signal>
    <signal name="NotificationClosed"><arg type="u" name="id"/><arg type="u" name="reason"/></signal>
    <signal name="NotificationReplied"><arg type="u" name="id"/><arg type="s" name="text"/></signal>
  </interface>
  <interface name="{CONTROL}">
    <method name="Shown"><arg type="s" name="notifications" direction="out"/></method>
    <method name="Press">
      <arg type="u" name="id" direction="in"/>
      <arg type="s" name="key" direction="in"/>
    </method>
    <method name="Reply">
      <arg type="u" name="id" direction="in"/>
      <arg type="s" name="text" direction="in"/>
    </method>
    <method name="Dismiss"><arg type="u" name="id" direction="in"/></method>
  </interface>
</node>
"""


def _hint(value):
    """A hint as JSON can hold it: its plain value, else its text form."""
    return value if isinstance(value, (bool, int, float, str)) else repr(value)


class Server:
    def __init__(self, capabilities):
        self.capabilities = ["actions", "body", "persistence", *capabilities]
        self.shown = {}
        self.next_id = 1
        self.connection = None

    def emit(self, signal, signature, values):
        self.connection.emit_signal(None, PATH, NAME, signal, GLib.Variant(signature, values))

    def notify(self, app_name, replaces, summary, body, actions, hints, timeout):
        # A replacement keeps the identifier it names, while that one is shown.
        if replaces in self.shown:
            number = replaces
        else:
            number = self.next_id
            self.next_id += 1
        # A notification's buttons come as pairs of key and label.
        buttons = [{"key": actions[i], "label": actions[i + 1]} for i in range(0, len(actions) - 1, 2)]
        self.shown[number] = {
            "id": number,
            "application": app_name,
            "summary": summary,
            "body": body,
            "actions": buttons,
            "hints": {key: _hint(value) for key, value in hints.items()},
            "timeout": timeout,
        }
        return number

    def close(self, number, reason):
        if self.shown.pop(number, None) is not None:
            self.emit("NotificationClosed", "(uu)", (number, reason))

    def call(self, _connection, _sender, _path, interface, method, parameters, invocation):
        arguments = parameters.unpack()
        if interface == NAME and method == "Notify":
            app_name, replaces, _icon, summary, body, actions, hints, timeout = arguments
            number = self.notify(app_name, replaces, summary, body, list(actions), hints, timeout)
            invocation.return_value(GLib.Variant("(u)", (number,)))
        elif interface == NAME and method == "CloseNotification":
            self.close(arguments[0], CLOSED_BY_CALL)
            invocation.return_value(None)
        elif interface == NAME and method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (self.capabilities,)))
        elif interface == NAME and method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("ulvoxen-test-notifications", "Ulvoxen", "1", "1.2")))
        elif interface == CONTROL and method == "Shown":
            listed = [self.shown[number] for number in sorted(self.shown)]
            invocation.return_value(GLib.Variant("(s)", (json.dumps(listed),)))
        elif interface == CONTROL and method == "Press":
            number, key = arguments
            shown = self.shown.get(number)
            if shown is None or not any(button["key"] == key for button in shown["actions"]):
                invocation.return_dbus_error("org.freedesktop.DBus.Error.InvalidArgs",
                                             f"notification {number} has no button {key!r}")
                return
            self.emit("ActionInvoked", "(us)", (number, key))
            invocation.return_value(None)
        elif interface == CONTROL and method == "Reply":
            # Only a server that announced typed replies, on a notification
            # shown with the reply field.
            number, text = arguments
            shown = self.shown.get(number)
            if ("inline-reply" not in self.capabilities or shown is None
                    or not any(button["key"] == "inline-reply" for button in shown["actions"])):
                invocation.return_dbus_error("org.freedesktop.DBus.Error.InvalidArgs",
                                             f"notification {number} has no reply field")
                return
            self.emit("NotificationReplied", "(us)", (number, text))
            invocation.return_value(None)
        elif interface == CONTROL and method == "Dismiss":
            self.close(arguments[0], DISMISSED)
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def main():
    capabilities = []
    arguments = sys.argv[1:]
    while arguments:
        if arguments[0] != "--capability" or len(arguments) < 2:
            sys.exit(__doc__)
        capabilities.append(arguments[1])
        arguments = arguments[2:]
    server = Server(capabilities)
    loop = GLib.MainLoop()

    def acquired_bus(connection, _name):
        server.connection = connection
        for interface in Gio.DBusNodeInfo.new_for_xml(INTERFACES).interfaces:
            connection.register_object(PATH, interface, server.call, None, None)

    def acquired_name(_connection, _name):
        print("ready", flush=True)

    def lost(_connection, _name):
        print(f"notification server: {NAME} is taken on this session bus", file=sys.stderr, flush=True)
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, acquired_bus, acquired_name, lost)
    loop.run()
    sys.exit(1)


class NotificationServer:
    """The server above on the walk's session bus, and its calls. A walk
    starts it before the instance whose notifications it reads, and stops
    it at its end (or uses it as a context manager)."""

    def __init__(self, capabilities=()):
        command = ["/usr/bin/python3", os.path.abspath(__file__)]
        for capability in capabilities:
            command += ["--capability", capability]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE)
        # The line comes once the name is owned, or the server ended (and
        # said why on its error output).
        line = self.process.stdout.readline().decode().strip()
        if line != "ready":
            self.process.wait()
            raise RuntimeError(f"the notification server did not start (exit {self.process.returncode})")
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def _call(self, method, signature=None, values=()):
        parameters = GLib.Variant(signature, values) if signature is not None else None
        # The server answers at once; the bound only catches one that never
        # answers, well past the stall of a machine short of memory (a run
        # stood still for nine minutes while another process was swapped out).
        return self.bus.call_sync(NAME, PATH, CONTROL, method, parameters, None, Gio.DBusCallFlags.NONE,
                                  CALL_TIMEOUT_MS, None)

    def shown(self):
        """The notifications shown now: maps of id, summary, body, actions
        (key and label), hints."""
        return json.loads(self._call("Shown").unpack()[0])

    def with_button(self, label):
        """The shown notification with a button of `label`, or None."""
        return next((shown for shown in self.shown()
                     if any(button["label"] == label for button in shown["actions"])), None)

    def press(self, notification, label):
        """Presses the button of `label` on `notification` (a map of shown())."""
        key = next(button["key"] for button in notification["actions"] if button["label"] == label)
        self._call("Press", "(us)", (notification["id"], key))

    def reply(self, notification, text):
        """Types `text` into the reply field of `notification` and sends it."""
        self._call("Reply", "(us)", (notification["id"], text))

    def dismiss(self, notification):
        self._call("Dismiss", "(u)", (notification["id"],))

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()
        self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


if __name__ == "__main__":
    main()
