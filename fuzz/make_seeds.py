"""Writes the seed corpus (fuzz/corpus/TARGET/) from real messages.

    /usr/bin/python3 fuzz/make_seeds.py

Messages come from GLib's GDBus (through gi), from libdbus (through ctypes) and
from nolka's own writer; each peer is skipped when it is not installed. The
inputs for targets that take more than a message start with the choices the
target draws first (see targets.py).
"""
import ctypes
import ctypes.util
import hashlib
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))


def gdbus_messages():
    try:
        import gi
        gi.require_version("Gio", "2.0")
        from gi.repository import Gio, GLib
    except (ImportError, ValueError):
        return []
    V = GLib.Variant
    out = []
    m = Gio.DBusMessage.new_method_call("org.example.Peer", "/org/example/Object",
                                        "org.example.Iface", "Call")
    m.set_body(V("(sa{sv}i)", ("hello", {"k": V("i", 1), "n": V("as", ["a", "b"])}, -5)))
    out.append(m)
    s = Gio.DBusMessage.new_signal("/org/example", "org.example.Iface", "Changed")
    s.set_body(V("(a{sa{sv}}as)", ({"x": {"y": V("(yv)", (1, V("d", 2.5)))}}, ["z"])))
    out.append(s)
    r = Gio.DBusMessage.new_method_call("org.example.Peer", "/", "org.example.Iface", "Get")
    r.set_serial(9)
    reply = Gio.DBusMessage.new_method_reply(r)
    reply.set_body(V("(ayaxv)", (b"\x00\x01\xff", [1, -2 ** 63], V("g", "a{sv}"))))
    out.append(reply)
    e = Gio.DBusMessage.new_method_error_literal(r, "org.example.Error.Failed", "it failed")
    out.append(e)
    n = Gio.DBusMessage.new_method_call(None, "/a", None, "Ping")
    out.append(n)
    blobs = []
    for serial, msg in enumerate(out, 1):
        if msg.get_serial() == 0:
            msg.set_serial(serial)
        blobs.append(bytes(msg.to_blob(Gio.DBusCapabilityFlags.NONE)))
    return blobs


def libdbus_messages():
    name = ctypes.util.find_library("dbus-1")
    if not name:
        return []
    lib = ctypes.CDLL(name)
    lib.dbus_message_new_method_call.restype = ctypes.c_void_p
    lib.dbus_message_new_method_call.argtypes = [ctypes.c_char_p] * 4
    lib.dbus_message_new_signal.restype = ctypes.c_void_p
    lib.dbus_message_new_signal.argtypes = [ctypes.c_char_p] * 3
    lib.dbus_message_iter_init_append.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    lib.dbus_message_iter_append_basic.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
    lib.dbus_message_iter_open_container.argtypes = [ctypes.c_void_p, ctypes.c_int,
                                                     ctypes.c_char_p, ctypes.c_void_p]
    lib.dbus_message_iter_close_container.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    lib.dbus_message_set_serial.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
    lib.dbus_message_marshal.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p),
                                         ctypes.POINTER(ctypes.c_int)]
    lib.dbus_message_unref.argtypes = [ctypes.c_void_p]
    lib.dbus_free.argtypes = [ctypes.c_void_p]

    def basic(it, code, ctype, value):
        v = ctype(value)
        lib.dbus_message_iter_append_basic(it, ord(code), ctypes.byref(v))

    def text(it, code, value):
        v = ctypes.c_char_p(value)
        lib.dbus_message_iter_append_basic(it, ord(code), ctypes.byref(v))

    def marshal(msg, serial):
        lib.dbus_message_set_serial(msg, serial)
        p, n = ctypes.c_void_p(), ctypes.c_int()
        lib.dbus_message_marshal(msg, ctypes.byref(p), ctypes.byref(n))
        data = ctypes.string_at(p, n.value)
        lib.dbus_free(p)
        lib.dbus_message_unref(msg)
        return data

    blobs = []
    msg = lib.dbus_message_new_method_call(b"org.example.Peer", b"/org/example/Object",
                                           b"org.example.Iface", b"Set")
    it = ctypes.create_string_buffer(256)
    lib.dbus_message_iter_init_append(msg, it)
    text(it, "s", b"name")
    basic(it, "u", ctypes.c_uint32, 0xFFFFFFFF)
    basic(it, "x", ctypes.c_int64, -2 ** 63)
    basic(it, "d", ctypes.c_double, 1.5)
    basic(it, "b", ctypes.c_uint32, 1)
    text(it, "o", b"/org/example/Object")
    text(it, "g", b"a{sv}")
    sub = ctypes.create_string_buffer(256)
    lib.dbus_message_iter_open_container(it, ord("a"), b"i", sub)
    for v in (1, 2, 3):
        basic(sub, "i", ctypes.c_int32, v)
    lib.dbus_message_iter_close_container(it, sub)
    var = ctypes.create_string_buffer(256)
    lib.dbus_message_iter_open_container(it, ord("v"), b"y", var)
    basic(var, "y", ctypes.c_uint8, 7)
    lib.dbus_message_iter_close_container(it, var)
    blobs.append(marshal(msg, 5))
    sig = lib.dbus_message_new_signal(b"/a/b", b"org.example.Iface", b"Tick")
    it = ctypes.create_string_buffer(256)
    lib.dbus_message_iter_init_append(sig, it)
    basic(it, "q", ctypes.c_uint16, 65535)
    basic(it, "n", ctypes.c_int16, -1)
    basic(it, "t", ctypes.c_uint64, 2 ** 64 - 1)
    blobs.append(marshal(sig, 6))
    return blobs


