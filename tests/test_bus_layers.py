"""The bus layer below the sockets: addresses, authentication, match rules, routing."""

import binascii
import hashlib
import os
import re
import socket

import pytest

from nolka.bus import address, auth
from nolka.bus import _codec
from nolka.bus.match import MatchRule, MatchRuleError
from nolka.bus.messages import (DBusError, MessageType, error, method_call, method_return,
                                signal)
from nolka.bus.protocol import (AWAIT, REPLY, SEND, WAIT, WAKE, ConnectionLost, Protocol,
                                SubscriptionBase, chunks)


# ---------------------------------------------------------------------------
# Addresses

@pytest.mark.parametrize("text, expected", [
    ("unix:path=/tmp/bus", [("unix", {"path": "/tmp/bus"})]),
    ("unix:abstract=/tmp/dbus-x,guid=0123456789abcdefABCDEF0123456789",
     [("unix", {"abstract": "/tmp/dbus-x", "guid": "0123456789abcdefABCDEF0123456789"})]),
    ("unix:path=/tmp/a%20b%2c%3b%3d", [("unix", {"path": "/tmp/a b,;="})]),
    ("unix:path=/r%C3%A4ty", [("unix", {"path": "/r\u00e4ty"})]),
    ("tcp:host=localhost,port=1234,family=ipv4;unix:path=/x;",
     [("tcp", {"host": "localhost", "port": "1234", "family": "ipv4"}),
      ("unix", {"path": "/x"})]),
    ("autolaunch:", [("autolaunch", {})]),
])
def test_address_parsing(text, expected):
    assert [(a.transport, a.options) for a in address.parse_address(text)] == expected


@pytest.mark.parametrize("text, message", [
    ("", "empty address"),
    ("/tmp/bus", "no transport"),
    (":path=/x", "no transport"),
    ("unix:path", "is not key=value"),
    ("unix:path=/a,path=/b", "given twice"),
    ("unix:path=/a%2", "bad %-escape"),
    ("unix:path=/a%zz", "bad %-escape"),
    ("unix:path=%ff", "not UTF-8"),
    ("unix:path=/a b", "holds ' ' unescaped"),
    ("unix:path=/r\u00e4ty", "holds '\u00e4' unescaped"),
    ("unix:path=/a:b", "holds ':' unescaped"),
    ("unix:path=/a%+1", "bad %-escape"),
    ("unix:path=/a%1\u0661", "bad %-escape"),
    ("un ix:path=/a", "bad transport name 'un ix'"),
    ("unix:pa%74h=/a", "bad key 'pa%74h'"),
    ("unix:path=/a, guid=" + "0" * 32, "bad key ' guid'"),
    ("unix:path=/a,guid=0123", "guid '0123' is not 32 hex digits"),
    ("unix:path=/a,guid=" + "0" * 31 + "g", "is not 32 hex digits"),
    ("unix:path=/a,guid=" + "0" * 33, "is not 32 hex digits"),
])
def test_address_errors(text, message):
    with pytest.raises(address.AddressError, match=re.escape(message)):
        address.parse_address(text)


def test_escape_round_trips_every_character():
    value = "/a b,c;d=e%f\u00e4\U0001f600-_/.*"
    escaped = address.escape(value)
    assert all(c in address._OPTIONALLY_ESCAPED or c == "%" or c in "0123456789abcdef"
               for c in escaped)
    assert address.parse_address("unix:path=" + escaped)[0].options["path"] == value


@pytest.mark.parametrize("text, message", [
    ("unix:", "exactly one of path= or abstract="),
    ("unix:path=/a,abstract=b", "exactly one of"),
    ("unix:tmpdir=/tmp", "only be listened on"),
    ("tcp:host=localhost", "no port"),
    ("tcp:host=localhost,port=99999", "bad port"),
    ("tcp:host=localhost,port=65536", "bad port '65536'"),
    ("tcp:host=localhost,port=0", "bad port '0'"),
    ("tcp:host=localhost,port=3_3_9_6_9", "bad port '3_3_9_6_9'"),
    ("tcp:host=localhost,port=-1", "bad port '-1'"),
    ("tcp:host=localhost,port=%201", "bad port ' 1'"),
    ("tcp:host=localhost,port=1%20", "bad port '1 '"),
    ("tcp:host=localhost,port=%d9%a3%d9%a3", "bad port '\u0663\u0663'"),
    ("tcp:host=localhost,port=", "bad port ''"),
    ("tcp:host=,port=1", "bad host ''"),
    ("tcp:host=local%00host,port=1", "bad host"),
    ("tcp:host=localhost,port=1,nonce=x", "unknown key 'nonce'"),
    ("unix:path=%00NAME", "the path holds a NUL byte"),
    ("unix:path=/tmp/a%00b", "the path holds a NUL byte"),
    ("unix:path=", "empty path="),
    ("unix:abstract=", "empty abstract="),
    ("unix:path=/a,mode=1", "unknown key 'mode'"),
    ("tcp:host=localhost,port=1,family=ipx", "family must be ipv4 or ipv6"),
    ("launchd:env=X", "unsupported transport 'launchd'"),
])
def test_unusable_addresses(text, message):
    with pytest.raises(address.AddressError, match=re.escape(message)):
        address.connect_socket(text)


@pytest.mark.parametrize("text, message", [
    ("unix:path=%00NAME", "the path holds a NUL byte"),
    ("unix:tmpdir=/tmp%00x", "the tmpdir holds a NUL byte"),
    ("unix:path=", "empty path="),
    ("tcp:host=127.0.0.1,port=3_3", "bad port '3_3' (0 to 65535"),
    ("tcp:host=127.0.0.1,port=65536", "bad port '65536'"),
])
def test_listening_addresses_follow_the_same_rules(text, message):
    from nolka.bus.server import listen_socket
    with pytest.raises(address.AddressError, match=re.escape(message)):
        listen_socket(text)
    sock, told, _ = listen_socket("tcp:host=127.0.0.1,port=0")     # 0: any free port
    try:
        assert address.port_of(told) == sock.getsockname()[1] > 0
    finally:
        sock.close()


