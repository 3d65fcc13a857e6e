"""The benchmark's workloads, and how each library does them as its own users would.

A workload is plain data (DATA below, the same for every library and for the GDBus child) plus, for each
library, a builder that prepares its inputs (untimed) and returns (fn, plain): `fn()` is the timed
operation, `plain(result)` its result in the common form of canon.py, which is compared across libraries
before anything is timed. Encoders' results are compared by their body bytes (identical on every side)
and by their whole message decoded back; decoders' by the messages or values they give.

Libraries: "nolka" (the module `nolka.nolka_struct` with `nolka.message`/`nolka.types`), "nolka-wire"
(the bus layer's codec `nolka._wire`, where it exists), "dbus-fast", "jeepney", "dbus-next", the stdlib
"floor" where a workload has one; GDBus runs in gdbus_side.py. Imports of the peers are lazy, so that this
file also runs where only nolka is installed (the per-interpreter instruction counts, down to Python 3.6).
"""

import array
import errno
import struct

import canon


class Skip(Exception):
    """A library cannot do this workload (or is not installed); the text says why."""


# --------------------------------------------------------------------------------------------------
# Data

BLUEZ_PATH = "/org/bluez/hci0/dev_00_1A_7D_DA_71_13"
PROPS_IFACE = "org.freedesktop.DBus.Properties"
DEVICE_IFACE = "org.bluez.Device1"

# 20 properties whose signatures are the ones a signature guess gives, so that the typed and the
# guessed encodings are byte-identical ("o" is the one a library may need told, see GUESS_NOTE).
PROPS = [
    ("Address", "s", "00:1A:7D:DA:71:13"),
    ("AddressType", "s", "public"),
    ("Name", "s", "Living room speaker"),
    ("Alias", "s", "Living room speaker"),
    ("Class", "i", 2360344),
    ("Appearance", "i", 2113),
    ("Icon", "s", "audio-card"),
    ("Paired", "b", True),
    ("Bonded", "b", True),
    ("Trusted", "b", False),
    ("Blocked", "b", False),
    ("LegacyPairing", "b", False),
    ("RSSI", "i", -61),
    ("TxPower", "i", 4),
    ("Connected", "b", True),
    ("UUIDs", "as", ["0000110a-0000-1000-8000-00805f9b34fb", "0000110b-0000-1000-8000-00805f9b34fb",
                     "0000110c-0000-1000-8000-00805f9b34fb", "0000110e-0000-1000-8000-00805f9b34fb",
                     "0000111e-0000-1000-8000-00805f9b34fb"]),
    ("Adapter", "o", "/org/bluez/hci0"),
    ("ServicesResolved", "b", True),
    ("Timestamp", "x", 1766087000123456),
    ("Volume", "d", 0.625),
]
INVALIDATED = ["Modalias"]

MANAGED_IFACES = [
    ("org.bluez.Device1", [("Address", "s", "00:1A:7D:DA:71:%02X"), ("Paired", "b", True),
                           ("RSSI", "n", -60), ("Class", "u", 2360344), ("Adapter", "o", "/org/bluez/hci0"),
                           ("UUIDs", "as", ["0000110a-0000-1000-8000-00805f9b34fb"])]),
    ("org.bluez.MediaControl1", [("Connected", "b", False), ("Player", "o", "/org/bluez/hci0/player%d"),
                                 ("Name", "s", "player %d"), ("Volume", "q", 100), ("Track", "u", 3),
                                 ("Position", "x", 123456789)]),
    ("org.bluez.Battery1", [("Percentage", "y", 87), ("Source", "s", "HFP"), ("Charging", "b", False),
                            ("Voltage", "d", 3.91), ("Cycles", "i", 412), ("Serial", "t", 2 ** 40)]),
]


def managed_objects():
    """30 objects of 3 interfaces of 6 properties: [(path, [(iface, [(name, sig, value)])])]."""
    out = []
    for i in range(30):
        ifaces = []
        for name, props in MANAGED_IFACES:
            items = []
            for key, sig, value in props:
                if isinstance(value, str) and "%" in value:
                    value = value % i
                elif sig in "niqux":
                    value = value + i
                items.append((key, sig, value))
            ifaces.append((name, items))
        out.append(("/org/bluez/hci0/dev_%02d" % i, ifaces))
    return out


