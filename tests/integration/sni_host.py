"""A stand-in tray host: owns org.kde.StatusNotifierWatcher on the bus at
argv[1], prints "host ready" once it does and then the bus name of every
item that registers, one per line. Runs with Debian's python3 (python3-dbus,
python3-gi)."""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        self.items = []
        self.name = dbus.service.BusName(WATCHER, bus)
        super().__init__(bus, "/StatusNotifierWatcher")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item names its bus name or, as some do, its object path.
        self.items.append(service if not service.startswith("/") else sender)
        print(self.items[-1], flush=True)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, _service):
        pass


DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
watcher = Watcher(bus)
print("host ready", flush=True)
GLib.MainLoop().run()
