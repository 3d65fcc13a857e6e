"""The `nolka` command: talk to a D-Bus bus from the shell.

`main` parses the command line (parser.py), imports the module of the chosen subcommand and runs
it, and turns every way it can end into an exit status and at most one line on standard error:
0 done, 1 an error from the bus, a peer or a file, 2 a mistake in the command line, 128+N after a
clean stop by signal N (SIGINT, SIGTERM, SIGHUP), 70 a fault of ours.
"""

import _signal as signal   # signal's functions, without the enums it builds on import
import os
import sys

from .commands import DEFAULTS, EXCLUSIVE, OPTIONS
from .errors import CommandError, UsageError

__all__ = ["main", "build_parser"]

_STOP_SIGNALS = ("SIGTERM", "SIGHUP")


def _notice(text):
    sys.stderr.write("nolka: %s\n" % text)
    sys.stderr.flush()


class _Stopped(BaseException):
    """A stop signal came; raised where the program is, so that cleanups run."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _stop(signum, frame):
    raise _Stopped(signum)


def _catch_stop_signals():
    for name in _STOP_SIGNALS:
        number = getattr(signal, name, None)
        if number is None:
            continue
        try:
            # One that the caller made us ignore stays ignored, as SIGINT does.
            if signal.getsignal(number) != signal.SIG_IGN:
                signal.signal(number, _stop)
        except (ValueError, OSError):
            pass  # not the main thread


def apply_defaults(args):
    """Fills in the options that were not given (they may come before or after the
    subcommand, so the parser leaves them out)."""
    args.given = set()
    for name, value in DEFAULTS:
        if hasattr(args, name):
            args.given.add(name)
        else:
            setattr(args, name, value)
    if sum([bool(args.session), bool(args.system), args.address is not None,
            args.peer is not None]) > 1:
        raise UsageError("give only one of --session, --system, --address and --peer")
    if args.peer is not None:
        from .connection import check_peer
        check_peer(args)
    return args


class Namespace:
    """The parsed command line, as argparse's Namespace holds it."""

    def __init__(self, **kwargs):
        self.__dict__.update(kwargs)

    def __repr__(self):
        return "Namespace(%s)" % ", ".join("%s=%r" % item for item in sorted(vars(self).items()))


# option -> (takes a value, conversion), for the shared options of every group.
_OPTIONS = {option: (metavar is not None, kind)
            for _, rows in OPTIONS for option, metavar, kind, _ in rows}
# The commands taken without argparse: command -> (its module:function, the names of its
# words, whether more words may follow (call's SIGNATURE and ARGs), its own flags).
_QUICK = {
    "call": ("calls:cmd_call", ("destination", "path", "method"), True, ()),
    "get-property": ("calls:cmd_get_property", ("destination", "path", "property"), False, ()),
    "list": ("calls:cmd_list", (), False, ("--activatable",)),
}


def quick_parse(argv):
    """The arguments of a common command line (call, get-property, list), as argparse would
    give them, without argparse (importing it costs more than half the interpreter's start);
    None when the line is anything else, so that argparse parses it, tells its errors and
    writes its help.

    Taken: the shared options, each once, before or after the command but before its first
    word, or after its last; --opt=value; the command's own flags after it; then its words
    (for call DEST PATH INTERFACE.MEMBER [SIGNATURE] [ARG...]), none of them beginning with
    "-" (a lone "-" may). Left to argparse: every other option or word beginning with "-"
    (-h, --, abbreviations, negative numbers), an option given twice or with another of its
    exclusive group, a value it would refuse, too few or too many words."""
    found = {}
    words = []
    command = None
    closed = False      # an option came after the words: no more words
    i = 0
    while i < len(argv):
        word = argv[i]
        i += 1
        if word.startswith("-") and word != "-":
            name, eq, value = word.partition("=")
            row = _OPTIONS.get(name)
            if row is None and command is not None and name in _QUICK[command][3]:
                row = (False, None)
            if row is None or name in found:
                return None
            takes, kind = row
            if not takes:
                if eq:
                    return None
                value = True
            elif not eq:
                if i >= len(argv) or argv[i].startswith("-"):
                    return None
                value = argv[i]
                i += 1
            if kind is not None:
                try:
                    value = kind(value)
                except Exception:
                    return None
            found[name] = value
            closed = bool(words)
        elif command is None:
            if word not in _QUICK:
                return None
            command = word
        elif closed:
            return None
        else:
            words.append(word)
    if command is None or sum(1 for name in found if name in EXCLUSIVE) > 1:
        return None
    target, names, more, flags = _QUICK[command]
    if len(words) < len(names) or (len(words) > len(names) and not more):
        return None
    args = Namespace(command=command, target=target)
    for name, value in zip(names, words):
        setattr(args, name, value)
    if more:
        args.signature = words[3] if len(words) > 3 else None
        args.args = words[4:]
    for flag in flags:
        setattr(args, flag[2:], False)
    for name, value in found.items():
        setattr(args, name[2:], value)
    return args


def _function(args):
    func = getattr(args, "func", None)
    if func is not None:
        return func
    module, name = args.target.split(":")
    # __import__, not importlib.import_module: -X importtime then shows the module too.
    __import__("nolka.cli." + module)
    return getattr(sys.modules["nolka.cli." + module], name)


def build_parser(full=False):
    """The argparse parser of the command (see parser.py)."""
    from .parser import build_parser
    return build_parser(full)


def _run(argv):
    if argv and argv[0] == "__complete":
        # What the shell completion scripts run at each Tab.
        from .completion import complete_main
        return complete_main(argv[1:])
    if argv == ["--version"]:
        from .. import __version__
        sys.stdout.write("nolka %s\n" % __version__)   # as argparse's version action writes it
        return 0
    if argv in ([], ["-h"], ["--help"]):
        # The commonest help needs no parser.
        from .commands import top_help
        (sys.stdout if argv else sys.stderr).write(top_help())
        return 2 if not argv else 0
    args = quick_parse(argv)
    if args is None:
        args = build_parser().parse_args(argv)
    if getattr(args, "command", None) is None:
        sys.stderr.write(build_parser().format_help())
        return 2
    return _function(args)(apply_defaults(args))


def _bus_error(exc):
    errors = sys.modules.get("nolka.bus.errors")
    return errors is not None and isinstance(exc, errors.DBusError)


def _report(exc):
    """The exit status for `exc`, told in one line."""
    if isinstance(exc, CommandError):
        _notice(str(exc))
        return exc.status
    if _bus_error(exc):
        text = (getattr(exc, "text", None) or "").strip()
        _notice("%s%s" % (exc.name, ": " + text if text else ""))
        return 1
    if isinstance(exc, BrokenPipeError):
        # The reader went away (`nolka monitor | head`): leave quietly, and let the
        # interpreter's last flush go nowhere.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        except (OSError, ValueError):
            pass
        return 0
    if isinstance(exc, (OSError, ValueError, TypeError, OverflowError)):
        _notice(str(exc).strip() or type(exc).__name__)
        return 1
    _notice("internal error: %s: %s" % (type(exc).__name__, exc))
    return 70


def main(argv=None):
    """Runs the command with `argv` (default: sys.argv[1:]); returns its exit status."""
    if argv is None:
        argv = sys.argv[1:]
    _catch_stop_signals()
    try:
        return _run(list(argv))
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    except _Stopped as stop:
        return 128 + stop.signum
    except Exception as exc:  # never a traceback: one line and a status
        try:
            return _report(exc)
        except (KeyboardInterrupt, _Stopped) as stop:
            return 128 + getattr(stop, "signum", signal.SIGINT)
