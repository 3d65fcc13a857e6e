"""Match rules: written for the bus's AddMatch, and checked locally for routing."""

import operator
import re

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple, Union

from nolka.bus import _codec
from nolka.constants import TYPE_NAMES

__all__ = ["MatchRule", "MatchRuleError"]

_TYPES = {name: code for code, name in TYPE_NAMES.items()}
_ARG_KEY = re.compile(r"arg([0-9]{1,2})(path)?\Z")


class MatchRuleError(ValueError):
    """A match rule that cannot be parsed or holds an invalid value."""


def _quote(value: str) -> str:
    return "'" + value.replace("'", "'\\''") + "'"


def _parse_pairs(text: str) -> "List[Tuple[str, str]]":
    """Splits a rule into (key, value) pairs, undoing its quoting."""
    pairs = []
    i, n = 0, len(text)
    while i < n:
        eq = text.find("=", i)
        if eq < 0:
            raise MatchRuleError("match rule %r: %r is not key=value" % (text, text[i:]))
        key = text[i:eq].strip()
        i = eq + 1
        value = []
        while i < n and text[i] != ",":
            c = text[i]
            if c == "'":
                end = text.find("'", i + 1)
                if end < 0:
                    raise MatchRuleError("match rule %r: unclosed quote" % text)
                value.append(text[i + 1:end])
                i = end + 1
            elif c == "\\" and text[i + 1:i + 2] == "'":
                value.append("'")
                i += 2
            else:
                value.append(c)
                i += 1
        pairs.append((key, "".join(value)))
        i += 1
    return pairs


