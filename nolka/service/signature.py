"""D-Bus names and signatures, and the conversion of Python values by signature.

The encoder that writes a message (nolka._wire) is the check of its values:
what it takes is sent, what it refuses raises before anything is written. On
the way there `shape(signature, values, fds=...)` does only what the encoder
cannot: an "h" becomes the index of a descriptor the message carries. Where
there is no descriptor the values go to the encoder as they are, untouched.
When the encoder refuses, `refused()` walks the values to say where the fault
sits ("argument 0[1].1: expected an int ...").

`convert(signature, values)` is that walk run on its own: it checks values by
the encoder's rules and turns them into canonical shapes (str for "o" and "g",
tuples for structures, dicts for dictionaries, bytes for "ay" and `Variant` for
every "v", a bare value given the signature the encoder guesses for it).
"""

# _collections_abc is what collections.abc re-exports; the interpreter has loaded it at start,
# while collections.abc would load collections (a command's start pays for every import).
from _collections_abc import Iterable, Mapping, Sequence

from nolka import _wire
from nolka.types import ObjectPath, Signature, Variant, enforce_type

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Dict, List, Optional, Tuple, Union

__all__ = [
    "split_signature", "parse_signature", "convert", "convert_one", "shape", "shape_one",
    "refused", "REFUSED",
    "validate_bus_name", "validate_interface_name", "validate_member_name",
    "validate_error_name", "validate_object_path", "validate_signature",
]

MAX_SIGNATURE = 255
MAX_NAME = 255

_BASIC = "ybnqiuxtdsogh"
_FIXED_INT = {
    "y": (0, 2 ** 8 - 1), "n": (-(2 ** 15), 2 ** 15 - 1), "q": (0, 2 ** 16 - 1),
    "i": (-(2 ** 31), 2 ** 31 - 1), "u": (0, 2 ** 32 - 1),
    "x": (-(2 ** 63), 2 ** 63 - 1), "t": (0, 2 ** 64 - 1), "h": (0, 2 ** 32 - 1),
}
MAX_NESTING = 64        # containers and variants together, as on the wire


# The rules are the codec's (nolka._wire); these give its verdict in the
# service layer's words: TypeError for a non-str, "invalid <kind>: <name>".
def _named(kind, check):
    def validate(name: str) -> None:
        try:
            check(name)
        except ValueError:
            raise ValueError("invalid %s: %r" % (kind, name)) from None
    validate.__name__ = "validate_" + kind.replace(" ", "_")
    validate.__qualname__ = validate.__name__
    validate.__doc__ = "Raises TypeError or ValueError unless `name` is a valid %s." % kind
    return validate


validate_interface_name = _named("interface name", _wire.validate_interface_name)
validate_error_name = _named("error name", _wire.validate_error_name)
validate_member_name = _named("member name", _wire.validate_member_name)
validate_bus_name = _named("bus name", _wire.validate_bus_name)
validate_object_path = _named("object path", _wire.validate_object_path)


def validate_signature(signature: str) -> None:
    parse_signature(signature)


def _tree(text, pos):
    """The tree of the complete type at `pos` of a valid signature, and the position after it."""
    c = text[pos]
    if c == "a":
        if text[pos + 1] == "{":
            key, pos = _tree(text, pos + 2)
            value, pos = _tree(text, pos)
            return ("{", key, value), pos + 1
        element, pos = _tree(text, pos + 1)
        return ("a", element), pos
    if c == "(":
        fields = []
        pos += 1
        while text[pos] != ")":
            field, pos = _tree(text, pos)
            fields.append(field)
        return ("(",) + tuple(fields), pos + 1
    return c, pos + 1


# Signatures parsed, bounded: emptied when full (a service meets the same few again and again).
_PARSED = {}  # type: Dict[str, Tuple[Tuple[Any, ...], Tuple[str, ...]]]
_PARSED_MAX = 1024


def _parse(signature: str) -> "Tuple[Tuple[Any, ...], Tuple[str, ...]]":
    parsed = _PARSED.get(signature)
    if parsed is not None:
        return parsed
    try:
        _wire.validate_signature(signature)
    except ValueError as exc:
        text = str(exc)
        raise ValueError(text[:1].lower() + text[1:]) from None
    types = []
    texts = []
    pos = 0
    while pos < len(signature):
        tree, end = _tree(signature, pos)
        types.append(tree)
        texts.append(signature[pos:end])
        pos = end
    parsed = tuple(types), tuple(texts)
    if len(_PARSED) >= _PARSED_MAX:
        _PARSED.clear()
    _PARSED[signature] = parsed
    return parsed


