"""The manual page, in roff, made from the parser's own help texts (`nolka man`)."""

import argparse
import sys

from .. import __version__
from .commands import COMMANDS, DESCRIPTION
from .parser import build_parser, subparsers

_SHARED = ("bus options", "output options")

_EXIT = [("0", "done"),
         ("1", "an error from the bus, a service or a file (an error reply, no such name, a "
               "timeout, an unreadable capture)"),
         ("2", "a mistake in the command line: an unknown option, a missing or extra argument, "
               "a bad name, path, signature or value"),
         ("128+N", "stopped by signal N after a clean stop (130 for SIGINT, 143 for SIGTERM)"),
         ("70", "a fault in nolka itself")]

_ENVIRONMENT = [
    ("DBUS_SESSION_BUS_ADDRESS", "the session bus; when it is not set and no bus is given, a "
                                 "private dbus-daemon is started for the command and stopped "
                                 "after it"),
    ("DBUS_SYSTEM_BUS_ADDRESS", "the system bus (default unix:path=/var/run/dbus/"
                                "system_bus_socket)"),
    ("NO_COLOR", "no colour, whatever --color auto would choose")]


def escape(text):
    """`text` safe as roff: backslashes, dashes, and a leading dot or quote."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    lines = []
    for line in text.split("\n"):
        if line.startswith((".", "'")):
            line = "\\&" + line
        lines.append(line)
    return "\n".join(lines)


def _option_head(action):
    names = ", ".join("\\fB%s\\fR" % escape(o) for o in action.option_strings)
    if action.option_strings:
        if action.nargs != 0:
            names += " \\fI%s\\fR" % escape(action.metavar or action.dest.upper())
        return names
    return "\\fI%s\\fR" % escape(action.metavar or action.dest)


def _actions(parser, titles):
    for group in parser._action_groups:
        shared = group.title in _SHARED
        if shared != (titles == "shared"):
            continue
        for action in group._group_actions:
            if isinstance(action, (argparse._HelpAction, argparse._SubParsersAction)):
                continue
            if action.help == argparse.SUPPRESS:
                continue
            yield action


def _entries(lines, actions):
    for action in actions:
        lines += [".TP", _option_head(action), escape(action.help or "")]


def _usage(parser):
    text = parser.format_usage().strip()
    if text.startswith("usage: "):
        text = text[len("usage: "):]
    return " ".join(text.split())


def render():
    parser = build_parser(full=True)
    commands = subparsers(parser)
    lines = ['.TH NOLKA 1 "" "nolka %s" "User Commands"' % escape(__version__),
             ".SH NAME", "nolka \\- talk to a D\\-Bus bus from the shell",
             ".SH SYNOPSIS",
             ".B nolka", "[\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fIARGUMENTS\\fR]",
             ".SH DESCRIPTION", escape(DESCRIPTION),
             ".PP", "The bus and output options may stand before or after the command.",
             ".SH OPTIONS"]
    _entries(lines, _actions(parser, "shared"))
    lines += [".SH COMMANDS"]
    for command in COMMANDS:
        sub = commands[command.name]
        lines += [".SS %s" % escape(command.name), ".B %s" % escape(_usage(sub)), ".PP",
                  escape(sub.description or "")]
        own = list(_actions(sub, "own"))
        if own:
            _entries(lines, own)
        if sub.epilog:
            lines += [".PP", ".nf", escape(sub.epilog), ".fi"]
    lines += [".SH EXIT STATUS"]
    for code, text in _EXIT:
        lines += [".TP", "\\fB%s\\fR" % escape(code), escape(text)]
    lines += [".SH ENVIRONMENT"]
    for name, text in _ENVIRONMENT:
        lines += [".TP", "\\fB%s\\fR" % escape(name), escape(text)]
    lines += [".SH SEE ALSO", "gdbus(1), busctl(1), dbus\\-monitor(1), dbus\\-send(1)"]
    return "\n".join(lines) + "\n"


def cmd_man(args):
    sys.stdout.write(render())
    return 0