class MatchRule:
    """Which messages a subscription wants.

    Keywords: type ("signal", "method_call", "method_return", "error"),
    sender, interface, member, path, path_namespace, destination,
    args ({index: str}, argN), arg_paths ({index: str}, argNpath),
    arg0namespace, eavesdrop (bool). ``str(rule)`` is the text for AddMatch;
    ``MatchRule.parse(text)`` reads one back. A rule is not changed once made.
    """

    __slots__ = ("type", "sender", "interface", "member", "path", "path_namespace",
                 "destination", "args", "arg_paths", "arg0namespace", "eavesdrop",
                 "_get", "_want", "_by_owner", "_rest")

    _get: "Optional[Callable[[Any], Any]]"

    def __init__(self, type: "Optional[str]" = None, sender: "Optional[str]" = None,
                 interface: "Optional[str]" = None, member: "Optional[str]" = None,
                 path: "Optional[str]" = None, path_namespace: "Optional[str]" = None,
                 destination: "Optional[str]" = None, args: "Optional[Mapping[int, str]]" = None,
                 arg_paths: "Optional[Mapping[int, str]]" = None,
                 arg0namespace: "Optional[str]" = None,
                 eavesdrop: "Optional[bool]" = None) -> None:
        if type is not None and type not in _TYPES:
            raise MatchRuleError("match rule type must be one of %s, not %r"
                                 % (", ".join(sorted(_TYPES)), type))
        checks = ((sender, _codec.validate_bus_name, "sender"),
                  (interface, _codec.validate_interface_name, "interface"),
                  (member, _codec.validate_member_name, "member"),
                  (path, _codec.validate_object_path, "path"),
                  (path_namespace, _codec.validate_object_path, "path_namespace"),
                  (destination, _codec.validate_bus_name, "destination"))
        for value, check, what in checks:
            if value is not None:
                try:
                    check(value)
                except (ValueError, TypeError) as exc:
                    raise MatchRuleError("match rule %s: %s" % (what, exc))
        if path is not None and path_namespace is not None:
            raise MatchRuleError("match rule cannot have both path and path_namespace")
        if arg0namespace is not None:
            ok = all(re.match(r"[A-Za-z_-][A-Za-z0-9_-]*\Z", p) for p in arg0namespace.split("."))
            if not ok:
                raise MatchRuleError("match rule arg0namespace %r is not a name" % arg0namespace)
        self.args = {}            # type: Dict[int, str]
        self.arg_paths = {}       # type: Dict[int, str]
        for target, given in ((self.args, args), (self.arg_paths, arg_paths)):
            for index, value in (given or {}).items():
                if not isinstance(index, int) or not 0 <= index <= 63:
                    raise MatchRuleError("match rule argument index %r is not in 0..63" % (index,))
                if not isinstance(value, str):
                    raise MatchRuleError("match rule argument %d must be str" % index)
                target[index] = value
        self.type = type
        self.sender = sender
        self.interface = interface
        self.member = member
        self.path = path
        self.path_namespace = path_namespace
        self.destination = destination
        self.arg0namespace = arg0namespace
        self.eavesdrop = eavesdrop
        self._compile()

    def _compile(self) -> None:
        # The criteria a message field must equal, checked with one attrgetter.
        exact = []                # type: List[Tuple[str, Any]]
        if self.type is not None:
            exact.append(("message_type", _TYPES[self.type]))
        for name in ("interface", "member", "path", "destination"):
            if getattr(self, name) is not None:
                exact.append((name, getattr(self, name)))
        sender = self.sender
        self._by_owner = sender is not None and not sender.startswith(":") \
            and sender != "org.freedesktop.DBus"
        if sender is not None and not self._by_owner:
            exact.append(("sender", sender))
        if exact:
            self._get = operator.attrgetter(*[name for name, _ in exact])
            self._want = tuple(v for _, v in exact) if len(exact) > 1 else exact[0][1]
        else:
            self._get = None
        self._rest = self._by_owner or self.path_namespace is not None or bool(
            self.args or self.arg_paths) or self.arg0namespace is not None

    @classmethod
    def parse(cls, text: "Union[str, MatchRule]") -> "MatchRule":
        """The rule written as `text` (the AddMatch syntax)."""
        if isinstance(text, MatchRule):
            return text
        kwargs = {}               # type: Dict[str, Any]
        args, arg_paths = {}, {}  # type: Dict[int, str], Dict[int, str]
        for key, value in _parse_pairs(text):
            m = _ARG_KEY.match(key)
            if m:
                (arg_paths if m.group(2) else args)[int(m.group(1))] = value
            elif key in ("type", "sender", "interface", "member", "path", "path_namespace",
                         "destination", "arg0namespace"):
                if key in kwargs:
                    raise MatchRuleError("match rule %r: key %r given twice" % (text, key))
                kwargs[key] = value
            elif key == "eavesdrop":
                if value not in ("true", "false"):
                    raise MatchRuleError("match rule %r: eavesdrop must be true or false" % text)
                kwargs[key] = value == "true"
            else:
                raise MatchRuleError("match rule %r: unknown key %r" % (text, key))
        return cls(args=args, arg_paths=arg_paths, **kwargs)

    def __str__(self) -> str:
        parts = []
        for key in ("type", "sender", "interface", "member", "path", "path_namespace",
                    "destination"):
            value = getattr(self, key)
            if value is not None:
                parts.append("%s=%s" % (key, _quote(value)))
        for index in sorted(self.args):
            parts.append("arg%d=%s" % (index, _quote(self.args[index])))
        for index in sorted(self.arg_paths):
            parts.append("arg%dpath=%s" % (index, _quote(self.arg_paths[index])))
        if self.arg0namespace is not None:
            parts.append("arg0namespace=%s" % _quote(self.arg0namespace))
        if self.eavesdrop is not None:
            parts.append("eavesdrop=%s" % ("true" if self.eavesdrop else "false"))
        return ",".join(parts)

    def __repr__(self) -> str:
        return "MatchRule(%r)" % str(self)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, MatchRule):
            return NotImplemented
        return str(self) == str(other)

    def __hash__(self) -> int:
        return hash(str(self))

    def matches(self, msg: "Any", owners: "Optional[Mapping[str, Optional[str]]]" = None) -> bool:
        """Whether `msg` satisfies the rule. `owners` maps well-known names to the
        unique name owning them, for rules whose sender is a well-known name."""
        if self._get is not None and self._get(msg) != self._want:
            return False
        if not self._rest:
            return True
        if self._by_owner and msg.sender != self.sender:
            if owners is None or owners.get(self.sender or "") != msg.sender \
                    or msg.sender is None:
                return False
        if self.path_namespace is not None:
            ns, path = self.path_namespace, msg.path
            if path is None or not (ns == "/" or path == ns or path.startswith(ns + "/")):
                return False
        if self.args or self.arg_paths or self.arg0namespace is not None:
            body = msg.body
            for index, want in self.args.items():
                if index >= len(body) or not isinstance(body[index], str) \
                        or msg.signature and _arg_code(msg.signature, index) != "s":
                    return False
                if body[index] != want:
                    return False
            for index, want in self.arg_paths.items():
                if index >= len(body) or not isinstance(body[index], str):
                    return False
                got = body[index]
                if not (got == want or (want.endswith("/") and got.startswith(want))
                        or (got.endswith("/") and want.startswith(got))):
                    return False
            if self.arg0namespace is not None:
                ns = self.arg0namespace
                if not body or not isinstance(body[0], str):
                    return False
                if not (body[0] == ns or body[0].startswith(ns + ".")):
                    return False
        return True


def _arg_code(signature: str, index: int) -> "Optional[str]":
    """The first type code of body argument `index` in `signature` (None past the end)."""
    n, depth, in_array = 0, 0, False
    for c in signature:
        if depth == 0 and not in_array:
            if n == index:
                return c
            n += 1
        if c == "a":
            in_array = True
            continue
        in_array = False
        if c in "({":
            depth += 1
        elif c in ")}":
            depth -= 1
    return None
