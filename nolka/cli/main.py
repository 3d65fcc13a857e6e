"""The `nolka` command: talk to a D-Bus bus from the shell."""

import argparse
import json
import os
import signal as _signal
import sys
import time

from .. import __version__
from ..bus import signal as signal_message
from ..service import fetch_introspection, walk_tree
from . import capture
from .connection import (BUS_NAME, BUS_PATH, CommandError, DBusError, call, check, connect,
                         decode, resolve, serialize, split_member)
from .daemon import DaemonError, PrivateBus
from .signature import parse, parse_one
from .values import PLAIN, Style, body_to_json, convert_args, format_body, format_value, to_json

_TYPE_NAMES = {1: "method_call", 2: "method_return", 3: "error", 4: "signal"}
_HEADER_KEYS = ("serial", "reply_serial", "flags", "sender", "destination", "path", "interface",
                "member", "error_name")
_TREE_LIMIT = 10000


def _out(text=""):
    sys.stdout.write(text + "\n")


def _notice(text):
    sys.stderr.write("nolka: %s\n" % text)
    sys.stderr.flush()


class _Session:
    """The bus a command talks to: a connection, and the private daemon started for it, if any."""

    def __init__(self, args):
        self.args = args
        self.private = None
        self.conn = None

    def __enter__(self):
        address, self.private = resolve(self.args, _notice)
        try:
            self.conn = connect(address, self.args.timeout)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        if self.conn is not None:
            try:
                self.conn.close()
            except OSError:
                pass
        if self.private is not None:
            self.private.stop()

    def call(self, destination, path, interface, member, signature="", body=()):
        return call(self.conn, destination, path, interface, member, signature, body,
                    timeout=self.args.timeout)

    def bus(self, member, signature="", *body):
        return self.call(BUS_NAME, BUS_PATH, BUS_NAME, member, signature, body).body


def _style(args):
    if args.color == "always":
        return Style(True)
    if args.color == "never" or os.environ.get("NO_COLOR") or os.environ.get("TERM") == "dumb":
        return PLAIN
    return Style(sys.stdout.isatty())


def _json(data):
    _out(json.dumps(data, ensure_ascii=False, sort_keys=False))


# Messages, as monitor and decode print them ------------------------------------------------


def message_fields(msg):
    fields = {"type": _TYPE_NAMES.get(msg.message_type, str(msg.message_type))}
    for key in _HEADER_KEYS:
        value = getattr(msg, key, None)
        if value is None or (key == "flags" and not value):
            continue
        fields[key] = value if isinstance(value, (int, str)) else str(value)
    fields["signature"] = msg.signature or ""
    return fields


def message_json(msg):
    data = message_fields(msg)
    data["body"] = body_to_json(msg.signature, msg.body)
    return data


def message_text(msg, style):
    fields = message_fields(msg)
    head = [style.paint(style.name, fields.pop("type"))]
    fields.pop("signature")
    head += ["%s=%s" % (k, v) for k, v in fields.items()]
    lines = [" ".join(head)]
    lines += ["  " + line for line in format_body(msg.signature, msg.body, style)]
    return "\n".join(lines)


class _Printer:
    def __init__(self, args):
        self.json = args.json
        self.style = _style(args)

    def message(self, msg):
        if self.json:
            _json(message_json(msg))
        else:
            _out(message_text(msg, self.style))
            _out()
        sys.stdout.flush()

    def broken(self, raw, error):
        if self.json:
            _json({"error": str(error), "length": len(raw)})
        else:
            _out("unreadable message of %d bytes: %s" % (len(raw), error))
            _out()


# Commands -----------------------------------------------------------------------------------


def cmd_list(args):
    with _Session(args) as bus:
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
        _json(rows)
        return 0
    style = _style(args)
    width = max([len(r["name"]) for r in rows] + [4])
    owner_width = max([len(r["owner"] or "-") for r in rows] + [5])
    header = "%-*s  %-*s  %7s" % (width, "NAME", owner_width, "OWNER", "PID")
    if args.activatable:
        header += "  ACTIVATABLE"
    _out(style.paint(style.name, header))
    for r in rows:
        line = "%-*s  %-*s  %7s" % (width, r["name"], owner_width, r["owner"] or "-",
                                     "-" if r["pid"] is None else r["pid"])
        if args.activatable:
            line += "  %s" % ("yes" if r["activatable"] else "no")
        _out(line)
    return 0


