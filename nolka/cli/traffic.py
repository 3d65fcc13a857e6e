"""Subcommands that show messages: monitor (the bus, live) and decode (a capture)."""

import sys
import time

from ..constants import FLAG_NAMES, SIGNAL, TYPE_NAMES
from . import capture
from .errors import CommandError
from .output import notice, out, print_json, style
from .values import body_to_json, format_body

_HEADER_KEYS = ("serial", "reply_serial", "sender", "destination", "path", "interface",
                "member", "error_name")


def flag_names(flags):
    """The names of the bits set in `flags`; a bit without a name as hex."""
    names = [name for bit, name in FLAG_NAMES if flags & bit]
    rest = flags & ~sum(bit for bit, _ in FLAG_NAMES)
    if rest:
        names.append("0x%x" % rest)
    return names


def message_fields(msg, when=None):
    fields = {"type": TYPE_NAMES.get(msg.message_type, str(msg.message_type))}
    if when is not None:
        fields["time"] = round(when, 6)
    flags = getattr(msg, "flags", 0) or 0
    if flags:
        fields["flags"] = flag_names(flags)
    for key in _HEADER_KEYS:
        value = getattr(msg, key, None)
        if value is None:
            continue
        fields[key] = value if isinstance(value, (int, str)) else str(value)
    fields["signature"] = msg.signature or ""
    return fields


def message_json(msg, when=None):
    data = message_fields(msg, when)
    data["body"] = body_to_json(msg.signature, msg.body)
    return data


def message_text(msg, paint, when=None):
    fields = message_fields(msg, when)
    head = [paint.paint(paint.name, fields.pop("type"))]
    fields.pop("signature")
    if "time" in fields:
        head.append("time=%.6f" % fields.pop("time"))
    if "flags" in fields:
        head.append("flags=%s" % "|".join(fields.pop("flags")))
    head += ["%s=%s" % (k, v) for k, v in fields.items()]
    lines = [" ".join(head)]
    lines += ["  " + line for line in format_body(msg.signature, msg.body, paint)]
    return "\n".join(lines)


class _Printer:
    def __init__(self, args):
        self.json = args.json
        self.style = style(args)

    def message(self, msg, when=None):
        if self.json:
            print_json(message_json(msg, when))
        else:
            out(message_text(msg, self.style, when))
            out()
        sys.stdout.flush()

    def broken(self, raw, error, when=None):
        if self.json:
            data = {"error": str(error), "length": len(raw)}
            if when is not None:
                data["time"] = round(when, 6)
            print_json(data)
        else:
            out("unreadable message of %d bytes%s: %s" % (
                len(raw), "" if when is None else " at time=%.6f" % when, error))
            out()


def _capture_writer(args):
    if args.pcap:
        try:
            stream = sys.stdout.buffer if args.pcap == "-" else open(args.pcap, "wb")
        except OSError as exc:
            raise CommandError("cannot write %s: %s" % (args.pcap, exc.strerror or exc))
        return capture.PcapWriter(stream), stream
    if args.binary:
        return capture.BinaryWriter(sys.stdout.buffer), None
    return None, None


def cmd_monitor(args):
    from .connection import BUS_NAME, BUS_PATH, Session, serialize
    printer = _Printer(args)
    writer, stream = _capture_writer(args)
    seen = [0]
    done = []

    try:
        with Session(args, notice) as bus:
            bus.call(BUS_NAME, BUS_PATH, "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                     "asu", [list(args.match), 0])
            me = bus.conn.unique_name
            notice("monitoring %s; interrupt to stop" % ("the bus" if not args.match
                                                        else " ".join(args.match)))

            def handler(msg):
                when = round(time.time(), 6)  # as the capture keeps it
                if done:
                    return True
                if (msg.message_type == SIGNAL and msg.member == "NameLost"
                        and msg.destination == me and msg.body and msg.body[0] == me):
                    return True
                try:
                    if writer is not None:
                        writer.write(serialize(msg), when)
                    if not args.binary and args.pcap != "-":
                        printer.message(msg, when)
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
    from .connection import decode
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
        for raw, when in capture.records(data):
            try:
                msg = decode(raw)
            except ValueError as exc:
                printer.broken(raw, exc, when)
            else:
                printer.message(msg, when)
            count += 1
    except capture.CaptureError as exc:
        sys.stdout.flush()
        raise CommandError("%s (after %d message%s)" % (exc, count, "" if count == 1 else "s"))
    return 0