def test_address_list_is_tried_in_order(tmp_path):
    path = str(tmp_path / "sock")
    server = socket.socket(socket.AF_UNIX)
    server.bind(path)
    server.listen(1)
    try:
        missing = "unix:path=" + address.escape(str(tmp_path / "missing"))
        sock, used = address.connect_socket("%s;unix:path=%s" % (missing, address.escape(path)))
        sock.close()
        assert used.options["path"] == path
        with pytest.raises(ConnectionError) as info:
            address.connect_socket(missing + ";tcp:host=127.0.0.1,port=1")
        text = str(info.value)
        assert "missing" in text and "port=1" in text
    finally:
        server.close()


def test_standard_bus_addresses(monkeypatch, tmp_path):
    monkeypatch.setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/s")
    monkeypatch.setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/y")
    assert address.session_bus_address() == "unix:path=/s"
    assert address.system_bus_address() == "unix:path=/y"
    monkeypatch.delenv("DBUS_SYSTEM_BUS_ADDRESS")
    assert address.system_bus_address() == "unix:path=/var/run/dbus/system_bus_socket"
    monkeypatch.delenv("DBUS_SESSION_BUS_ADDRESS")
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(tmp_path))
    with pytest.raises(address.AddressError, match=r"^no session bus: DBUS_SESSION_BUS_ADDRESS "
                       r"is not set, and \$XDG_RUNTIME_DIR/bus does not exist$"):
        address.session_bus_address()
    monkeypatch.setenv("DBUS_SESSION_BUS_ADDRESS", "")
    with pytest.raises(address.AddressError, match=r"^no session bus: DBUS_SESSION_BUS_ADDRESS "
                       r"is empty, and \$XDG_RUNTIME_DIR/bus does not exist$"):
        address.session_bus_address()
    monkeypatch.delenv("XDG_RUNTIME_DIR")
    with pytest.raises(address.AddressError, match=r"is empty, and XDG_RUNTIME_DIR is not set$"):
        address.session_bus_address()
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(tmp_path))
    (tmp_path / "bus").write_text("")
    assert address.parse_address(address.session_bus_address())[0].options["path"] == \
        str(tmp_path / "bus")


# ---------------------------------------------------------------------------
# Authentication

GUID = "0123456789abcdef0123456789abcdef"


def _hex(text):
    return binascii.hexlify(text.encode()).decode()


def converse(client, script):
    """Feeds each server line of `script`; returns the client's lines (first included)."""
    sent = [client.start()]
    for line in script:
        sent.append(client.feed(line.encode() + b"\r\n"))
    return sent


def test_external_with_fd_negotiation():
    client = auth.ClientAuth(["EXTERNAL"], negotiate_unix_fd=True, uid=1000)
    sent = converse(client, ["OK " + GUID, "AGREE_UNIX_FD"])
    assert sent == [b"\0AUTH EXTERNAL %s\r\n" % _hex("1000").encode(),
                    b"NEGOTIATE_UNIX_FD\r\n", b"BEGIN\r\n"]
    assert client.done and client.unix_fd and client.guid == GUID


def test_fd_negotiation_refused_and_leftover_kept():
    client = auth.ClientAuth(["EXTERNAL"], negotiate_unix_fd=True, uid=0)
    client.start()
    assert client.feed(b"OK " + GUID.encode() + b"\r\nERR") == b"NEGOTIATE_UNIX_FD\r\n"
    assert client.feed(b"OR\r\nl\x01") == b"BEGIN\r\n"
    assert client.done and not client.unix_fd and client.leftover == b"l\x01"


def test_rejection_moves_to_offered_mechanisms_only():
    client = auth.ClientAuth(["EXTERNAL", "DBUS_COOKIE_SHA1", "ANONYMOUS"], uid=5)
    sent = converse(client, ["REJECTED ANONYMOUS", "OK " + GUID])
    assert sent[1].startswith(b"AUTH ANONYMOUS ")
    assert sent[2] == b"BEGIN\r\n" and client.done


def test_anonymous_alone_asks_for_the_list_first():
    client = auth.ClientAuth(["ANONYMOUS"])
    assert client.start() == b"\0AUTH\r\n"
    assert client.feed(b"REJECTED EXTERNAL ANONYMOUS\r\n").startswith(b"AUTH ANONYMOUS ")


def test_rejected_authentication_names_what_was_tried():
    client = auth.ClientAuth(["EXTERNAL", "ANONYMOUS"])
    client.start()
    with pytest.raises(auth.AuthenticationError) as info:
        client.feed(b"REJECTED EXTERNAL DBUS_COOKIE_SHA1\r\n")
    client2 = auth.ClientAuth(["EXTERNAL"])
    client2.start()
    with pytest.raises(auth.AuthenticationError) as info2:
        client2.feed(b"REJECTED DBUS_COOKIE_SHA1\r\n")
    assert "tried EXTERNAL (rejected)" in str(info.value)
    assert "offers EXTERNAL DBUS_COOKIE_SHA1" in str(info.value)
    assert "server offers DBUS_COOKIE_SHA1" in str(info2.value)


@pytest.mark.parametrize("data, message", [
    (b"x" * 20000, "too long"),
    (b"WHAT\r\n", "unexpected line"),
])
def test_bad_server_lines(data, message):
    client = auth.ClientAuth(["EXTERNAL"])
    client.start()
    with pytest.raises(auth.AuthenticationError, match=message):
        client.feed(data)


@pytest.fixture
def keyring(tmp_path):
    directory = tmp_path / "keyrings"
    directory.mkdir(mode=0o700)
    os.chmod(str(directory), 0o700)
    (directory / "org_test").write_text("1 1700000000 aaaa\n7 1700000001 c00c1e\n")
    os.chmod(str(directory / "org_test"), 0o600)
    return str(directory)


def _cookie_challenge(context="org_test", cookie_id="7"):
    return "DATA %s" % _hex("%s %s srvchal" % (context, cookie_id))


