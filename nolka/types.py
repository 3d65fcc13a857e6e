"""Wrapper types for D-Bus values and the signature guess for variants."""

__all__ = ["ObjectPath", "Signature", "Variant", "enforce_type", "guess_signature"]

_INT32 = (-(2 ** 31), 2 ** 31 - 1)
_INT64 = (-(2 ** 63), 2 ** 63 - 1)
_UINT64_MAX = 2 ** 64 - 1


# ObjectPath and Signature are bytes subclasses written in C (nolka._values):
# their instances are immutable, class included.
from ._values import ObjectPath, Signature  # noqa: E402


class enforce_type:
    """A value written as a variant with the given signature."""

    __slots__ = ("_signature", "_value")

    def __init__(self, signature, value):
        if isinstance(signature, str):
            signature = signature.encode("ascii")
        if not isinstance(signature, (bytes, bytearray)):
            raise TypeError(
                "enforce_type signature must be bytes or str, not %s" % type(signature).__name__
            )
        self._signature = bytes(signature)
        self._value = value

    def __eq__(self, other):
        if not isinstance(other, enforce_type):
            return NotImplemented
        return (self._signature, self._value) == (other._signature, other._value)

    __hash__ = None

    def __reduce__(self):
        return (type(self), (self._signature, self._value))

    def __repr__(self):
        return "enforce_type(%r, %r)" % (self._signature, self._value)


class Variant(enforce_type):
    """A variant as the bus layer reads and writes it: its signature (text) and its value."""

    __slots__ = ()

    @property
    def signature(self):
        return self._signature.decode("ascii")

    @property
    def value(self):
        return self._value

    def __repr__(self):
        return "Variant(%r, %r)" % (self.signature, self._value)


def guess_signature(value):
    """The D-Bus signature a variant of `value` is written with."""
    if isinstance(value, bool):
        return b"b"
    if isinstance(value, int):
        if _INT32[0] <= value <= _INT32[1]:
            return b"i"
        if _INT64[0] <= value <= _INT64[1]:
            return b"x"
        if 0 <= value <= _UINT64_MAX:
            return b"t"
        raise TypeError("Cannot guess a D-Bus signature for int %d: out of every integer range"
                        % value)
    if isinstance(value, float):
        return b"d"
    if isinstance(value, str):
        return b"s"
    if isinstance(value, ObjectPath):
        return b"o"
    if isinstance(value, Signature):
        return b"g"
    if isinstance(value, bytes):
        return b"ay"
    if isinstance(value, enforce_type):
        return value._signature
    if isinstance(value, list):
        if not value:
            raise TypeError("Cannot guess a D-Bus signature for an empty list")
        return b"a" + guess_signature(value[0])
    if isinstance(value, tuple):
        return b"(" + b"".join(guess_signature(item) for item in value) + b")"
    raise TypeError("Cannot guess a D-Bus signature for type %s" % type(value).__name__)