def _as_text(signature):
    if isinstance(signature, (bytes, bytearray)):
        try:
            return bytes(signature).decode("ascii")
        except UnicodeDecodeError:
            raise ValueError("invalid signature %r: not ASCII" % (signature,))
    if not isinstance(signature, str):
        raise TypeError("a signature must be a str, not %s" % type(signature).__name__)
    return signature


def parse_signature(signature: "Union[str, bytes]") -> "Tuple[Any, ...]":
    """The parsed complete types of `signature` (a tuple of trees)."""
    return _parse(_as_text(signature))[0]


def split_signature(signature: "Union[str, bytes]") -> "List[str]":
    """The complete types of `signature` as texts: "a{sv}i" -> ["a{sv}", "i"]."""
    return list(_parse(_as_text(signature))[1])


def _where(path):
    """The text of a location kept as nested pairs (parent, piece).

    A piece is text, an int (an index) or a 1-tuple (a dictionary key); it is
    formatted only here, when an error names it.
    """
    pieces = []
    while path:
        path, piece = path
        if isinstance(piece, int):
            piece = "[%d]" % piece
        elif isinstance(piece, tuple):
            piece = "[%r]" % (piece[0],)
        pieces.append(piece)
    return "".join(reversed(pieces)) or "value"


def _too_deep(path, depth):
    if depth >= MAX_NESTING:
        raise ValueError("%s: containers and variants nested deeper than %d"
                         % (_where(path), MAX_NESTING))


def _convert(tree, value, path, depth, fds=None):
    if isinstance(tree, str):
        if tree == "h" and fds is not None:
            return fds.add(value, _where(path))
        if tree in _FIXED_INT:
            if not isinstance(value, int):
                raise TypeError("%s: expected an int for %r, got %s"
                                % (_where(path), tree, type(value).__name__))
            low, high = _FIXED_INT[tree]
            if not low <= value <= high:
                raise OverflowError("%s: %d out of range for %r" % (_where(path), value, tree))
            return int(value)
        if tree == "b":
            # The encoder's rule: a bool or an exact int (any non-zero one is true).
            if type(value) is bool or type(value) is int:
                return bool(value)
            raise TypeError("%s: expected a bool, got %s" % (_where(path), type(value).__name__))
        if tree == "d":
            if isinstance(value, (int, float)):
                return float(value)
            raise TypeError("%s: expected a float, got %s" % (_where(path), type(value).__name__))
        if tree == "s":
            if not isinstance(value, str):
                raise TypeError("%s: expected a str, got %s" % (_where(path), type(value).__name__))
            if "\0" in value:
                raise ValueError("%s: a string cannot hold NUL" % _where(path))
            try:
                value.encode("utf-8")
            except UnicodeEncodeError:
                raise ValueError("%s: a string must be valid UTF-8 (no lone surrogates)"
                                 % _where(path))
            return value
        if tree == "o":
            if isinstance(value, (ObjectPath, Signature, bytes)):
                value = bytes(value).decode("ascii", "replace")
            try:
                validate_object_path(value)
            except TypeError:
                raise TypeError("%s: expected an object path, got %s"
                                % (_where(path), type(value).__name__))
            return value
        if tree == "g":
            if isinstance(value, (Signature, bytes)):
                value = _as_text(value)
            if not isinstance(value, str):
                raise TypeError("%s: expected a signature, got %s"
                                % (_where(path), type(value).__name__))
            parse_signature(value)
            return value
        if tree == "v":
            return _variant(value, path, depth, fds)
        raise AssertionError(tree)
    kind = tree[0]
    _too_deep(path, depth)
    depth += 1
    if kind == "a":
        element = tree[1]
        if element == "y" and isinstance(value, (bytes, bytearray, memoryview)):
            return bytes(value)
        if isinstance(value, (str, bytes, Mapping)) or not isinstance(
                value, Iterable):
            raise TypeError("%s: expected a sequence, got %s" % (_where(path), type(value).__name__))
        items = [_convert(element, item, (path, i), depth, fds)
                 for i, item in enumerate(value)]
        return bytes(items) if element == "y" else items
    if kind == "{":
        if isinstance(value, Mapping):
            pairs = value.items()
        elif isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
            raise TypeError("%s: expected a mapping, got %s" % (_where(path), type(value).__name__))
        else:
            pairs = value
        out = {}
        for pair in pairs:
            if not isinstance(pair, (tuple, list)) or len(pair) != 2:
                raise TypeError("%s: expected (key, value) pairs" % _where(path))
            key = _convert(tree[1], pair[0], (path, "[key]"), depth, fds)
            out[key] = _convert(tree[2], pair[1], (path, (key,)), depth, fds)
        return out
    if kind == "(":
        fields = tree[1:]
        if isinstance(value, (str, bytes, Mapping)) or not isinstance(
                value, Iterable):
            raise TypeError("%s: expected a tuple, got %s" % (_where(path), type(value).__name__))
        if not isinstance(value, Sequence):
            value = tuple(value)
        if len(value) != len(fields):
            raise TypeError("%s: expected %d fields, got %d"
                            % (_where(path), len(fields), len(value)))
        return tuple(_convert(f, v, (path, ".%d" % i), depth, fds)
                     for i, (f, v) in enumerate(zip(fields, value)))
    raise AssertionError(tree)