def _body(args):
    signature = args.signature or ""
    try:
        parse(signature)
    except ValueError as exc:
        raise CommandError(str(exc))
    if not signature and args.args:
        raise CommandError("arguments given without a signature")
    try:
        return signature, convert_args(signature, args.args)
    except ValueError as exc:
        raise CommandError(str(exc))


def cmd_call(args):
    check("bus name", args.destination)
    check("object path", args.path)
    interface, member = split_member(args.method)
    signature, body = _body(args)
    with _Session(args) as bus:
        reply = bus.call(args.destination, args.path, interface, member, signature, body)
    if args.json:
        _json({"signature": reply.signature or "", "body": body_to_json(reply.signature,
                                                                        reply.body)})
    else:
        for line in format_body(reply.signature, reply.body, _style(args)):
            _out(line)
    return 0


def cmd_emit(args):
    check("object path", args.path)
    interface, member = split_member(args.signal)
    if args.destination:
        check("bus name", args.destination)
    signature, body = _body(args)
    with _Session(args) as bus:
        msg = signal_message(args.path, interface, member, signature, body)
        if args.destination:
            msg.destination = args.destination
        bus.conn.send(msg)
        # A round trip to the bus: the signal has been taken before the connection closes.
        bus.bus("GetId")
        if args.json:
            _json({"sender": bus.conn.unique_name, "path": args.path, "interface": interface,
                   "member": member, "signature": signature,
                   "body": body_to_json(signature, body)})
    return 0


def _args(args):
    return [{"name": a.name, "type": a.signature} for a in args]


def _describe(bus, destination, path, node, with_values):
    interfaces = []
    for iface in node.interfaces:
        values = {}
        if with_values and iface.properties:
            try:
                got = bus.call(destination, path, "org.freedesktop.DBus.Properties", "GetAll",
                               "s", [iface.name]).body[0]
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


def _typed(type_text, value, style=PLAIN, as_json=False):
    try:
        node = parse_one(type_text)
        return to_json(node, value) if as_json else format_value(node, value, style)
    except (ValueError, TypeError):
        return None if as_json else repr(value)


def cmd_introspect(args):
    check("bus name", args.destination)
    check("object path", args.path)
    with _Session(args) as bus:
        node = fetch_introspection(bus.conn, args.destination, args.path, args.timeout)
        interfaces, children = _describe(bus, args.destination, args.path, node,
                                         not args.no_values)
    if args.json:
        for iface in interfaces:
            for prop in iface["properties"]:
                if "value" in prop:
                    prop["value"] = _typed(prop["type"], prop["value"], as_json=True)
        _json({"path": args.path, "interfaces": interfaces, "children": children})
        return 0
    style = _style(args)
    sig = lambda items: "".join(a["type"] for a in items)  # noqa: E731
    for iface in interfaces:
        _out(style.paint(style.name, "interface %s" % iface["name"]))
        for m in iface["methods"]:
            _out("  method %s(%s) -> (%s)" % (m["name"], sig(m["in"]), sig(m["out"])))
        for p in iface["properties"]:
            line = "  property %s %s %s" % (style.paint(style.type, p["type"]), p["name"],
                                            p["access"])
            if "value" in p:
                line += " = %s" % _typed(p["type"], p["value"], style)
            _out(line)
        for s in iface["signals"]:
            _out("  signal %s(%s)" % (s["name"], sig(s["args"])))
    for child in children:
        _out("node %s" % child)
    return 0


def cmd_tree(args):
    check("bus name", args.destination)
    paths = []
    with _Session(args) as bus:
        for path, node, error in walk_tree(bus.conn, args.destination, "/", _TREE_LIMIT,
                                           args.timeout):
            if node is None:
                if path == "/":
                    raise error
                continue
            paths.append({"path": path, "interfaces": [i.name for i in node.interfaces]})
    if args.json:
        _json(paths)
    else:
        for entry in paths:
            _out(entry["path"])
    return 0


def _capture_writer(args):
    if args.pcap:
        stream = sys.stdout.buffer if args.pcap == "-" else open(args.pcap, "wb")
        return capture.PcapWriter(stream), stream
    if args.binary:
        return capture.BinaryWriter(sys.stdout.buffer), None
    return None, None


