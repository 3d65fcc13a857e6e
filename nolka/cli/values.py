"""Values by signature: the compact typed text, JSON, and arguments from the command line.

Values come as the bus layer gives them (str for o and g, tuples for structures, dicts,
Variant for variants) or as the wire module gives them (bytes for o and g, lists, pair
lists, bare variant values): both print the same.
"""

from ..types import Variant, enforce_type, guess_signature
from .signature import parse, parse_one

__all__ = ["Style", "format_value", "format_body", "to_json", "body_to_json", "convert_args",
           "convert_json"]

_INT_RANGES = {
    "y": (0, 2 ** 8 - 1), "n": (-(2 ** 15), 2 ** 15 - 1), "q": (0, 2 ** 16 - 1),
    "i": (-(2 ** 31), 2 ** 31 - 1), "u": (0, 2 ** 32 - 1),
    "x": (-(2 ** 63), 2 ** 63 - 1), "t": (0, 2 ** 64 - 1),
}


class Style:
    """ANSI colours for the parts of a printed value; all empty when colour is off."""

    def __init__(self, colour):
        on = bool(colour)
        self.type = "\033[36m" if on else ""
        self.string = "\033[32m" if on else ""
        self.number = "\033[33m" if on else ""
        self.name = "\033[1m" if on else ""
        self.reset = "\033[0m" if on else ""

    def paint(self, colour, text):
        return colour + text + self.reset if colour else text


PLAIN = Style(False)


def _text(value):
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("utf-8", "replace")
    return str(value)


def _variant_parts(value):
    """(signature text, inner value) of a variant, guessing when the value came bare."""
    if isinstance(value, Variant):
        return value.signature, value.value
    if isinstance(value, enforce_type):
        return value._signature.decode("ascii", "replace"), value._value
    return _guess_bare(value), value


def _guess_bare(value):
    """The likely signature of a variant's value read without its type: a list whose items
    differ in type was a structure."""
    if isinstance(value, list):
        if not value:
            return None
        items = [_guess_bare(v) for v in value]
        if None in items:
            return None
        if all(t == items[0] for t in items):
            return "a" + items[0]
        return "(" + "".join(items) + ")"
    try:
        return guess_signature(value).decode("ascii")
    except TypeError:
        return None


def _pairs(value):
    if hasattr(value, "items"):
        return list(value.items())
    return [tuple(pair) for pair in value]


_INFINITY = float("inf")


def _not_finite(value):
    """math.isnan(value) or math.isinf(value), without importing math for it."""
    return value != value or value in (_INFINITY, -_INFINITY)


def _dumps(value):
    """JSON text of `value`, for messages (json is imported only when one is made)."""
    import json
    return json.dumps(value)


# What JSON writes for each character it escapes in a string (ensure_ascii off): a quote, a
# backslash and the control characters; written here so that printing needs no json.
_ESCAPES = {i: "\\u%04x" % i for i in range(32)}
_ESCAPES.update({ord('"'): '\\"', ord("\\"): "\\\\", ord("\b"): "\\b", ord("\f"): "\\f",
                 ord("\n"): "\\n", ord("\r"): "\\r", ord("\t"): "\\t"})


def quoted(text):
    """`text` as a JSON string, as json.dumps(text, ensure_ascii=False) writes it."""
    return '"' + text.translate(_ESCAPES) + '"'


def _float_text(value):
    # JSON writes a float as its repr, and has no text for nan and the infinities.
    return repr(value)


def format_value(node, value, style=PLAIN):
    """`value` of the complete type `node`, in the compact form (strings quoted, variants <sig v>)."""
    code = node.code
    if code in "ynqiuxth":
        return style.paint(style.number, str(int(value)))
    if code == "b":
        return style.paint(style.number, "true" if value else "false")
    if code == "d":
        return style.paint(style.number, _float_text(float(value)))
    if code in "sog":
        return style.paint(style.string, quoted(_text(value)))
    if code == "v":
        sig, inner = _variant_parts(value)
        if sig is None:
            return "<? %r>" % (inner,)
        try:
            inner_node = parse_one(sig)
        except ValueError:
            return "<%s %r>" % (sig, inner)
        return "<%s %s>" % (style.paint(style.type, sig), format_value(inner_node, inner, style))
    if code == "(":
        items = list(value)
        return "(" + ", ".join(format_value(n, v, style)
                               for n, v in zip(node.children, items)) + ")"
    if code == "a":
        element = node.children[0]
        if element.code == "{":
            key, val = element.children
            return "{" + ", ".join("%s: %s" % (format_value(key, k, style),
                                               format_value(val, v, style))
                                   for k, v in _pairs(value)) + "}"
        return "[" + ", ".join(format_value(element, v, style) for v in value) + "]"
    raise ValueError("cannot print type %r" % node.text)