ENTRIES = [("entry-%04d" % i, [("Id", "i", i), ("Name", "s", "item %d" % i), ("Enabled", "b", i % 3 == 0)])
           for i in range(1000)]

SIZES = {"signals": 2000, "small": 10000, "calls": 100000, "calls_small": 1000,
         "ay": 1 << 20, "ai": 100000}
PIECE = 4096
SENDER = ":1.42"


# --------------------------------------------------------------------------------------------------
# Message descriptions: plain dicts that each library turns into its own message.

def signal_desc(serial, props, invalidated):
    return {"type": 4, "serial": serial, "path": BLUEZ_PATH, "interface": PROPS_IFACE,
            "member": "PropertiesChanged", "signature": "sa{sv}as", "sender": SENDER,
            "body": [DEVICE_IFACE, props, invalidated]}


def managed_desc(serial):
    return {"type": 2, "serial": serial, "reply_serial": 7, "destination": ":1.5", "sender": ":1.2",
            "signature": "a{oa{sa{sv}}}", "body": [managed_objects()]}


def entries_desc(serial):
    return {"type": 2, "serial": serial, "reply_serial": 9, "destination": ":1.5", "sender": ":1.2",
            "signature": "a(sa{sv})", "body": [ENTRIES]}


def call_desc(serial):
    return {"type": 1, "serial": serial, "path": "/org/example/Obj", "interface": "org.example.Iface",
            "member": "Ping", "destination": "org.example.Service", "sender": ":1.7", "signature": "u",
            "body": [serial * 2654435761 % 2 ** 32]}


def array_desc(sig, value):
    return {"type": 2, "serial": 3, "reply_serial": 2, "destination": ":1.5", "sender": ":1.2",
            "signature": sig, "body": [value]}


def _expect(sig, value):
    """Plain form of a described value: a{sv} as [(key, sig, value)], other dictionaries as pairs."""
    if sig == "a{sv}":
        return [[k, _expect(s, v)] for k, s, v in value]
    if sig.startswith("a{"):
        ksig, vsig = canon.split_types(sig[2:-1])
        return [[canon.norm(ksig, k, None), _expect(vsig, v)] for k, v in value]
    if sig == "a(sa{sv})":
        return [[name, _expect("a{sv}", props)] for name, props in value]
    return canon.norm(sig, value, None)


def expected_message(desc):
    out = canon.message(desc["type"], desc["serial"], desc.get("path"), desc.get("interface"),
                        desc.get("member"), desc.get("error_name"), desc.get("reply_serial"),
                        desc.get("destination"), desc.get("sender"), "", [], None)
    out["signature"] = desc["signature"]
    out["body"] = [_expect(t, v) for t, v in zip(canon.split_types(desc["signature"]), desc["body"])]
    return out


def body_of(blob):
    """The body bytes of a little-endian D-Bus message."""
    blob = bytes(blob)
    length = struct.unpack_from("<I", blob, 4)[0]
    return blob[len(blob) - length:]


def pieces_of(data, size=PIECE):
    return [data[i:i + size] for i in range(0, len(data), size)]


# --------------------------------------------------------------------------------------------------
# Values in each library's form. `guess` leaves variant values bare where the library guesses.

def vals_for(lib, sig, value, guess=False, mods=None):
    """Convert a described value (a{sv} as [(key, sig, value)]) to lib's own form."""
    if sig == "a{sv}":
        items = [(k, variant_for(lib, s, v, guess, mods)) for k, s, v in value]
        return items if lib == "nolka" else dict(items)
    if sig == "a{oa{sa{sv}}}":
        items = [(p, vals_for(lib, "a{sa{sv}}", ifs, guess, mods)) for p, ifs in value]
        return items if lib == "nolka" else dict(items)
    if sig == "a{sa{sv}}":
        items = [(n, vals_for(lib, "a{sv}", props, guess, mods)) for n, props in value]
        return items if lib == "nolka" else dict(items)
    if sig == "a(sa{sv})":
        # dbus-next takes a structure only as a list.
        pair = list if lib == "dbus-next" else tuple
        return [pair((n, vals_for(lib, "a{sv}", props, guess, mods))) for n, props in value]
    if sig == "ay" and lib in ("jeepney", "dbus-fast", "dbus-next", "nolka-wire"):
        return bytes(value)
    return value