def own_messages():
    from nolka.message import HeaderField, Message, MessageType
    from nolka.nolka_struct import serialize_message
    from nolka.types import ObjectPath, Signature, enforce_type
    m = Message()
    m.message_type = MessageType.METHOD_CALL
    m.serial = 11
    m.headers = {HeaderField.PATH: ObjectPath(b"/p"), HeaderField.MEMBER: "M",
                 HeaderField.SIGNATURE: Signature(b"a{sv}(iv)")}
    m.payload = [[("a", enforce_type(b"ai", [1]))], (2, enforce_type(b"s", "x"))]
    return [bytes(serialize_message(m))]


def save(target, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, hashlib.sha1(data).hexdigest()[:16]), "wb") as f:
        f.write(data)


def main():
    messages = gdbus_messages() + libdbus_messages() + own_messages()
    print("%d messages" % len(messages))
    for msg in messages:
        save("read", msg)
        # feed: default log, one piece size (7), then the stream (two messages).
        save("feed", bytes([0, 0, 6]) + msg + msg)
        # feed: subclassed log, pieces of 1, 3 and 64 bytes.
        save("feed", bytes([1, 2, 0, 2, 63]) + msg)
        # load: the header signature over the message itself.
        sig = b"(yyyyuua(yv))"
        save("load", bytes([len(sig)]) + sig + b"\x01" + msg)
        # load: the body under its own signature (read from the header).
        body_len = struct.unpack("<I", msg[4:8])[0]
        if body_len:
            from nolka.nolka_struct import read_message
            body_sig = bytes(read_message(msg)[0].headers.get(8, b""))
            if body_sig:
                save("load", bytes([len(body_sig) + 2]) + b"(" + body_sig + b")" + b"\x01"
                     + msg[len(msg) - body_len:])
        # wire: the reader with dicts and variants, pieces of 1, 7 and 64 bytes.
        save("wire", bytes([1, 1, 0, 2, 0, 6, 63]) + msg + msg)
        if body_len and body_sig:
            # wire: the body decoded under its signature.
            save("wire", bytes([1, 1, 1, len(body_sig)]) + body_sig + b"\x01\x00"
                 + msg[len(msg) - body_len:])
    for k in range(8):
        save("dump", hashlib.sha256(b"dump%d" % k).digest() * 4)
        save("state", hashlib.sha256(b"state%d" % k).digest() * 4)


if __name__ == "__main__":
    main()