def guess(value: "Any", _depth: int = 0) -> str:
    """The signature the encoder gives a bare value sent in a variant."""
    if _depth > MAX_NESTING:
        raise ValueError("a value nested too deeply to send")
    if type(value) is bool:
        return "b"
    if isinstance(value, int):
        if -(2 ** 31) <= value < 2 ** 31:
            return "i"
        if -(2 ** 63) <= value < 2 ** 63:
            return "x"
        if 0 <= value < 2 ** 64:
            return "t"
        raise TypeError("Cannot guess a D-Bus signature for int %d: out of every integer range"
                        % value)
    if isinstance(value, float):
        return "d"
    if isinstance(value, str):
        return "s"
    if isinstance(value, ObjectPath):
        return "o"
    if isinstance(value, Signature):
        return "g"
    if isinstance(value, (bytes, bytearray)):
        return "ay"
    if _depth and isinstance(value, enforce_type):
        return "v"                # an item that carries its own signature
    if isinstance(value, list):
        if not value:
            raise TypeError("Cannot guess a D-Bus signature for an empty list")
        return "a" + guess(value[0], _depth + 1)
    if isinstance(value, tuple):
        if not value:
            raise TypeError("Cannot guess a D-Bus signature for an empty tuple")
        return "(" + "".join(guess(v, _depth + 1) for v in value) + ")"
    if isinstance(value, dict):
        return "a{sv}"
    raise TypeError("Cannot guess a D-Bus signature for type %s" % type(value).__name__)


def _variant(value, path, depth, fds=None):
    _too_deep(path, depth)
    if isinstance(value, enforce_type):
        sig = _as_text(value._signature)
        inner = value._value
    else:
        try:
            sig = guess(value)
        except TypeError as exc:
            raise TypeError("%s: %s" % (_where(path), exc))
        except ValueError as exc:
            raise ValueError("%s: %s" % (_where(path), exc))
        inner = value
    trees = parse_signature(sig)
    if len(trees) != 1:
        raise ValueError("%s: a variant holds exactly one complete type, not %r"
                         % (_where(path), sig))
    converted = _convert(trees[0], inner, (path, "<%s>" % sig), depth + 1, fds)
    if isinstance(value, Variant) and converted is inner:
        return value
    return Variant(sig, converted)


def convert_one(signature: "Union[str, bytes]", value: "Any", fds: "Any" = None) -> "Any":
    """`value` converted for one complete type (see convert for `fds`)."""
    trees = parse_signature(signature)
    if len(trees) != 1:
        raise ValueError("expected one complete type, not %r" % (signature,))
    return _convert(trees[0], value, (), 0, fds)


