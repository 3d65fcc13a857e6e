"""Subcommands that call the bus or a service: list, call, get-property, set-property, emit, wait."""

import time

from .connection import (BUS_NAME, PROPERTIES, CommandError, DBusError, Session, UsageError,
                         check, split_member, split_property)
from .output import notice, out, print_json, style
from .signature import parse, parse_one
from .values import body_to_json, convert_args, format_body, to_json


def cmd_list(args):
    with Session(args, notice, link=True) as bus:
        names = bus.bus("ListNames")[0]
        activatable = set(bus.bus("ListActivatableNames")[0]) if args.activatable else set()
        rows = []
        for name in sorted(set(names) | activatable, key=lambda n: (n.startswith(":"), n)):
            owner = pid = None
            if name in names:
                try:
                    owner = name if name.startswith(":") else bus.bus("GetNameOwner", "s", name)[0]
                    pid = bus.bus("GetConnectionUnixProcessID", "s", owner)[0]
                except DBusError:
                    pass
            row = {"name": name, "owner": owner, "pid": pid}
            if args.activatable:
                row["activatable"] = name in activatable
            rows.append(row)
    if args.json:
        print_json(rows)
        return 0
    paint = style(args)
    width = max([len(r["name"]) for r in rows] + [4])
    owner_width = max([len(r["owner"] or "-") for r in rows] + [5])
    header = "%-*s  %-*s  %7s" % (width, "NAME", owner_width, "OWNER", "PID")
    if args.activatable:
        header += "  ACTIVATABLE"
    out(paint.paint(paint.name, header))
    for r in rows:
        line = "%-*s  %-*s  %7s" % (width, r["name"], owner_width, r["owner"] or "-",
                                     "-" if r["pid"] is None else r["pid"])
        if args.activatable:
            line += "  %s" % ("yes" if r["activatable"] else "no")
        out(line)
    return 0


# Arguments ------------------------------------------------------------------------------------

def _convert(signature, words):
    try:
        return convert_args(signature, words)
    except ValueError as exc:
        raise UsageError(str(exc))


def _given_signature(args):
    """(signature, words) when the command line gives the signature; (None, words) when it is
    to be taken from introspection: SIGNATURE left out, given as -, or a first word that is not
    a signature."""
    words = list(args.args)
    if args.signature is None:
        return None, words
    if args.signature == "-":
        return None, words
    if args.signature == "" and words:
        raise UsageError("arguments given without a signature")
    try:
        parse(args.signature)
    except ValueError:
        return None, [args.signature] + words
    return args.signature, words


def _find(node, kind, interface, name, destination, path):
    for iface in node.interfaces:
        if iface.name == interface:
            members = iface.methods if kind == "method" else iface.properties
            for member in members:
                if member.name == name:
                    return member
            raise CommandError("%s %s has no %s %s.%s" % (destination, path, kind, interface,
                                                          name))
    raise CommandError("%s %s has no interface %s%s" % (
        destination, path, interface, "" if node.interfaces or node.children
        else " (the service has no object there)"))


def _introspected(bus, destination, path, kind, interface, name):
    try:
        node = bus.introspect(destination, path)
    except DBusError as exc:
        raise CommandError("cannot take the signature from %s %s: %s%s" % (
            destination, path, exc.name, ": " + exc.text.strip() if exc.text else ""))
    except ValueError as exc:
        raise CommandError("cannot take the signature from %s %s: %s" % (destination, path, exc))
    return _find(node, kind, interface, name, destination, path)


def _print_body(args, signature, body):
    if args.json:
        print_json({"signature": signature or "", "body": body_to_json(signature, body)})
    else:
        for line in format_body(signature, body, style(args)):
            out(line)


# Calls ----------------------------------------------------------------------------------------

