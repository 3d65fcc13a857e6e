"""Subcommands that look at a service's objects: introspect and tree."""

import collections
import time

from ..bus import method_call
from ..constants import ERROR, METHOD_RETURN
from ..service.xmlnodes import IntrospectionError, parse_outline
from .connection import (BUS_NAME, PROPERTIES, CommandError, DBusError, Session, check,
                         validate_path)
from .output import notice, out, print_json, style
from .signature import parse_one
from .values import PLAIN, format_value, to_json

INTROSPECTABLE = "org.freedesktop.DBus.Introspectable"
TREE_LIMIT = 10000   # objects at most, whatever a service claims to have
TREE_WINDOW = 64     # Introspect calls out at once
TREE_KEPT = 4 * 1024 * 1024   # bytes of distinct replies kept with their outlines in one walk


def _args(args):
    return [{"name": a.name, "type": a.signature} for a in args]


def _describe(bus, destination, path, node, with_values):
    interfaces = []
    for iface in node.interfaces:
        values = {}
        if with_values and iface.properties:
            try:
                got = bus.call(destination, path, PROPERTIES, "GetAll", "s", [iface.name]).body[0]
                values = dict(got.items() if hasattr(got, "items") else got)
            except DBusError:
                values = {}
        props = []
        for prop in iface.properties:
            entry = {"name": prop.name, "type": prop.signature, "access": prop.access}
            if prop.name in values:
                value = values[prop.name]
                entry["value"] = getattr(value, "value", value)
            props.append(entry)
        interfaces.append({
            "name": iface.name,
            "methods": [{"name": m.name, "in": _args(m.in_args), "out": _args(m.out_args)}
                        for m in iface.methods],
            "properties": props,
            "signals": [{"name": sg.name, "args": _args(sg.args)} for sg in iface.signals],
        })
    children = [child.name for child in node.children if child.name]
    return interfaces, children


def _typed(type_text, value, paint=PLAIN, as_json=False):
    try:
        node = parse_one(type_text)
        return to_json(node, value) if as_json else format_value(node, value, paint)
    except (ValueError, TypeError):
        return None if as_json else repr(value)


def _arg_list(items, paint):
    return ", ".join(paint.paint(paint.type, a["type"]) + (" " + a["name"] if a["name"] else "")
                     for a in items)


def cmd_introspect(args):
    check("bus name", args.destination)
    check("object path", args.path)
    with Session(args, notice) as bus:
        node = bus.introspect(args.destination, args.path)
        if not node.interfaces and not node.children:
            raise CommandError("%s has no object at %s" % (args.destination, args.path))
        interfaces, children = _describe(bus, args.destination, args.path, node,
                                         not args.no_values)
    if args.json:
        for iface in interfaces:
            for prop in iface["properties"]:
                if "value" in prop:
                    prop["value"] = _typed(prop["type"], prop["value"], as_json=True)
        print_json({"path": args.path, "interfaces": interfaces, "children": children})
        return 0
    paint = style(args)
    for iface in interfaces:
        out(paint.paint(paint.name, "interface %s" % iface["name"]))
        for m in iface["methods"]:
            out("  method %s(%s) -> (%s)" % (m["name"], _arg_list(m["in"], paint),
                                             _arg_list(m["out"], paint)))
        for p in iface["properties"]:
            line = "  property %s %s %s" % (paint.paint(paint.type, p["type"]), p["name"],
                                            p["access"])
            if "value" in p:
                line += " = %s" % _typed(p["type"], p["value"], paint)
            out(line)
        for s in iface["signals"]:
            out("  signal %s(%s)" % (s["name"], _arg_list(s["args"], paint)))
    for child in children:
        out("node %s" % child)
    return 0


# The tree -------------------------------------------------------------------------------------

def walk(bus, destination, start="/", limit=TREE_LIMIT, window=TREE_WINDOW):
    """{path: Node} of `start` and every object below it; each Node an outline (children and
    interface names, no members: see parse_outline). Objects whose replies are the same text
    (the leaves of most trees) share one Node, so the nodes are to be read, not changed.

    Up to `window` Introspect calls are out at once on the one connection, each sent to the
    name's owner and its reply taken only from that owner. A node that cannot be introspected
    is left out, except `start`, whose error is raised.
    """
    owner = destination
    if destination is not None and not destination.startswith(":"):
        owner = bus.bus("GetNameOwner", "s", destination)[0]
    conn = bus.conn
    waiting = {}          # serial -> path
    replies = collections.deque()

    def take(msg):
        if msg.message_type in (METHOD_RETURN, ERROR) and msg.reply_serial in waiting and (
                msg.sender == owner or (msg.message_type == ERROR and msg.sender == BUS_NAME)):
            replies.append(msg)
            return True
        return False

    nodes = {}
    outlines = {}         # reply text -> its outline, up to TREE_KEPT bytes of text
    kept = 0
    queue = collections.deque([start])
    seen = {start}
    cut = False
    timeout = bus.args.timeout
    handle = conn.add_handler(take)
    try:
        while queue or waiting:
            while queue and len(waiting) < window:
                path = queue.popleft()
                waiting[conn.send(method_call(owner, path, INTROSPECTABLE, "Introspect"))] = path
            deadline = time.monotonic() + timeout
            while not replies:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError("no reply to Introspect from %s within %gs"
                                       % (destination, timeout))
                conn.process(remaining)
            while replies:
                msg = replies.popleft()
                path = waiting.pop(msg.reply_serial)
                try:
                    text = _text(msg)
                    node = outlines.get(text)
                    if node is None:
                        node = parse_outline(text)
                        if kept + len(text) <= TREE_KEPT:
                            kept += len(text)
                            outlines[text] = node
                except (DBusError, IntrospectionError, ValueError):
                    if path == start:
                        raise
                    continue
                nodes[path] = node
                for child in node.children:
                    child_path = child_of(path, child.name)
                    if child_path is None or child_path in seen:
                        continue
                    if len(seen) >= limit:
                        cut = True
                        continue
                    seen.add(child_path)
                    queue.append(child_path)
    finally:
        conn.remove_handler(handle)
    if cut:
        notice("%s has more than %d objects below %s: the rest are left out"
               % (destination, limit, start))
    return nodes


def _text(msg):
    if msg.message_type == ERROR:
        raise DBusError.from_message(msg)
    if msg.signature != "s":
        raise ValueError("Introspect answered with signature %r" % msg.signature)
    return msg.body[0]


def child_of(path, name):
    """The path of child `name` of `path`, or None when that is not an object path."""
    if not name:
        return None
    child = path.rstrip("/") + "/" + name
    try:
        validate_path(child)
    except ValueError:
        return None
    return child


def _path_key(path):
    return [part for part in path.split("/") if part]


def cmd_tree(args):
    check("bus name", args.destination)
    check("object path", args.path)
    with Session(args, notice) as bus:
        nodes = walk(bus, args.destination, args.path)
    paths = sorted(nodes, key=_path_key)
    if args.json:
        print_json([{"path": p, "interfaces": [i.name for i in nodes[p].interfaces]}
                    for p in paths])
    else:
        for p in paths:
            out(p)
    return 0
