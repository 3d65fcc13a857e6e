"""Cutting D-Bus signatures (as text) into complete types, for the GDBus
cross-check and its peer script; needs nothing but the standard library."""

BASIC = "ybnqiuxtdsog"
# Every one-code type: the basic ones, unix-fd indices and variants.
SINGLE = BASIC + "hv"


def type_length(sig, pos=0):
    """Length of the complete type starting at sig[pos]."""
    c = sig[pos]
    if c in SINGLE:
        return 1
    if c == "a":
        return 1 + type_length(sig, pos + 1)
    if c in "({":
        close = ")" if c == "(" else "}"
        end = pos + 1
        while sig[end] != close:
            end += type_length(sig, end)
        return end + 1 - pos
    raise ValueError("bad signature %r at %d" % (sig, pos))


def split(sig):
    """The complete types of `sig`, in order."""
    out, pos = [], 0
    while pos < len(sig):
        n = type_length(sig, pos)
        out.append(sig[pos:pos + n])
        pos += n
    return out
