#!/usr/bin/python3
"""A stand-in for the desktop's status-notifier tray, for the desktop UI's tests.

  snwatcher.py serve            own org.kde.StatusNotifierWatcher on the session
                                bus and print "registered SERVICE PATH" for
                                every tray icon that registers (flushed at once)
  snwatcher.py menu SERVICE PATH
                                print the icon's menu: "ID LABEL" per visible
                                entry, "-" per separator, in order
  snwatcher.py click SERVICE PATH LABEL
                                click the visible entry with that label
  snwatcher.py title SERVICE PATH
                                print the icon's title

Runs inside the session whose bus DBUS_SESSION_BUS_ADDRESS names
(dbus-run-session). Exit 0 done, 1 failed, 2 usage.
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = "/StatusNotifierItem"
        if service.startswith("/"):
            service, path = sender, service
        self.items.append(service + path)
        print("registered %s %s" % (service, path), flush=True)
        self.StatusNotifierItemRegistered(service + path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


def serve():
    from gi.repository import GLib

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    print("watching", flush=True)
    try:
        GLib.MainLoop().run()
    except KeyboardInterrupt:
        pass
    del watcher, name
    return 0


def menu_lines(bus, service, path):
    item = bus.get_object(service, path)
    menu_path = item.Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    menu = dbus.Interface(bus.get_object(service, menu_path), MENU)
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    lines = []
    for child in layout[2]:
        ident, props = int(child[0]), child[1]
        if not props.get("visible", True):
            continue
        if props.get("type", "standard") == "separator":
            lines.append((None, "-"))
        else:
            lines.append((ident, str(props.get("label", "")).replace("_", "", 1)))
    return menu, lines


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        print(__doc__)
        return 0 if len(argv) >= 2 else 2
    command = argv[1]
    if command == "serve" and len(argv) == 2:
        return serve()
    bus = dbus.SessionBus()
    if command == "menu" and len(argv) == 4:
        _, lines = menu_lines(bus, argv[2], argv[3])
        for ident, label in lines:
            print(label if ident is None else "%d %s" % (ident, label))
        return 0
    if command == "click" and len(argv) == 5:
        menu, lines = menu_lines(bus, argv[2], argv[3])
        for ident, label in lines:
            if ident is not None and label == argv[4]:
                menu.Event(ident, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
                return 0
        print("no entry %r" % argv[4], file=sys.stderr)
        return 1
    if command == "title" and len(argv) == 4:
        item = bus.get_object(argv[2], argv[3])
        print(item.Get(ITEM, "Title", dbus_interface=dbus.PROPERTIES_IFACE))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
