"""Plain forms of D-Bus values and messages, so that every library's results can be compared.

Each library gives values its own way (variants as wrapper objects, as (signature, value) pairs or bare;
dictionaries as dicts or as lists of pairs; "ay" as bytes or as a list of ints; object paths as str or as
a bytes subclass). `norm(signature, value, unwrap)` walks a value by its D-Bus signature and gives one
form: structures and arrays as lists, dictionaries as lists of [key, value] in their order, "ay" as a list
of ints, strings, paths and signatures as str. `unwrap(v)` returns (signature or None, inner value) for a
variant of that library; None means the library gives the bare value, which is then normalised without a
signature. Used by bench.py and by the GDBus child (gdbus_side.py); runs on every Python 3.6+.
"""

import json


def split_types(sig):
    """The complete types of a signature, as str."""
    out = []
    i = 0
    while i < len(sig):
        j = end_of_type(sig, i)
        out.append(sig[i:j])
        i = j
    return out


def end_of_type(sig, i):
    c = sig[i]
    if c == "a":
        return end_of_type(sig, i + 1)
    if c in "({":
        close = ")" if c == "(" else "}"
        j = i + 1
        while sig[j] != close:
            j = end_of_type(sig, j)
        return j + 1
    return i + 1


def bare(value):
    """Plain form of a value whose signature is not known (a variant's value given bare)."""
    if isinstance(value, bool) or value is None:
        return value
    if isinstance(value, (bytes, bytearray)):
        name = type(value).__name__
        if name in ("ObjectPath", "Signature"):
            return bytes(value).decode("ascii")
        return list(bytearray(value))
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return float(value)
    if isinstance(value, str):
        return str(value)
    if isinstance(value, dict):
        return [[bare(k), bare(v)] for k, v in value.items()]
    if isinstance(value, (list, tuple)):
        return [bare(item) for item in value]
    raise TypeError("no plain form for %r" % (value,))


def norm(sig, value, unwrap):
    c = sig[0]
    if c == "v":
        inner_sig, inner = unwrap(value)
        if inner_sig is None:
            return bare(inner)
        return norm(inner_sig, inner, unwrap)
    if c == "a":
        elem = sig[1:]
        if elem == "y":
            return list(bytearray(value)) if isinstance(value, (bytes, bytearray)) else [int(x) for x in value]
        if elem[0] == "{":
            k, v = split_types(elem[1:-1])
            items = value.items() if isinstance(value, dict) else value
            return [[norm(k, a, unwrap), norm(v, b, unwrap)] for a, b in items]
        return [norm(elem, item, unwrap) for item in value]
    if c == "(":
        fields = split_types(sig[1:-1])
        value = list(value)
        if len(fields) != len(value):
            raise ValueError("structure %s with %d items" % (sig, len(value)))
        return [norm(f, item, unwrap) for f, item in zip(fields, value)]
    if c in "og":
        return bytes(value).decode("ascii") if isinstance(value, (bytes, bytearray)) else str(value)
    if c == "s":
        return str(value)
    if c == "b":
        return bool(value)
    if c == "d":
        return float(value)
    return int(value)


def norm_body(sig, body, unwrap):
    types = split_types(sig or "")
    body = list(body)
    if len(types) != len(body):
        raise ValueError("body of %d values for signature %r" % (len(body), sig))
    return [norm(t, v, unwrap) for t, v in zip(types, body)]


def message(message_type, serial, path, interface, member, error_name, reply_serial, destination,
            sender, signature, body, unwrap):
    """Plain form of a message from its fields (absent fields None, no body: signature "")."""
    def s(x):
        if x is None or x == "":
            return None
        return bytes(x).decode("ascii") if isinstance(x, (bytes, bytearray)) else str(x)
    return {"type": int(message_type), "serial": int(serial), "path": s(path),
            "interface": s(interface), "member": s(member), "error_name": s(error_name),
            "reply_serial": int(reply_serial) if reply_serial else None,
            "destination": s(destination), "sender": s(sender), "signature": s(signature) or "",
            "body": norm_body(s(signature) or "", body, unwrap)}


def text(value):
    """JSON text: equal texts mean equal plain values (1, 1.0 and True differ)."""
    return json.dumps(value, sort_keys=True)