def test_cookie_sha1_answers_the_challenge(keyring):
    client = auth.ClientAuth(["DBUS_COOKIE_SHA1"], uid=1000, keyring_dir=keyring)
    assert client.start() == b"\0AUTH DBUS_COOKIE_SHA1 %s\r\n" % _hex("1000").encode()
    reply = client.feed(_cookie_challenge().encode() + b"\r\n")
    assert reply.startswith(b"DATA ") and reply.endswith(b"\r\n")
    client_challenge, digest = binascii.unhexlify(reply[5:-2]).decode().split()
    expected = hashlib.sha1(("srvchal:%s:c00c1e" % client_challenge).encode()).hexdigest()
    assert digest == expected
    assert client.feed(b"OK " + GUID.encode() + b"\r\n") == b"BEGIN\r\n"


@pytest.mark.parametrize("make, message", [
    (lambda path: os.chmod(path, 0o644), "keyring .*org_test is accessible by group or others "
                                         "\\(mode 0644\\); it must be 0600"),
    (lambda path: os.chmod(path, 0o620), "mode 0620"),
    (lambda path: (os.rename(path, path + ".real"), os.symlink(path + ".real", path)),
     "org_test: Too many levels of symbolic links"),
    (lambda path: (os.remove(path), os.mkfifo(path, 0o600)), "not a regular file"),
])
def test_cookie_refused_for_an_unsafe_keyring_file(keyring, make, message):
    make(os.path.join(keyring, "org_test"))
    with pytest.raises(auth.AuthenticationError, match=message):
        auth.read_cookie(keyring, "org_test", "7")


@pytest.mark.parametrize("mode, context, cookie_id, message", [
    (0o750, "org_test", "7", "accessible by group or others \\(mode 0750\\)"),
    (0o702, "org_test", "7", "accessible by group or others"),
    (0o700, "../org_test", "7", "unsafe keyring context"),
    (0o700, "org_test", "8", "cookie 8 not found"),
    (0o700, "absent", "7", "No such file"),
])
def test_cookie_refused_and_reported(keyring, mode, context, cookie_id, message):
    os.chmod(keyring, mode)
    client = auth.ClientAuth(["DBUS_COOKIE_SHA1"], keyring_dir=keyring)
    client.start()
    assert client.feed(_cookie_challenge(context, cookie_id).encode() + b"\r\n") == b"CANCEL\r\n"
    with pytest.raises(auth.AuthenticationError, match=message):
        client.feed(b"REJECTED DBUS_COOKIE_SHA1\r\n")


def test_keyring_lines_that_are_not_cookies_are_skipped(keyring):
    # A secret that is not hex (here not even ASCII) cannot be answered with: the cookie is missing.
    with open(os.path.join(keyring, "org_test"), "wb") as f:
        f.write(b"7 1700000001 \xff\xfe\n7 x c00c1e\n")
    client = auth.ClientAuth(["DBUS_COOKIE_SHA1"], keyring_dir=keyring)
    client.start()
    assert client.feed(_cookie_challenge().encode() + b"\r\n") == b"CANCEL\r\n"
    with pytest.raises(auth.AuthenticationError, match="cookie 7 not found"):
        client.feed(b"REJECTED DBUS_COOKIE_SHA1\r\n")


@pytest.mark.parametrize("digits", ["6", "zz", "61 62 63", "ff", "c3a4"])
def test_cookie_challenge_that_is_not_hex_of_ascii(digits):
    client = auth.ClientAuth(["DBUS_COOKIE_SHA1"])
    client.start()
    assert client.feed(b"DATA " + digits.encode() + b"\r\n") == b"CANCEL\r\n"
    assert client.tried == [("DBUS_COOKIE_SHA1", "malformed DBUS_COOKIE_SHA1 challenge")]


# ---------------------------------------------------------------------------
# Match rules

def test_match_rule_text_round_trips_with_quotes():
    rule = MatchRule(type="signal", sender="org.example.S", interface="org.example.I",
                     member="Changed", path_namespace="/org/example",
                     args={0: "it's", 3: "a,b"}, arg_paths={1: "/x/"}, arg0namespace="org.a",
                     eavesdrop=True)
    text = str(rule)
    assert "arg0='it'\\''s'" in text and "arg3='a,b'" in text
    back = MatchRule.parse(text)
    assert back == rule and back.args == {0: "it's", 3: "a,b"} and back.eavesdrop is True


@pytest.mark.parametrize("kwargs_or_text, message", [
    ({"type": "signals"}, "type must be one of"),
    ({"interface": "noDots"}, "interface"),
    ({"path": "/a/"}, "path"),
    ({"path": "/a", "path_namespace": "/a"}, "both path and path_namespace"),
    ({"args": {64: "x"}}, "not in 0..63"),
    ("type='signal", "unclosed quote"),
    ("type='signal',colour='red'", "unknown key 'colour'"),
    ("member", "not key=value"),
])
def test_match_rule_errors(kwargs_or_text, message):
    with pytest.raises(MatchRuleError, match=message):
        if isinstance(kwargs_or_text, dict):
            MatchRule(**kwargs_or_text)
        else:
            MatchRule.parse(kwargs_or_text)


def _sig(path="/org/example/Obj", interface="org.example.I", member="Changed", sender=":1.5",
         signature="", body=()):
    msg = signal(path, interface, member, signature, body)
    msg.sender = sender
    return msg


@pytest.mark.parametrize("rule, msg, matched", [
    ("type='signal'", _sig(), True),
    ("type='method_call'", _sig(), False),
    ("sender=':1.5',member='Changed'", _sig(), True),
    ("sender=':1.6'", _sig(), False),
    ("path_namespace='/org/example'", _sig(), True),
    ("path_namespace='/org/exam'", _sig(), False),
    ("path_namespace='/'", _sig(), True),
    ("path='/org/example'", _sig(), False),
    ("arg0='x'", _sig(signature="si", body=["x", 1]), True),
    ("arg1='1'", _sig(signature="si", body=["x", 1]), False),
    ("arg0='x'", _sig(signature="o", body=["/x"]), False),
    ("arg2='z'", _sig(signature="a{ss}ss", body=[{}, "y", "z"]), True),
    ("arg0path='/a/'", _sig(signature="o", body=["/a/b"]), True),
    ("arg0path='/a/b/c'", _sig(signature="s", body=["/a/"]), True),
    ("arg0path='/a/b'", _sig(signature="s", body=["/a/bc"]), False),
    ("arg0namespace='org.a'", _sig(signature="s", body=["org.a.b"]), True),
    ("arg0namespace='org.a'", _sig(signature="s", body=["org.ab"]), False),
])
def test_match_rule_matching(rule, msg, matched):
    assert MatchRule.parse(rule).matches(msg) is matched