def variant_for(lib, sig, value, guess, mods):
    if lib == "nolka":
        types = mods["types"]
        if guess:
            return types.ObjectPath(value.encode()) if sig == "o" else value
        return types.enforce_type(sig.encode(), value)
    if lib == "nolka-wire":
        if guess and sig != "o":
            return value
        return mods["types"].Variant(sig, value)
    if lib == "jeepney":
        return (sig, value)
    return mods["Variant"](sig, value)


GUESS_NOTE = ("guessed: nolka's module guesses every property (\"o\" from a types.ObjectPath value);\n"
              "  nolka-wire guesses all but \"o\" (its guess has no path type: Variant(\"o\", ...));\n"
              "  the peers have no guess and are given their typed variants in both rows")


# --------------------------------------------------------------------------------------------------
# Per-library message building, serializing and reading.

class Lib:
    name = "?"

    def __init__(self):
        self.mods = {}

    def build(self, desc, guess=False):
        """A function that builds and serializes the message `desc` (values converted beforehand)."""
        raise Skip("no encoder")

    def reader(self, pieces):
        """A function that reads `pieces` as a stream and returns its messages."""
        raise Skip("no stream reader")

    def plain_message(self, m):
        raise NotImplementedError

    def load(self, sig, blob):
        """A function decoding one bare value of `sig` from `blob`, or None to use a message."""
        return None

    def dump(self, sig, value):
        return None


class NolkaLib(Lib):
    name = "nolka"

    def __init__(self):
        Lib.__init__(self)
        from nolka import nolka_struct, message, types
        self.ns, self.msg, self.types = nolka_struct, message, types
        self.mods = {"types": types}

    def make(self, desc, guess=False):
        HF, Message, MT = self.msg.HeaderField, self.msg.Message, self.msg.MessageType
        ObjectPath, Signature = self.types.ObjectPath, self.types.Signature
        mtype = MT(desc["type"])
        serial = desc["serial"]
        sig = desc["signature"]
        body = [vals_for("nolka", t, v, guess, self.mods)
                for t, v in zip(canon.split_types(sig), desc["body"])]
        fixed = []
        for key, field in (("path", HF.PATH), ("interface", HF.INTERFACE), ("member", HF.MEMBER),
                           ("reply_serial", HF.REPLY_SERIAL), ("destination", HF.DESTINATION),
                           ("sender", HF.SENDER)):
            if desc.get(key) is not None:
                value = desc[key]
                if key == "reply_serial":  # a guess would write it as "i"; the field is a "u"
                    value = self.types.enforce_type(b"u", value)
                fixed.append((field, value))
        path = desc.get("path")
        sigb = sig.encode()
        serialize = self.ns.serialize_message

        def build():
            m = Message()
            m.message_type = mtype
            m.serial = serial
            headers = dict(fixed)
            if path is not None:
                headers[HF.PATH] = ObjectPath(path.encode())
            headers[HF.SIGNATURE] = Signature(sigb)
            m.headers = headers
            m.payload = body
            return serialize(m)
        return build

    def build(self, desc, guess=False):
        return self.make(desc, guess)

    def reader(self, pieces):
        InputBuffer = self.ns.InputBuffer

        def read():
            buf = InputBuffer()
            out = []
            for p in pieces:
                out.extend(buf.feed_data(p))
            return out
        return read

    def plain_message(self, m):
        HF = self.msg.HeaderField
        h = m.headers
        return canon.message(m.message_type, m.serial, h.get(HF.PATH), h.get(HF.INTERFACE),
                             h.get(HF.MEMBER), h.get(HF.ERROR_NAME), h.get(HF.REPLY_SERIAL),
                             h.get(HF.DESTINATION), h.get(HF.SENDER), h.get(HF.SIGNATURE, b""), m.payload,
                             lambda v: (None, v))

    def load(self, sig, blob):
        load_struct, sigb = self.ns.load_struct, sig.encode()
        return lambda: load_struct(sigb, blob)

    def dump(self, sig, value):
        dump_struct, sigb = self.ns.dump_struct, sig.encode()
        return lambda: dump_struct(sigb, value)


