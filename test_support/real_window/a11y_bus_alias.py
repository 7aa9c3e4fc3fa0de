"""Answers for the accessibility bus on a second user's session bus.

An application finds the accessibility bus by asking its session bus for
org.a11y.Bus and its GetAddress. A second desktop user on the same display
has a session bus of its own; this service answers there with the address
of the first session's accessibility bus, so the second user's windows join
the tree the driver reads. Qt 6.4 takes the address only this way: given
through AT_SPI_BUS_ADDRESS or the display's AT_SPI_BUS property, it
connects before its bridge listens and never registers.

Its status is the bus launcher's: the bus is on (IsEnabled), and no screen
reader runs (ScreenReaderEnabled false) until a walk sets it, as a screen
reader starting does; each change is announced with PropertiesChanged.

    a11y_bus_alias.py ADDRESS
"""

import sys

from gi.repository import Gio, GLib

INTERFACES = """
<node>
  <interface name="org.a11y.Bus">
    <method name="GetAddress"><arg type="s" name="address" direction="out"/></method>
  </interface>
  <interface name="org.a11y.Status">
    <property name="IsEnabled" type="b" access="read"/>
    <property name="ScreenReaderEnabled" type="b" access="readwrite"/>
  </interface>
</node>
"""


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    address = sys.argv[1]
    loop = GLib.MainLoop()
    status = {"IsEnabled": True, "ScreenReaderEnabled": False}

    def call(_connection, _sender, _path, _interface, method, _parameters, invocation):
        if method == "GetAddress":
            invocation.return_value(GLib.Variant("(s)", (address,)))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def read(_connection, _sender, _path, _interface, name):
        return GLib.Variant("b", status[name])

    def write(connection, _sender, path, interface, name, value):
        if status[name] != value.get_boolean():
            status[name] = value.get_boolean()
            connection.emit_signal(None, path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                   GLib.Variant("(sa{sv}as)", (interface, {name: GLib.Variant("b", status[name])}, [])))
        return True

    def acquired_bus(connection, _name):
        for interface in Gio.DBusNodeInfo.new_for_xml(INTERFACES).interfaces:
            connection.register_object("/org/a11y/bus", interface, call, read, write)

    def lost(_connection, _name):
        print("a11y bus alias: org.a11y.Bus is taken on this session bus", file=sys.stderr)
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, "org.a11y.Bus", Gio.BusNameOwnerFlags.NONE, acquired_bus, None, lost)
    loop.run()


if __name__ == "__main__":
    main()