def format_body(signature, body, style=PLAIN):
    """One line per body value: its signature, then the value."""
    return ["%s %s" % (style.paint(style.type, node.text), format_value(node, value, style))
            for node, value in zip(parse(signature or ""), body)]


def _json_key(node, key):
    if node.code == "b":
        return "true" if key else "false"
    if node.code in "sog":
        return _text(key)
    return str(key)


def to_json(node, value):
    """`value` of type `node` as plain JSON data (variants give their bare value)."""
    code = node.code
    if code in "ynqiuxth":
        return int(value)
    if code == "b":
        return bool(value)
    if code == "d":
        value = float(value)
        return value if not _not_finite(value) else repr(value)
    if code in "sog":
        return _text(value)
    if code == "v":
        sig, inner = _variant_parts(value)
        try:
            return to_json(parse_one(sig), inner) if sig is not None else _guess_json(inner)
        except ValueError:
            return _guess_json(inner)
    if code == "(":
        return [to_json(n, v) for n, v in zip(node.children, list(value))]
    if code == "a":
        element = node.children[0]
        if element.code == "{":
            key, val = element.children
            return {_json_key(key, k): to_json(val, v) for k, v in _pairs(value)}
        if element.code == "y" and isinstance(value, (bytes, bytearray)):
            return list(bytearray(value))
        return [to_json(element, v) for v in value]
    raise ValueError("cannot convert type %r" % node.text)


def _guess_json(value):
    if isinstance(value, (bytes, bytearray)):
        return _text(value)
    if isinstance(value, enforce_type):
        return _guess_json(value._value)
    if isinstance(value, (list, tuple)):
        return [_guess_json(v) for v in value]
    if isinstance(value, dict):
        return {str(k): _guess_json(v) for k, v in value.items()}
    if isinstance(value, float) and _not_finite(value):
        return repr(value)
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return repr(value)


def body_to_json(signature, body):
    return [to_json(node, value) for node, value in zip(parse(signature or ""), body)]


# Arguments from the command line ------------------------------------------------------------


class ArgumentError(ValueError):
    """An argument that does not fit its type."""


def _where(path):
    return " at %s" % path if path else ""


def _int(node, value, path):
    if isinstance(value, bool):
        raise ArgumentError("expected an integer for %r%s, got %s" % (
            node.code, _where(path), _dumps(value)))
    if isinstance(value, str):
        try:
            value = int(value.strip(), 0)
        except ValueError:
            raise ArgumentError("expected an integer for %r%s, got %r" % (
                node.code, _where(path), value))
    if isinstance(value, float):
        if not value.is_integer():
            raise ArgumentError("expected an integer for %r%s, got %r" % (
                node.code, _where(path), value))
        value = int(value)
    if not isinstance(value, int):
        raise ArgumentError("expected an integer for %r%s, got %s" % (
            node.code, _where(path), type(value).__name__))
    low, high = _INT_RANGES[node.code]
    if not low <= value <= high:
        raise ArgumentError("%d is out of range for %r (%d..%d)%s" % (
            value, node.code, low, high, _where(path)))
    return value


_TRUE = {"true", "yes", "on", "1"}
_FALSE = {"false", "no", "off", "0"}