def convert(signature: "Union[str, bytes]", values: "Sequence[Any]",
            names: "Optional[Sequence[Optional[str]]]" = None, fds: "Any" = None) -> "List[Any]":
    """The list of `values` converted for the complete types of `signature`.

    With `fds` (a nolka.service.fds.OutgoingFds), every "h" is a file
    descriptor (an int or an object with fileno()) that `fds` takes a
    duplicate of, and the value written is its index; without, an "h" is the
    index itself.
    """
    trees = parse_signature(signature)
    values = list(values)
    if len(values) != len(trees):
        raise TypeError("expected %d argument%s for signature %r, got %d"
                        % (len(trees), "" if len(trees) == 1 else "s", _as_text(signature),
                           len(values)))
    out = []
    for i, (tree, value) in enumerate(zip(trees, values)):
        label = (names[i] if names and i < len(names) and names[i] else "argument %d" % i)
        out.append(_convert(tree, value, ((), label), 0, fds))
    return out


# -- shaping for the encoder ---------------------------------------------------------

# What the encoder raises for a value it refuses.
REFUSED = (TypeError, ValueError, OverflowError)

_LEAVES = frozenset([str, int, float, bool, bytes, type(None)])
_PLAIN = (str, int, float, bytes, bytearray, memoryview)
_SCAN_MAX = 1 << 20


def _holds_fd(values: "Any") -> bool:
    """Whether a variant in `values` (lists, tuples, dicts and variants, read
    without running user code) names an "h". Another mapping or iterable, a value
    nested too deeply or one of more than _SCAN_MAX items answers True: convert()
    then takes the descriptors or gives the verdict."""
    level = [values]
    seen = 0
    for _ in range(MAX_NESTING + 1):
        seen += len(level)
        if seen > _SCAN_MAX:
            return True
        inner = []          # type: List[Any]
        for value in level:
            kind = type(value)
            if kind in _LEAVES:
                continue
            if kind is dict:
                inner.extend(value.values())
            elif kind is list or kind is tuple:
                inner.extend(value)
            elif isinstance(value, enforce_type):
                sig = value._signature
                if "h" in (sig.decode("ascii", "replace") if isinstance(sig, bytes) else str(sig)):
                    return True
                inner.append(value._value)
            elif isinstance(value, dict):
                inner.extend(dict.values(value))
            elif isinstance(value, (list, tuple)):
                inner.extend(list.__iter__(value) if isinstance(value, list)
                             else tuple.__iter__(value))
            elif not isinstance(value, _PLAIN):
                return True     # another mapping or iterable: the walk reads it
        if not inner:
            return False
        level = inner
    return True


def shape(signature: "Union[str, bytes]", values: "Sequence[Any]",
          names: "Optional[Sequence[Optional[str]]]" = None, fds: "Any" = None) -> "List[Any]":
    """`values` as the encoder takes them for `signature`.

    With `fds` (an OutgoingFds) every "h", also one inside a variant, is a
    descriptor that `fds` takes a duplicate of, written as its index; those
    values are walked by convert(). Without a descriptor to take the values
    are given as they are: the encoder is their check (see refused).
    """
    if signature.__class__ is not str:
        signature = _as_text(signature)
    if fds is not None and ("h" in signature or ("v" in signature and _holds_fd(values))):
        return convert(signature, values, names, fds)
    return values if type(values) is list else list(values)


def shape_one(signature: "Union[str, bytes]", value: "Any", fds: "Any" = None) -> "Any":
    """`value` as the encoder takes it for one complete type (see shape)."""
    if signature.__class__ is not str:
        signature = _as_text(signature)
    if fds is not None and ("h" in signature or ("v" in signature and _holds_fd(value))):
        return convert_one(signature, value, fds)
    return value


def refused(signature: "Union[str, bytes]", values: "Sequence[Any]",
            names: "Optional[Sequence[Optional[str]]]", exc: BaseException) -> None:
    """Raises the located error for `values`, which the encoder refused with
    `exc`, when the checking walk finds the fault; returns when it finds none
    (the caller raises `exc` then)."""
    try:
        convert(signature, values, names)
    except REFUSED as located:
        raise located from exc
    except RecursionError:
        return


def refused_one(signature: "Union[str, bytes]", value: "Any", exc: BaseException) -> None:
    """refused() for the one value of a complete type (a property's)."""
    try:
        convert_one(signature, value)
    except REFUSED as located:
        raise located from exc
    except RecursionError:
        return