def cmd_monitor(args):
    printer = _Printer(args)
    writer, stream = _capture_writer(args)
    seen = [0]
    done = []

    try:
        with _Session(args) as bus:
            bus.call(BUS_NAME, BUS_PATH, "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                     "asu", [list(args.match), 0])
            me = bus.conn.unique_name
            _notice("monitoring %s; interrupt to stop" % ("the bus" if not args.match
                                                         else " ".join(args.match)))

            def handler(msg):
                if done:
                    return True
                if (msg.message_type == 4 and msg.member == "NameLost"
                        and msg.destination == me and msg.body and msg.body[0] == me):
                    return True
                try:
                    if writer is not None:
                        writer.write(serialize(msg))
                    if not args.binary and args.pcap != "-":
                        printer.message(msg)
                except Exception as exc:  # ends the command, with its error
                    done.append(exc)
                    return True
                seen[0] += 1
                if args.count and seen[0] >= args.count:
                    done.append(None)
                return True

            bus.conn.add_handler(handler)
            while not done:
                bus.conn.process(timeout=0.5)
            if done[0] is not None:
                raise done[0]
    finally:
        if stream is not None and stream is not sys.stdout.buffer:
            stream.close()
    return 0


def cmd_decode(args):
    printer = _Printer(args)
    if args.file in (None, "-"):
        data = sys.stdin.buffer.read()
    else:
        try:
            with open(args.file, "rb") as f:
                data = f.read()
        except OSError as exc:
            raise CommandError("cannot read %s: %s" % (args.file, exc.strerror or exc))
    count = 0
    try:
        for raw in capture.messages(data):
            try:
                msg = decode(raw)
            except ValueError as exc:
                printer.broken(raw, exc)
            else:
                printer.message(msg)
            count += 1
    except capture.CaptureError as exc:
        sys.stdout.flush()
        raise CommandError("%s (after %d message%s)" % (exc, count, "" if count == 1 else "s"))
    return 0


def cmd_bus(args):
    with PrivateBus() as private:
        _out(private.address)
        sys.stdout.flush()
        _notice("a private dbus-daemon runs at %s; interrupt to stop it" % private.address)
        while private.process.poll() is None:
            time.sleep(0.2)
        raise CommandError("dbus-daemon stopped by itself")


# The parser ---------------------------------------------------------------------------------


def _common():
    """Options every subcommand takes as well, so that they may come before or after it."""
    common = argparse.ArgumentParser(add_help=False)
    where = common.add_mutually_exclusive_group()
    where.add_argument("--session", action="store_true", default=argparse.SUPPRESS,
                       help="the session bus (the default; a private one when none is set)")
    where.add_argument("--system", action="store_true", default=argparse.SUPPRESS,
                       help="the system bus")
    where.add_argument("--address", metavar="ADDR", default=argparse.SUPPRESS,
                       help="the bus at this D-Bus address")
    common.add_argument("--timeout", type=_seconds, metavar="SECONDS", default=argparse.SUPPRESS,
                        help="how long to wait for each reply (default 25)")
    common.add_argument("--json", action="store_true", default=argparse.SUPPRESS,
                        help="print JSON instead of text")
    common.add_argument("--color", choices=("auto", "always", "never"),
                        default=argparse.SUPPRESS, help="colour the output (default: auto, "
                        "on a terminal only)")
    return common


def _seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number of seconds: %r" % text)
    if not value > 0 or value != value or value == float("inf"):
        raise argparse.ArgumentTypeError("the timeout must be a positive number of seconds")
    return value


def _count(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a whole number: %r" % text)
    if value < 1:
        raise argparse.ArgumentTypeError("the count must be at least 1")
    return value


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(2, "%s: error: %s\n" % (self.prog, message))


def build_parser():
    common = _common()
    parser = _Parser(prog="nolka", parents=[common],
                     description="Talk to a D-Bus bus: list names, call methods, emit signals, "
                                 "introspect objects, monitor and decode traffic.")
    parser.add_argument("--version", action="version", version="nolka %s" % __version__)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")

    def add(name, help_text, func):
        p = sub.add_parser(name, parents=[common], help=help_text, description=help_text)
        p.set_defaults(func=func)
        return p

    p = add("list", "list the names on the bus with their owners and process ids", cmd_list)
    p.add_argument("--activatable", action="store_true",
                   help="also the names the bus can start a service for")

    p = add("call", "call a method and print its reply", cmd_call)
    p.add_argument("destination", metavar="DEST", help="the bus name to call")
    p.add_argument("path", metavar="PATH", help="the object path")
    p.add_argument("method", metavar="INTERFACE.MEMBER", help="the interface and method")
    p.add_argument("signature", metavar="SIGNATURE", nargs="?", help="the arguments' signature")
    p.add_argument("args", metavar="ARG", nargs="*",
                   help="one per complete type: JSON, or plain text for strings and numbers")

    p = add("emit", "send a signal", cmd_emit)
    p.add_argument("--destination", metavar="DEST", help="send it to this name only")
    p.add_argument("path", metavar="PATH", help="the object path")
    p.add_argument("signal", metavar="INTERFACE.MEMBER", help="the interface and signal name")
    p.add_argument("signature", metavar="SIGNATURE", nargs="?", help="the arguments' signature")
    p.add_argument("args", metavar="ARG", nargs="*",
                   help="one per complete type: JSON, or plain text for strings and numbers")

    p = add("introspect", "show the interfaces of an object, with property values", cmd_introspect)
    p.add_argument("destination", metavar="DEST")
    p.add_argument("path", metavar="PATH")
    p.add_argument("--no-values", action="store_true", help="do not read the properties")

    p = add("tree", "list the object paths of a service", cmd_tree)
    p.add_argument("destination", metavar="DEST")

    p = add("monitor", "print every message on the bus until interrupted", cmd_monitor)
    p.add_argument("match", metavar="MATCH", nargs="*",
                   help="match rules such as \"type='signal',interface='org.example.I'\"")
    p.add_argument("--pcap", metavar="FILE", help="also write a pcap capture to FILE "
                                                  "(- for standard output, instead of text)")
    p.add_argument("--binary", action="store_true",
                   help="write the messages' bytes to standard output instead of text")
    p.add_argument("--count", type=_count, metavar="N", help="stop after N messages")

    p = add("decode", "print the messages of a capture (raw messages or pcap)", cmd_decode)
    p.add_argument("file", metavar="FILE", nargs="?", help="the capture (default: standard input)")

    add("bus", "start a private dbus-daemon, print its address, keep it until interrupted",
        cmd_bus)
    from ..codegen.command import add_command
    add_command(add)
    return parser


def _defaults(args):
    for name, value in (("session", False), ("system", False), ("address", None),
                        ("timeout", 25.0), ("json", False), ("color", "auto")):
        if not hasattr(args, name):
            setattr(args, name, value)
    if sum([bool(args.session), bool(args.system), args.address is not None]) > 1:
        raise CommandError("give only one of --session, --system and --address")
    return args


class _Terminated(Exception):
    pass


def _terminate(signum, frame):
    raise _Terminated()


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    if getattr(args, "func", None) is None:
        parser.print_help(sys.stderr)
        return 2
    try:
        _signal.signal(_signal.SIGTERM, _terminate)
    except ValueError:
        pass  # not the main thread
    try:
        return args.func(_defaults(args))
    except (KeyboardInterrupt, _Terminated) as exc:
        # Interrupting is how monitor and bus end.
        if args.command in ("monitor", "bus"):
            return 0
        return 130 if isinstance(exc, KeyboardInterrupt) else 143
    except DBusError as exc:
        text = getattr(exc, "text", None)
        _notice("%s%s" % (exc.name, ": " + text if text else ""))
        return 1
    except (CommandError, DaemonError) as exc:
        _notice(str(exc))
        return 1
    except BrokenPipeError:
        # The reader went away (`nolka monitor | head`): leave quietly, and let the
        # interpreter's last flush go nowhere.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        except (OSError, ValueError):
            pass
        return 0
    except (OSError, ValueError, TypeError, OverflowError) as exc:
        _notice(str(exc) or type(exc).__name__)
        return 1
    except Exception as exc:  # a fault of ours: still one line, no traceback
        _notice("internal error: %s: %s" % (type(exc).__name__, exc))
        return 70