def test_match_by_well_known_sender_follows_its_owner():
    rule = MatchRule(sender="org.example.Name")
    assert not rule.matches(_sig(sender=":1.5"))
    assert rule.matches(_sig(sender=":1.5"), {"org.example.Name": ":1.5"})
    assert not rule.matches(_sig(sender=":1.6"), {"org.example.Name": ":1.5"})


# ---------------------------------------------------------------------------
# Builders and the protocol core

def test_builders_validate_and_fill_headers():
    call = method_call("org.example.S", "/o", "org.example.I", "Do", "s", ["x"], flags=5)
    call.serial, call.sender = 9, ":1.2"
    ret = method_return(call, "i", [1])
    err = error(call, "org.example.Error.Bad", "went wrong")
    assert (ret.message_type, ret.reply_serial, ret.destination) == (2, 9, ":1.2")
    assert (err.error_name, err.body, err.signature) == ("org.example.Error.Bad",
                                                         ["went wrong"], "s")
    exc = DBusError.from_message(err)
    assert (exc.name, exc.text, exc.message) == ("org.example.Error.Bad", "went wrong", err)
    class Posing(str):            # equal to, and hashed as, the name validated above
        __eq__ = lambda self, other: True  # noqa: E731
        __hash__ = lambda self: hash("org.example.S")  # noqa: E731

    for bad in (lambda: method_call("org..x", "/o", None, "Do"),
                lambda: method_call("org.example.S", "/o", "org.example.I", "Do", "(s"),
                lambda: method_call(Posing("org..x"), "/o", "org.example.I", "Do", "s"),
                lambda: method_call(None, "o", None, "Do"),
                lambda: method_call(None, "/o", "nodots", "Do"),
                lambda: method_call(None, "/o", None, "Do.It"),
                lambda: signal("/o", "org.x.Y", "S", "a{vs}"),
                lambda: error(call, "NoDots")):
        with pytest.raises(ValueError):
            bad()


def _wire(msg, serial=1, sender=None):
    msg.sender = sender
    return _codec.serialize(msg, serial)


class Sub(SubscriptionBase):
    def __init__(self, rule, maxsize=4096):
        SubscriptionBase.__init__(self, None, MatchRule.parse(rule), None, maxsize)


def test_serials_increase_wrap_and_skip_waiting_calls():
    proto = Protocol()
    proto._serial = 0xFFFFFFFE
    first = method_call("org.x.Y", "/", None, "A")
    proto.prepare(first)
    proto.expect_reply(first)
    assert first.serial == 0xFFFFFFFF
    proto._serial = 0xFFFFFFFE
    second = method_call("org.x.Y", "/", None, "B")
    proto.prepare(second)
    assert second.serial == 1


@pytest.mark.parametrize("destination, sender, taken", [
    (":1.7", ":1.7", True),
    (":1.7", ":1.8", False),
    ("org.freedesktop.DBus", "org.freedesktop.DBus", True),
    ("org.freedesktop.DBus", ":1.8", False),
    ("org.example.Name", ":1.8", False),     # owner not known: nobody may answer
    ("org.example.Name", None, False),
    (None, None, True),
])
def test_reply_matched_by_serial_and_sender(destination, sender, taken):
    proto = Protocol()
    proto.unique_name = ":1.1"
    call = method_call(destination, "/o", None, "Do")
    proto.prepare(call)
    pending = proto.expect_reply(call)
    reply = method_return(call, "s", ["r"])
    other = method_return(call)
    other.reply_serial = call.serial + 1
    proto.receive(_wire(other, 5, sender) + _wire(reply, 6, sender))
    routed = [proto.route(proto.inbox.popleft()) for _ in range(2)]
    assert routed[0] == (None, [])
    assert (routed[1][0] is pending) is taken
    assert pending.done is taken
    if taken:
        assert pending.result().body == ["r"]
    else:
        assert call.serial in proto.pending


@pytest.mark.parametrize("sender", [":1.1", "org.freedesktop.DBus"])
def test_error_reply_raises_dbus_error(sender):
    proto = Protocol()
    call = method_call(":1.1", "/o", None, "Do")
    proto.prepare(call)
    pending = proto.expect_reply(call)
    # Only an ERROR may come from the bus in the peer's stead.
    proto.receive(_wire(method_return(call), 2, "org.freedesktop.DBus"))
    proto.receive(_wire(error(call, "org.x.Error.No", "nope"), 3, sender))
    assert proto.route(proto.inbox.popleft()) == (None, [])
    assert proto.route(proto.inbox.popleft()) == (pending, [])
    with pytest.raises(DBusError, match="org.x.Error.No: nope"):
        pending.result()


def test_routing_to_subscriptions_and_bounded_queue():
    proto = Protocol()
    wanted, other = Sub("interface='org.x.I'", maxsize=2), Sub("member='Nope'")
    proto.add_subscription(wanted)
    proto.add_subscription(other)
    for n in range(3):
        proto.receive(_wire(signal("/o", "org.x.I", "Tick", "u", [n]), n + 1, ":1.3"))
    for _ in range(3):
        msg = proto.inbox.popleft()
        pending, subs = proto.route(msg)
        assert pending is None and subs == [wanted]
        for s in subs:
            s.deliver(msg)
    assert [m.body for m in wanted.queue] == [[1], [2]] and wanted.dropped == 1


@pytest.mark.parametrize("awaits, handlers, with_fd", [
    (False, True, False), (True, False, False),      # delivered at once
    (True, True, False), (True, True, True), (False, False, True)])   # the flow