class WireLib(Lib):
    name = "nolka-wire"

    def __init__(self):
        Lib.__init__(self)
        try:
            from nolka import _wire
        except ImportError:
            raise Skip("nolka._wire is not in this tree yet")
        from nolka import types
        self.w = _wire
        self.mods = {"types": types}

    def build(self, desc, guess=False):
        if not hasattr(self.w, "serialize"):
            raise Skip("nolka._wire has no serialize yet")
        sig = desc["signature"]
        body = [vals_for(self.name, t, v, guess, self.mods)
                for t, v in zip(canon.split_types(sig), desc["body"])]
        Message, serialize = self.w.Message, self.w.serialize
        kw = {k: desc[k] for k in ("path", "interface", "member", "reply_serial", "destination", "sender")
              if desc.get(k) is not None}
        mtype, serial = desc["type"], desc["serial"]

        def build():
            return serialize(Message(message_type=mtype, serial=serial, signature=sig, body=body, **kw))
        return build

    def reader(self, pieces):
        Reader = self.w.Reader

        def read():
            r = Reader()
            out = []
            for p in pieces:
                out.extend(r.feed(p))
            return out
        return read

    def plain_message(self, m):
        return canon.message(m.message_type, m.serial, m.path, m.interface, m.member, m.error_name,
                             m.reply_serial, m.destination, m.sender, m.signature, m.body,
                             lambda v: (v.signature, v.value))

    def load(self, sig, blob):
        decode = self.w.decode
        return lambda: decode(sig, blob)[0]

    def dump(self, sig, value):
        if not hasattr(self.w, "encode"):
            raise Skip("nolka._wire has no encode yet")
        encode = self.w.encode
        if sig == "ay":
            return lambda: encode(sig, [value])  # a sequence of ints is taken for "ay"
        return lambda: encode(sig, [value])


class DbusFastLib(Lib):
    name = "dbus-fast"

    def __init__(self):
        Lib.__init__(self)
        try:
            import dbus_fast
            from dbus_fast import Message, MessageType, Variant
            from dbus_fast._private.unmarshaller import Unmarshaller
        except ImportError:
            raise Skip("dbus-fast is not installed")
        self.version = _dist_version("dbus-fast")
        self.Message, self.MT, self.Unmarshaller = Message, MessageType, Unmarshaller
        self.mods = {"Variant": Variant}

    def build(self, desc, guess=False):
        sig = desc["signature"]
        values = [(t, v) for t, v in zip(canon.split_types(sig), desc["body"])]
        Message, mtype, serial = self.Message, self.MT(desc["type"]), desc["serial"]
        kw = {k: desc[k] for k in ("path", "interface", "member", "reply_serial", "destination", "sender")
              if desc.get(k) is not None}
        body = [vals_for(self.name, t, v, guess, self.mods) for t, v in values]

        def build():
            return Message(message_type=mtype, serial=serial, signature=sig, body=body,
                           **kw)._marshall(False)
        return build

    def reader(self, pieces):
        Unmarshaller = self.Unmarshaller

        class Sock:
            """A non-blocking socket whose reads return the pieces in turn."""
            def __init__(self):
                self.it = iter(pieces)

            def recv(self, n):
                for p in self.it:
                    return p
                raise BlockingIOError(errno.EAGAIN, "no data")

        def read():
            u = Unmarshaller(None, Sock(), False)
            out = []
            while True:
                m = u.unmarshall()
                if m is None:
                    return out
                out.append(m)
        return read

    def plain_message(self, m):
        return canon.message(m.message_type.value, m.serial, m.path, m.interface, m.member,
                             m.error_name, m.reply_serial, m.destination, m.sender, m.signature, m.body,
                             lambda v: (v.signature, v.value))