def cmd_call(args):
    check("bus name", args.destination)
    check("object path", args.path)
    interface, member = split_member(args.method)
    signature, words = _given_signature(args)
    if signature is not None:
        body = _convert(signature, words)
    elif not words:
        signature, body = "", []
    # Calls only (Introspect, then the call): the command's own Link does them.
    with Session(args, notice, link=True) as bus:
        if signature is None:
            method = _introspected(bus, args.destination, args.path, "method", interface, member)
            signature = "".join(a.signature for a in method.in_args)
            body = _convert(signature, words)
        reply = bus.call(args.destination, args.path, interface, member, signature, body)
    _print_body(args, reply.signature, reply.body)
    return 0


def _variant_value(value):
    """(signature, value) of a property's variant."""
    sig = getattr(value, "signature", None)
    if sig is None:
        raise CommandError("the property's value is not a variant")
    return sig, value.value


def cmd_get_property(args):
    check("bus name", args.destination)
    check("object path", args.path)
    interface, name = split_property(args.property)
    with Session(args, notice, link=True) as bus:
        reply = bus.call(args.destination, args.path, PROPERTIES, "Get", "ss", [interface, name])
    if reply.signature != "v":
        raise CommandError("Get answered with signature %r, not v" % reply.signature)
    sig, value = _variant_value(reply.body[0])
    if args.json:
        print_json({"signature": sig, "value": to_json(parse_one(sig), value)})
    else:
        for line in format_body(sig, [value], style(args)):
            out(line)
    return 0


def cmd_set_property(args):
    check("bus name", args.destination)
    check("object path", args.path)
    interface, name = split_property(args.property)
    if len(args.words) > 2:
        raise UsageError("set-property takes [SIGNATURE] VALUE, %d words given" % len(args.words))
    signature = None
    if len(args.words) == 2:
        signature = args.words[0]
        try:
            parse_one(signature)
        except ValueError as exc:
            raise UsageError(str(exc))
        value = _convert(signature, args.words[1:])[0]
    with Session(args, notice, link=True) as bus:
        if signature is None:
            prop = _introspected(bus, args.destination, args.path, "property", interface, name)
            signature = prop.signature
            value = _convert(signature, args.words)[0]
        from ..types import Variant
        bus.call(args.destination, args.path, PROPERTIES, "Set", "ssv",
                 [interface, name, Variant(signature, value)])
    return 0


def cmd_emit(args):
    check("object path", args.path)
    interface, member = split_member(args.signal)
    if args.destination:
        check("bus name", args.destination)
    signature = args.signature or ""
    try:
        parse(signature)
    except ValueError as exc:
        raise UsageError(str(exc))
    if not signature and args.args:
        raise UsageError("arguments given without a signature")
    body = _convert(signature, args.args)
    with Session(args, notice) as bus:
        from ..bus.messages import signal as signal_message
        msg = signal_message(args.path, interface, member, signature, body)
        if args.destination:
            msg.destination = args.destination
        bus.conn.send(msg)
        # A round trip to the bus (or the peer): the signal has been taken before the
        # connection closes.
        if args.peer is not None:
            bus.call(None, "/", "org.freedesktop.DBus.Peer", "Ping")
        else:
            bus.bus("GetId")
        if args.json:
            print_json({"sender": bus.conn.unique_name, "path": args.path,
                        "interface": interface, "member": member, "signature": signature,
                        "body": body_to_json(signature, body)})
    return 0


def cmd_wait(args):
    check("bus name", args.name)
    limit = args.timeout if "timeout" in args.given else None
    want = not args.gone
    deadline = None if limit is None else time.monotonic() + limit
    with Session(args, notice) as bus:
        sub = bus.conn.subscribe(sender=BUS_NAME, interface=BUS_NAME, member="NameOwnerChanged",
                                 args={0: args.name})
        with sub:
            # Subscribed first, then asked: a change between the two is not missed.
            if bool(bus.bus("NameHasOwner", "s", args.name)[0]) == want:
                return 0
            while True:
                remaining = None if deadline is None else deadline - time.monotonic()
                if remaining is not None and remaining <= 0:
                    break
                msg = sub.get(remaining)
                if msg is not None and len(msg.body) == 3 and bool(msg.body[2]) == want:
                    return 0
    raise CommandError("%s %s within %gs" % (args.name, "is still there" if args.gone
                                             else "did not appear", limit))