def test_a_signal_goes_to_subscriptions_in_order_then_to_handlers(caplog, awaits, handlers, with_fd):
    proto = Protocol(unix_fd=True)
    proto.unique_name = ":1.1"
    proto.owners["org.x.Name"] = None         # followed for a sender rule
    seen, given = [], []

    def follow(name, rule, then=None):
        def callback(msg):
            seen.append((name, msg.member, len(msg.fds)))
            given.extend(msg.fds)
            if then is not None:
                then()
        sub = SubscriptionBase(None, MatchRule.parse(rule), callback)
        proto.subscriptions.append(sub)
        return sub

    def failing():
        raise RuntimeError("callback bug")

    follow("first", "interface='org.x.I'", failing)
    follow("second", "member='S'", lambda: setattr(third, "cancelled", True))
    third = follow("third", "path='/o'")
    follow("owner's", "sender='org.x.Name',member='S'")
    follow("unmatched", "member='Other'")
    if handlers:
        for name, taken in (("refusing", False), ("taking", True), ("never", True)):
            proto.add_handler(lambda msg, name=name, taken=taken: seen.append((name, msg.member))
                              or taken)
    owner_changed = signal("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                           "sss", ["org.x.Name", "", ":1.9"])
    sig = signal("/o", "org.x.I", "S")
    fds = []
    if with_fd:
        sig.signature, sig.body, sig.unix_fds = "h", [0], 1
        r, w = os.pipe()
        os.close(w)
        fds = [r]
    proto.receive(_wire(owner_changed, 1, "org.freedesktop.DBus"))
    proto.receive(_wire(sig, 2, ":1.9"), fds)
    steps = [list(proto.dispatch(proto.inbox.popleft(), awaits)) for _ in range(2)]
    assert steps == [[], []] and proto.owners["org.x.Name"] == ":1.9"
    n = len(fds)
    took = [("refusing", "NameOwnerChanged"), ("taking", "NameOwnerChanged")] if handlers else []
    assert seen[:len(took)] == took
    assert seen[len(took):] == [("first", "S", n), ("second", "S", n), ("owner's", "S", n)] + (
        [("refusing", "S"), ("taking", "S")] if handlers else [])
    assert caplog.text.count("subscription callback failed") == 1
    # Each subscription had duplicates of its own, closed after its callback;
    # the original is closed only when no handler took it.
    assert len(set(given) | set(fds)) == 4 * n and not any(_is_open(fd) for fd in given)
    assert [_is_open(fd) for fd in fds] == [handlers] * n
    for fd in fds if handlers else ():
        os.close(fd)


class _NoneBut(MatchRule):
    __slots__ = ()

    def matches(self, msg, owners=None):
        return msg.member == "Only"


RULES = ["", "type='signal'", "type='method_call'", "interface='org.x.I'", "member='S'",
         "interface='org.x.I',member='S',path='/o'", "interface='org.x.I',member='T'",
         "sender=':1.9'", "sender=':1.8'", "destination=':1.1'", "path_namespace='/o'",
         "arg0='a'", "arg0='b'", "sender='org.x.Name',member='S'"]


@pytest.mark.parametrize("sig", [signal("/o", "org.x.I", "S", "s", ["a"]),
                                 signal("/o/p", "org.x.J", "T", "s", ["b"]),
                                 signal("/q", "org.x.I", "Only")])
def test_the_subscriptions_a_signal_reaches_are_those_whose_rule_matches(sig):
    proto = Protocol()
    proto.owners["org.x.Name"] = ":1.9"
    subs = [Sub(rule) for rule in RULES]
    subs.append(SubscriptionBase(None, _NoneBut(), None))   # its own matches() decides
    proto.subscriptions.extend(subs)
    proto.receive(_wire(sig, 5, ":1.9"))
    msg = proto.inbox.popleft()
    assert list(proto.dispatch(msg, awaits=False)) == []
    want = [sub.rule.matches(msg, proto.owners) for sub in subs]
    assert [bool(sub.queue) for sub in subs] == want
    assert want[-1] == (sig.member == "Only") and want[0] and not want[2]


def test_undecodable_reply_fails_its_call_and_the_stream_goes_on():
    proto = Protocol()
    call = method_call(":1.1", "/o", None, "Do")
    proto.prepare(call)
    pending = proto.expect_reply(call)
    bad = bytearray(_wire(method_return(call, "b", [True]), 2, ":1.1"))
    bad[-4] = 2  # a boolean of 2
    proto.receive(bytes(bad) + _wire(signal("/o", "org.x.I", "S"), 3, ":1.1"))
    first = proto.inbox.popleft()
    assert isinstance(first, _codec.BadMessage)
    assert proto.route(first) == (pending, [])
    with pytest.raises(ValueError, match="cannot be read"):
        pending.result()
    assert proto.inbox.popleft().member == "S"


def test_unframeable_stream_is_lost():
    proto = Protocol()
    with pytest.raises(ConnectionLost, match="malformed message header"):
        proto.receive(b"X" + b"\0" * 15)


def _is_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False


def test_received_fds_go_to_their_message():
    r, w = os.pipe()
    try:
        plain = signal("/o", "org.x.I", "Plain")
        with_fds = signal("/o", "org.x.I", "Fds", "hh", [0, 1])
        with_fds.unix_fds = 2
        head = _wire(plain, 1, ":1.1")
        data = head + _wire(with_fds, 2, ":1.1")
        # They come with the first bytes of their message, which is framed by a later read.
        proto = Protocol(unix_fd=True)
        fds = [os.dup(r), os.dup(r)]
        proto.receive(data[:len(head) + 10], fds)
        assert proto.inbox.popleft().fds == [] and list(proto._fds) == fds
        proto.receive(data[len(head) + 10:])
        assert proto.inbox.popleft().fds == fds and not proto._fds
        proto.release(with_fds)
        for fd in fds:
            os.close(fd)
        # Descriptors that came with a message declaring none are not kept for the next.
        proto = Protocol(unix_fd=True)
        fds = [os.dup(r), os.dup(r)]
        proto.receive(data[:10], fds)
        proto.receive(data[10:])
        assert not any(_is_open(fd) for fd in fds) and not proto._fds
        assert proto.inbox.popleft().fds == []
        short = proto.inbox.popleft()
        assert isinstance(short, _codec.BadMessage) and "declares 2" in str(short.error)
    finally:
        os.close(r)
        os.close(w)


@pytest.mark.parametrize("unix", [True, False])
def test_reads_in_place_keep_big_bodies_and_descriptors(unix):
    import array
    import threading
    from nolka.bus import _io
    blob = bytes(range(256)) * 4096 * 3
    big = _wire(signal("/o", "org.x.I", "Big", "ay", [blob]), 1, ":1.1")
    with_fd = signal("/o", "org.x.I", "Fd", "h", [0])
    with_fd.unix_fds = 1
    small = _wire(with_fd if unix else signal("/o", "org.x.I", "Fd"), 2, ":1.1")
    a, b = socket.socketpair()
    r, w = os.pipe()

    def peer():
        a.sendall(big)
        if unix:   # the descriptor goes with its message's first byte
            a.sendmsg([small[:1]], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [r]))])
        else:
            a.sendall(small[:1])
        a.sendall(small[1:] + big)
        a.close()
    thread = threading.Thread(target=peer)
    thread.start()
    try:
        proto = Protocol(unix_fd=unix)
        while True:
            n, fds = _io.recv_into(b, unix, proto.reader)
            if not n:
                break
            proto.receive(n, fds)
        thread.join()
        got = list(proto.inbox)
        assert [(m.member, m.serial) for m in got] == [("Big", 1), ("Fd", 2), ("Big", 1)]
        assert got[0].body == [blob] and got[2].body == [blob]
        assert got[0].fds == [] and got[2].fds == [] and not proto._fds
        if unix:
            assert len(got[1].fds) == 1 and os.path.sameopenfile(got[1].fds[0], r)
            proto.release(got[1])
        assert proto.reader.buffered == 0
    finally:
        thread.join()
        for fd in (r, w):
            os.close(fd)
        a.close()
        b.close()