class DbusNextLib(DbusFastLib):
    name = "dbus-next"

    def __init__(self):
        Lib.__init__(self)
        try:
            from dbus_next import Message, MessageType, Variant
            from dbus_next._private.unmarshaller import Unmarshaller
        except ImportError:
            raise Skip("dbus-next is not installed")
        self.version = _dist_version("dbus-next")
        self.Message, self.MT, self.Unmarshaller = Message, MessageType, Unmarshaller
        self.mods = {"Variant": Variant}

    def reader(self, pieces):
        Unmarshaller = self.Unmarshaller

        class Stream:
            """The read side of a socket: up to n buffered bytes, None when none are waiting."""
            def __init__(self):
                self.buf = b""
                self.pos = 0

            def read(self, n):
                if self.pos >= len(self.buf):
                    return None
                out = self.buf[self.pos:self.pos + n]
                self.pos += len(out)
                return out

        def read():
            stream = Stream()
            u = Unmarshaller(stream)
            out = []
            for p in pieces:
                stream.buf = stream.buf[stream.pos:] + p
                stream.pos = 0
                while u.unmarshall():
                    out.append(u.message)
                    u = Unmarshaller(stream)
            return out
        return read


def _dist_version(name):
    try:
        from importlib import metadata
        return metadata.version(name)
    except Exception:
        return "?"


class JeepneyLib(Lib):
    name = "jeepney"

    def __init__(self):
        Lib.__init__(self)
        try:
            import jeepney
            from jeepney import DBusAddress, new_method_call, new_method_return, new_signal
            from jeepney.low_level import HeaderFields, Parser, Message, Header, Endianness, MessageType
        except ImportError:
            raise Skip("jeepney is not installed")
        self.version = _dist_version("jeepney")
        self.j = jeepney
        self.HF, self.Parser = HeaderFields, Parser
        self.DBusAddress, self.new_method_call = DBusAddress, new_method_call
        self.new_method_return, self.new_signal = new_method_return, new_signal
        self.JMessage, self.Header, self.Endianness, self.JMT = Message, Header, Endianness, MessageType

    def build(self, desc, guess=False):
        sig = desc["signature"]
        HF = self.HF
        serial = desc["serial"]
        body = tuple(vals_for(self.name, t, v, guess, self.mods)
                     for t, v in zip(canon.split_types(sig), desc["body"]))
        if desc["type"] == 4:
            emitter = self.DBusAddress(desc["path"], interface=desc["interface"])
            new_signal, member = self.new_signal, desc["member"]

            def build():
                return new_signal(emitter, member, sig, body).serialise(serial=serial)
            return build
        if desc["type"] == 2:
            # A service answers the call it received.
            call = self.new_method_call(self.DBusAddress("/", bus_name="org.bluez"), "GetManagedObjects")
            call.header.serial = desc["reply_serial"]
            call.header.fields[HF.sender] = desc["destination"]
            new_method_return = self.new_method_return

            def build():
                return new_method_return(call, sig, body).serialise(serial=serial)
            return build
        addr = self.DBusAddress(desc["path"], bus_name=desc["destination"], interface=desc["interface"])
        new_method_call, member = self.new_method_call, desc["member"]

        def build():
            return new_method_call(addr, member, sig, body).serialise(serial=serial)
        return build

    def reader(self, pieces):
        Parser = self.Parser

        def read():
            p = Parser()
            out = []
            for piece in pieces:
                out.extend(p.feed(piece))
            return out
        return read

    def plain_message(self, m):
        HF = self.HF
        f = m.header.fields
        return canon.message(m.header.message_type.value, m.header.serial, f.get(HF.path),
                             f.get(HF.interface), f.get(HF.member), f.get(HF.error_name),
                             f.get(HF.reply_serial), f.get(HF.destination), f.get(HF.sender),
                             f.get(HF.signature, ""), m.body, lambda v: (v[0], v[1]))

    def parse_one(self, blob):
        return self.JMessage.from_buffer(bytes(blob))


LIBS = [NolkaLib, WireLib, DbusFastLib, JeepneyLib, DbusNextLib]


def load_libs(names=None):
    """{name: Lib or Skip}: the libraries that import here, and the reasons of those that do not."""
    out = {}
    for cls in LIBS:
        if names is not None and cls.name not in names:
            continue
        try:
            out[cls.name] = cls()
        except Skip as e:
            out[cls.name] = e
    return out