def convert_json(node, value, path=""):
    """JSON data (or text) converted to the bus layer's value for type `node`."""
    code = node.code
    if code in _INT_RANGES:
        return _int(node, value, path)
    if code == "h":
        raise ArgumentError("file descriptors ('h') cannot be given on the command line")
    if code == "b":
        if isinstance(value, bool):
            return value
        if isinstance(value, int) and value in (0, 1):
            return bool(value)
        if isinstance(value, str) and value.lower() in _TRUE | _FALSE:
            return value.lower() in _TRUE
        raise ArgumentError("expected true or false%s, got %s" % (_where(path), _dumps(value)))
    if code == "d":
        if isinstance(value, bool) or not isinstance(value, (int, float, str)):
            raise ArgumentError("expected a number%s, got %s" % (_where(path), _dumps(value)))
        try:
            return float(value)
        except ValueError:
            raise ArgumentError("expected a number%s, got %r" % (_where(path), value))
    if code in "sog":
        if not isinstance(value, str):
            raise ArgumentError("expected a string%s, got %s" % (_where(path), _dumps(value)))
        if code == "o":
            _check_path(value, path)
        elif code == "g":
            try:
                parse(value)
            except ValueError as exc:
                raise ArgumentError("%s%s" % (exc, _where(path)))
        elif "\0" in value:
            raise ArgumentError("a string may not hold a NUL character%s" % _where(path))
        return value
    if code == "v":
        return _variant(value, path)
    if code == "(":
        if not isinstance(value, (list, tuple)) or len(value) != len(node.children):
            raise ArgumentError("expected a list of %d values for %s%s, got %s" % (
                len(node.children), node.text, _where(path), _dumps(value)))
        return tuple(convert_json(n, v, "%s[%d]" % (path, i))
                     for i, (n, v) in enumerate(zip(node.children, value)))
    if code == "a":
        element = node.children[0]
        if element.code == "{":
            key, val = element.children
            if isinstance(value, dict):
                items = list(value.items())
            elif isinstance(value, list) and all(isinstance(p, list) and len(p) == 2 for p in value):
                items = [tuple(p) for p in value]
            else:
                raise ArgumentError("expected a JSON object for %s%s, got %s" % (
                    node.text, _where(path), _dumps(value)))
            result = {}
            for k, v in items:
                where = "%s[%s]" % (path, _dumps(k))
                result[convert_json(key, k, where)] = convert_json(val, v, where)
            return result
        if element.code == "y" and isinstance(value, str):
            return value.encode("utf-8")
        if not isinstance(value, list):
            raise ArgumentError("expected a list for %s%s, got %s" % (
                node.text, _where(path), _dumps(value)))
        items = [convert_json(element, v, "%s[%d]" % (path, i)) for i, v in enumerate(value)]
        return bytes(bytearray(items)) if element.code == "y" else items
    raise ArgumentError("cannot convert to type %r" % node.text)


def _check_path(value, path):
    from .._wire import validate_object_path   # here: a command without paths loads no codec
    try:
        validate_object_path(value)
    except ValueError:
        raise ArgumentError("%r is not a valid object path%s" % (value, _where(path)))


def _variant(value, path):
    """A variant from JSON: {"signature": S, "value": V} names its type, anything else is guessed."""
    if isinstance(value, dict) and set(value) == {"signature", "value"} \
            and isinstance(value["signature"], str):
        try:
            inner = parse_one(value["signature"])
        except ValueError as exc:
            raise ArgumentError("%s%s" % (exc, _where(path)))
        return Variant(value["signature"], convert_json(inner, value["value"], path))
    sig = _guess(value, path)
    return Variant(sig, convert_json(parse_one(sig), value, path))


def _guess(value, path):
    if isinstance(value, bool):
        return "b"
    if isinstance(value, int):
        if -(2 ** 31) <= value < 2 ** 31:
            return "i"
        return "x" if -(2 ** 63) <= value < 2 ** 63 else "t"
    if isinstance(value, float):
        return "d"
    if isinstance(value, str):
        return "s"
    if isinstance(value, dict):
        return "a{sv}"
    if isinstance(value, list):
        # Items of one type make an array of it; mixed or no items, an array of variants.
        items = set(_guess(v, path) for v in value)
        return "a" + items.pop() if len(items) == 1 else "av"
    raise ArgumentError("cannot give a variant the value %s%s" % (_dumps(value), _where(path)))


def _plain_json(text):
    """What json.loads gives for the commonest words, a whole number or a boolean, without
    json; None for any other text."""
    if text in ("true", "false"):
        return text == "true"
    digits = text[1:] if text[:1] == "-" else text
    if 0 < len(digits) <= 20 and digits.strip("0123456789") == "" \
            and (digits == "0" or digits[0] != "0"):
        return int(text)
    return None


def _from_text(node, text):
    """One command-line word: for s, o and g the text itself; for other types JSON, or plain
    text where JSON does not parse and the type reads text (numbers, booleans, ay, v)."""
    if node.code in "sog":
        return text  # never JSON: the word is the string
    value = _plain_json(text)
    if value is not None:
        return value
    import json
    try:
        return json.loads(text)
    except ValueError:
        if node.code in "ynqiuxtdb" or (node.code == "a" and node.children[0].code == "y"):
            return text
        if node.code == "v":
            return text
        raise ArgumentError("expected JSON for %s, got %r" % (node.text, text))


def convert_args(signature, words):
    """The body for `signature` from command-line words, one word per complete type."""
    types = parse(signature)
    if len(words) != len(types):
        raise ArgumentError("signature %r takes %d argument%s, %d given" % (
            signature, len(types), "" if len(types) == 1 else "s", len(words)))
    return [convert_json(node, _from_text(node, word), "argument %d" % (i + 1))
            for i, (node, word) in enumerate(zip(types, words))]