def test_sending_fds_needs_their_negotiation():
    msg = signal("/o", "org.x.I", "S", "h", [0])
    msg.fds = [0]
    with pytest.raises(ValueError, match="cannot pass file descriptors"):
        Protocol(unix_fd=False).prepare(msg)
    data, fds = Protocol(unix_fd=True).prepare(msg)
    assert fds == [0] and msg.unix_fds == 1
    assert _codec.Reader().feed(data)[0].unix_fds == 1


def _bus_reply(proto, call, kind="return", body=None):
    if kind == "return":
        msg = method_return(call, "s", body)
    else:
        msg = error(call, kind, "no")
    proto.receive(_wire(msg, 90, "org.freedesktop.DBus"))
    return proto.route(proto.inbox.popleft())


def _reply_taken(proto, call, sender, serial=100):
    proto.receive(_wire(method_return(call, "s", [sender]), serial, sender))
    return proto.route(proto.inbox.popleft())[0] is not None


def _owner_changed(proto, name, old, new):
    sig = signal("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                 "sss", [name, old, new])
    proto.receive(_wire(sig, 91, "org.freedesktop.DBus"))
    proto.route(proto.inbox.popleft())


def _call(proto, dest):
    call = method_call(dest, "/o", "org.x.I", "Do")
    first = proto.follow_calls(call)
    for msg in first:
        proto.prepare(msg)
        proto.expect_reply(msg)
    proto.prepare(call)
    return call, proto.expect_reply(call), first


def test_reply_to_a_well_known_name_only_from_its_owner():
    proto = Protocol()
    proto.unique_name = ":1.1"
    call, pending, first = _call(proto, "org.x.Svc")
    assert [(m.member, m.body) for m in first] == [
        ("AddMatch", ["type='signal',sender='org.freedesktop.DBus',interface="
                      "'org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.x.Svc'"]),
        ("GetNameOwner", ["org.x.Svc"])]
    _bus_reply(proto, first[1], body=[":1.7"])
    assert not _reply_taken(proto, call, ":1.8")          # forged by another client
    assert _reply_taken(proto, call, ":1.7") and pending.result().body == [":1.7"]
    # Known now: the next call asks nothing more; an owner change while it is out counts.
    call, pending, first = _call(proto, "org.x.Svc")
    assert first == []
    _owner_changed(proto, "org.x.Svc", ":1.7", ":1.9")
    assert not _reply_taken(proto, call, ":1.8")
    assert _reply_taken(proto, call, ":1.9")
    # The bus's own errors are taken.
    call, pending, _ = _call(proto, "org.x.Svc")
    _bus_reply(proto, call, "org.freedesktop.DBus.Error.LimitsExceeded")
    with pytest.raises(DBusError, match="LimitsExceeded"):
        pending.result()


def test_reply_of_an_activated_owner_is_taken_in_stream_order():
    proto = Protocol()
    proto.unique_name = ":1.1"
    call, pending, first = _call(proto, "org.x.Started")
    _bus_reply(proto, first[1], "org.freedesktop.DBus.Error.NameHasNoOwner")
    _owner_changed(proto, "org.x.Started", "", ":1.5")     # started for the call
    assert _reply_taken(proto, call, ":1.5")


def test_automatic_replies():
    proto = Protocol()
    proto.unique_name = ":1.1"
    ping = method_call(":1.1", "/", "org.freedesktop.DBus.Peer", "Ping")
    ping.serial, ping.sender = 4, ":1.9"
    assert proto.automatic_reply(ping).message_type == MessageType.METHOD_RETURN
    unknown = method_call(None, "/o", "org.x.I", "Nope")
    unknown.serial, unknown.sender = 5, ":1.9"
    reply = proto.automatic_reply(unknown)
    assert reply.error_name == "org.freedesktop.DBus.Error.UnknownMethod"
    assert reply.reply_serial == 5 and reply.destination == ":1.9"
    unknown.flags = 1
    assert proto.automatic_reply(unknown) is None
    elsewhere = method_call(":1.2", "/o", "org.x.I", "Nope")
    elsewhere.serial = 6
    assert proto.automatic_reply(elsewhere) is None
    # A well-known name is ours only while the bus says we own it.
    named = method_call("org.x.Mine", "/o", "org.x.I", "Nope")
    named.serial = 7
    assert proto.automatic_reply(named) is None
    for member, answered in (("NameAcquired", True), ("NameLost", False)):
        sig = signal("/org/freedesktop/DBus", "org.freedesktop.DBus", member, "s", ["org.x.Mine"])
        sig.destination = ":1.1"
        proto.receive(_wire(sig, 8, "org.freedesktop.DBus"))
        proto.route(proto.inbox.popleft())
        assert (proto.automatic_reply(named) is not None) is answered


_ID = "0123456789abcdef0123456789abcdef"


@pytest.mark.parametrize("files, answer", [
    ([_ID + "\n", None], _ID),
    (["0123456789ABCDEF0123456789ABCDEF\n", _ID], _ID),   # not lowercase hex: the next file
    ([b"\xff\xfe" + _ID.encode(), _ID], _ID),               # not text: the next file
    ([_ID + "0", None], None),
    (["", "abc"], None),
    ([None, None], None),                                  # neither file exists
])
def test_machine_id_answer_of_protocol_and_service_tree(tmp_path, monkeypatch, files, answer):
    from nolka import _machine_id
    from nolka.service.dispatch import ObjectTree
    paths = []
    for i, content in enumerate(files):
        path = tmp_path / ("machine-id-%d" % i)
        if content is not None:
            path.write_bytes(content if isinstance(content, bytes) else content.encode())
        paths.append(str(path))
    monkeypatch.setattr(_machine_id, "MACHINE_ID_FILES", tuple(paths))
    proto = Protocol()
    proto.unique_name = ":1.1"
    ask = method_call(":1.1", "/", "org.freedesktop.DBus.Peer", "GetMachineId")
    ask.serial, ask.sender = 4, ":1.9"
    from_protocol = proto.automatic_reply(ask)
    sent = []
    from_tree = ObjectTree(send=sent.append, message_class=_codec.Message).handle(ask)
    if answer is None:
        assert from_protocol.error_name == "org.freedesktop.DBus.Error.UnknownMethod"
        assert from_tree.error_name == "org.freedesktop.DBus.Error.Failed"
    else:
        for reply in (from_protocol, from_tree):
            assert (reply.message_type, reply.signature, reply.body) == (
                MessageType.METHOD_RETURN, "s", [answer])


def test_lost_reaches_every_call_and_subscription():
    proto = Protocol()
    calls = []
    for _ in range(3):
        call = method_call(":1.1", "/o", None, "Do")
        proto.prepare(call)
        calls.append(proto.expect_reply(call))
    sub = Sub("type='signal'")
    proto.add_subscription(sub)
    proto.lost(ConnectionLost("gone"))
    for pending in calls:
        with pytest.raises(ConnectionLost, match="gone"):
            pending.result()
    assert isinstance(sub.error, ConnectionLost) and not proto.pending
    with pytest.raises(ConnectionLost):
        proto.prepare(method_call(":1.1", "/o", None, "Do"))


def test_subscription_bookkeeping_asks_the_bus_once_per_name():
    proto = Protocol()
    assert proto.add_subscription(Sub("sender='org.x.Name'")) == []   # peer to peer
    proto = Protocol()
    proto.unique_name = ":1.4"
    first, second = Sub("sender='org.x.Name',member='A'"), Sub("sender='org.x.Name'")
    calls = proto.add_subscription(first)
    assert [(m.member, m.body) for m in calls] == [
        ("AddMatch", ["sender='org.x.Name',member='A'"]),
        ("AddMatch", ["type='signal',sender='org.freedesktop.DBus',interface="
                      "'org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.x.Name'"]),
        ("GetNameOwner", ["org.x.Name"])]
    assert [m.member for m in proto.add_subscription(second)] == ["AddMatch"]
    proto.set_owner("org.x.Name", ":1.9")
    owner_changed = signal("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                           "sss", ["org.x.Name", ":1.9", ":1.10"])
    proto.receive(_wire(owner_changed, 1, "org.freedesktop.DBus"))
    proto.route(proto.inbox.popleft())
    proto.set_owner("org.x.Name", ":1.9")         # a late GetNameOwner answer is ignored
    assert proto.owners == {"org.x.Name": ":1.10"}
    assert [m.body for m in proto.remove_subscription(first)] == [[str(first.rule)]]
    removed = proto.remove_subscription(second)
    assert [m.member for m in removed] == ["RemoveMatch", "RemoveMatch"]
    assert all(m.flags & 1 for m in removed) and proto.owners == {}
    assert proto.remove_subscription(second) == []


# ---------------------------------------------------------------------------
# Flows: what a connection does, as steps for its driver

def _sent(batch):
    return [(m.member, m.body) for m in _codec.Reader().feed(b"".join(d for d, _ in batch))]


def test_call_flow_writes_follow_calls_with_the_call_then_waits_for_the_owners_reply():
    proto = Protocol()
    proto.unique_name = ":1.1"
    call = method_call("org.x.Svc", "/o", "org.x.I", "Do")
    flow = proto.call(call, timeout=3)
    tag, batch, timeout = flow.send(None)
    assert (tag, timeout) == (SEND, 3)
    assert [member for member, _ in _sent(batch)] == ["AddMatch", "GetNameOwner", "Do"]
    tag, pending, timeout = flow.send(None)
    assert (tag, pending.serial, timeout) == (WAIT, call.serial, 3)
    add_match, owner_call = (method_call("org.freedesktop.DBus", "/", None, member)
                             for member in ("AddMatch", "GetNameOwner"))
    add_match.serial, owner_call.serial = call.serial - 2, call.serial - 1
    for msg, sender in [(method_return(add_match), "org.freedesktop.DBus"),
                        (method_return(owner_call, "s", [":1.7"]), "org.freedesktop.DBus"),
                        (method_return(call, "s", ["forged"]), ":1.8"),
                        (method_return(call, "s", ["real"]), ":1.7")]:
        proto.receive(_wire(msg, 50, sender))
        steps = list(proto.dispatch(proto.inbox.popleft()))
        assert all(step[0] != WAKE for step in steps)    # no waiter set: nobody to wake
    with pytest.raises(StopIteration) as stop:
        flow.send(None)
    assert stop.value.value.body == ["real"] and not proto.pending


def test_call_flow_times_out_or_is_abandoned_and_forgets_its_call():
    proto = Protocol()
    call = method_call(":1.9", "/o", "org.x.I", "Slow")
    flow = proto.call(call, timeout=0.5)
    flow.send(None)
    flow.send(None)
    with pytest.raises(TimeoutError, match=r"^no reply to org.x.I.Slow from :1.9 within 0.5s$"):
        flow.send(None)                   # the driver's time ran out, no reply
    assert not proto.pending
    flow = proto.call(method_call(":1.9", "/o", "org.x.I", "Slow"), timeout=None)
    flow.send(None)
    flow.send(None)
    with pytest.raises(KeyboardInterrupt):
        flow.throw(KeyboardInterrupt())   # e.g. a cancelled caller
    assert not proto.pending
    with pytest.raises(ValueError, match="NO_REPLY_EXPECTED"):
        next(proto.call(method_call(":1.9", "/o", None, "M", flags=1)))


@pytest.mark.parametrize("destination, flags, plain", [
    (":1.9", 0, True), ("org.freedesktop.DBus", 0, True),
    ("org.x.Named", 0, False),            # first call to a well-known name: follows its owner
    (":1.9", 1, False),                   # NO_REPLY_EXPECTED: the flow refuses it
])
def test_a_plain_call_takes_the_flows_first_steps_and_its_outcome(destination, flags, plain):
    """start_call() is the call flow's prepare and expect_reply, for the calls needing no
    other call first; outcome() is what the flow returns or raises."""
    proto = Protocol()
    proto.unique_name = ":1.1"
    call = method_call(destination, "/o", "org.x.I", "M", flags=flags)
    started = proto.start_call(call)
    if not plain:
        assert started is None and not proto.pending and call.serial is None
        return
    data, fds, pending = started
    assert proto.pending == {call.serial: pending} and fds == []
    assert data == _codec.serialize(call, call.serial)
    with pytest.raises(TimeoutError, match=r"^no reply to org.x.I.M from %s within 2s$"
                       % destination):
        proto.outcome(call, pending, 2)
    proto.receive(_wire(method_return(call, "s", ["x"]), 7, destination))
    assert list(proto.dispatch(proto.inbox.popleft())) == [] and not proto.pending
    assert proto.outcome(call, pending, 2).body == ["x"]
    pending.reply = _codec.Message(message_type=3, reply_serial=call.serial,
                                   error_name="org.x.Error.No", signature="s", body=["why"])
    with pytest.raises(DBusError, match="why"):
        proto.outcome(call, pending, 2)
    pending.error = ConnectionLost("gone")
    with pytest.raises(ConnectionLost):
        proto.outcome(call, pending, 2)
    if destination.startswith(":"):
        return
    # A well-known name once followed takes the plain path too, its owner checked.
    named = method_call("org.x.Named", "/o", "org.x.I", "M")
    assert proto.start_call(named) is None
    flow = proto.call(named)
    assert len(flow.send(None)[1]) == 3   # AddMatch, GetNameOwner, the call
    flow.close()
    again = proto.start_call(method_call("org.x.Named", "/o", "org.x.I", "M"))
    assert again is not None and again[2].senders == set()


def test_dispatch_order_subscriptions_then_handlers_then_the_automatic_reply():
    proto = Protocol()
    seen = []
    sub = Sub("type='method_call',interface='org.x.I'")
    proto.subscriptions.append(sub)

    def refusing(msg):
        seen.append("refusing")
        return False

    def failing(msg):
        seen.append("failing")
        raise RuntimeError("handler bug")

    def later(msg):
        seen.append("later")
        return _Awaitable()

    for fn in (refusing, failing, later):
        proto.add_handler(fn)
    call = method_call(":1.1", "/o", "org.x.I", "Do")
    proto.receive(_wire(call, 7, ":1.2"))
    flow = proto.dispatch(proto.inbox.popleft())
    tag, awaitable = next(flow)
    assert tag == AWAIT and isinstance(awaitable, _Awaitable)
    assert [m.member for m in sub.queue] == ["Do"] and seen == ["refusing", "failing", "later"]
    tag, reply = flow.send(False)         # the coroutine handler did not take it
    assert tag == REPLY and reply.error_name == "org.freedesktop.DBus.Error.UnknownMethod"
    assert reply.reply_serial == 7 and reply.destination == ":1.2"
    # Taken by a handler: no reply; a signal is never answered.
    handle = proto.add_handler(lambda msg: True)
    proto.remove_handler(proto.handlers[2])
    proto.receive(_wire(call, 8, ":1.2") + _wire(signal("/o", "org.x.I", "S"), 9, ":1.2"))
    assert [list(proto.dispatch(proto.inbox.popleft())) for _ in range(2)] == [[], []]
    proto.remove_handler(handle)
    proto.remove_handler(handle)          # twice: no error


@pytest.mark.parametrize("answer, after", [(False, ["later", "taking"]), (True, []),
                                           (RuntimeError("handler bug"), ["later", "taking"])])
def test_a_signal_handler_that_awaits_holds_back_the_handlers_after_it(caplog, answer, after):
    proto = Protocol()
    seen = []
    for name, result in (("awaiting", _Awaitable()), ("later", False), ("taking", True),
                         ("never", True)):
        proto.add_handler(lambda msg, name=name, result=result: seen.append(name) or result)
    proto.receive(_wire(signal("/o", "org.x.I", "S"), 3, ":1.2"))
    msg = proto.inbox.popleft()
    flow = proto.dispatch(msg)
    tag, awaitable = next(flow)
    assert tag == AWAIT and isinstance(awaitable, _Awaitable) and seen == ["awaiting"]
    with pytest.raises(StopIteration):
        flow.throw(answer) if isinstance(answer, Exception) else flow.send(answer)
    assert seen == ["awaiting"] + after
    assert ("message handler failed" in caplog.text) == isinstance(answer, Exception)
    # Without a loop a handler's result is taken as it is: an awaitable object is true.
    del seen[:]
    assert list(proto.dispatch(msg, awaits=False)) == [] and seen == ["awaiting"]


class _Awaitable:
    def __await__(self):
        yield


@pytest.mark.parametrize("batch, writes", [
    ([(b"a", ())], [(b"a", ())]),
    ([(b"a", ()), (b"b", ()), (b"c", ())], [(b"abc", ())]),
    ([(b"a", ()), (b"b", [5]), (b"c", ())], [(b"a", ()), (b"bc", [5])]),
    ([(b"a", [4]), (b"b", [5])], [(b"a", [4]), (b"b", [5])]),
])
def test_a_send_step_is_joined_into_writes_that_keep_descriptors_with_their_message(batch,
                                                                                     writes):
    assert chunks(batch) == writes
