"""D-Bus signatures parsed into a tree of complete types, for printing and converting values."""

__all__ = ["Type", "parse", "parse_one"]

BASIC = "ybnqiuxtdhsog"
FIXED = "ybnqiuxtdh"
_MAX_LENGTH = 255
_MAX_DEPTH = 32


class Type:
    """One complete type: its code ("a", "(", "{" or a basic code), its children and its text."""

    __slots__ = ("code", "children", "text")

    def __init__(self, code, children, text):
        self.code = code
        self.children = children
        self.text = text

    def __repr__(self):
        return "Type(%r)" % self.text


def parse(signature):
    """The complete types of `signature` (str or bytes); ValueError names what is wrong."""
    if isinstance(signature, (bytes, bytearray)):
        signature = bytes(signature).decode("ascii", "replace")
    if len(signature) > _MAX_LENGTH:
        raise ValueError("signature %r is longer than 255 characters" % signature)
    types = []
    pos = 0
    while pos < len(signature):
        node, pos = _one(signature, pos, 0, 0)
        types.append(node)
    return types


def parse_one(signature):
    """The single complete type `signature` stands for."""
    types = parse(signature)
    if len(types) != 1:
        raise ValueError("%r is not a single complete type" % signature)
    return types[0]


def _one(sig, pos, arrays, structs):
    if pos >= len(sig):
        raise ValueError("signature %r ends inside a type" % sig)
    code = sig[pos]
    if code in BASIC or code == "v":
        return Type(code, [], code), pos + 1
    if code == "a":
        if arrays + 1 > _MAX_DEPTH:
            raise ValueError("signature %r nests arrays more than 32 deep" % sig)
        if pos + 1 < len(sig) and sig[pos + 1] == "{":
            start = pos + 1
            if structs + 1 > _MAX_DEPTH:
                raise ValueError("signature %r nests structures more than 32 deep" % sig)
            key, p = _one(sig, start + 1, arrays + 1, structs + 1)
            if key.code not in BASIC:
                raise ValueError("signature %r: a dictionary key must be a basic type" % sig)
            value, p = _one(sig, p, arrays + 1, structs + 1)
            if p >= len(sig) or sig[p] != "}":
                raise ValueError("signature %r: a dictionary entry holds exactly two types" % sig)
            entry = Type("{", [key, value], sig[start:p + 1])
            return Type("a", [entry], sig[pos:p + 1]), p + 1
        element, p = _one(sig, pos + 1, arrays + 1, structs)
        return Type("a", [element], sig[pos:p]), p
    if code == "(":
        if structs + 1 > _MAX_DEPTH:
            raise ValueError("signature %r nests structures more than 32 deep" % sig)
        fields = []
        p = pos + 1
        while True:
            if p >= len(sig):
                raise ValueError("signature %r: a structure is not closed" % sig)
            if sig[p] == ")":
                break
            field, p = _one(sig, p, arrays, structs + 1)
            fields.append(field)
        if not fields:
            raise ValueError("signature %r: a structure must hold at least one type" % sig)
        return Type("(", fields, sig[pos:p + 1]), p + 1
    if code == "{":
        raise ValueError("signature %r: a dictionary entry may only be an array's element" % sig)
    raise ValueError("signature %r: unknown type code %r" % (sig, code))
