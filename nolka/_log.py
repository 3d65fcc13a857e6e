"""The library layer's loggers, made real on first use.

Importing `logging` costs a command's start about ten milliseconds. A record below WARNING is
shown only by a program that configured logging, and such a program has imported it; until
something has, `debug` and `info` are dropped without importing it, as the default configuration
would drop them. Warnings and errors always go through the real logger of the same name.
"""

import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Dict

_STACK = {"stacklevel": 2} if sys.version_info >= (3, 8) else {}  # type: Dict[str, Any]


class LazyLogger:
    """A stand-in for `logging.getLogger(name)` that imports logging only when a record may show."""

    __slots__ = ("name", "_logger")

    def __init__(self, name: str) -> None:
        self.name = name
        self._logger = None  # type: Any

    def real(self) -> "Any":
        logger = self._logger
        if logger is None:
            import logging
            logger = self._logger = logging.getLogger(self.name)
        return logger

    def _quiet(self) -> bool:
        return self._logger is None and "logging" not in sys.modules

    def isEnabledFor(self, level: int) -> bool:
        if self._quiet() and level < 30:
            return False
        return bool(self.real().isEnabledFor(level))

    def debug(self, msg: object, *args: object, **kwargs: "Any") -> None:
        if not self._quiet():
            self.real().debug(msg, *args, **dict(_STACK, **kwargs))

    def info(self, msg: object, *args: object, **kwargs: "Any") -> None:
        if not self._quiet():
            self.real().info(msg, *args, **dict(_STACK, **kwargs))

    def warning(self, msg: object, *args: object, **kwargs: "Any") -> None:
        self.real().warning(msg, *args, **dict(_STACK, **kwargs))

    def error(self, msg: object, *args: object, **kwargs: "Any") -> None:
        self.real().error(msg, *args, **dict(_STACK, **kwargs))

    def exception(self, msg: object, *args: object, **kwargs: "Any") -> None:
        kwargs.setdefault("exc_info", True)
        self.real().error(msg, *args, **dict(_STACK, **kwargs))

    def __repr__(self) -> str:
        return "<LazyLogger %s>" % self.name


def get_logger(name: str) -> LazyLogger:
    return LazyLogger(name)
