"""The argparse parser of `nolka`, made from the tables of commands.py.

A subcommand's parser is filled in only when it is used, so that a command builds no more
than it runs; the man page and the shell completion fill in all of them (`full`).
"""

import argparse
import os
import sys

from .. import __version__
from .commands import (ARGUMENT_SYNTAX, COMMANDS, COMPLETIONS, DESCRIPTION, EPILOG, EXCLUSIVE,
                       GROUP_NAMES, OPTIONS, top_help)

PROG = "nolka"


def add_options(p, title):
    """The shared options of group `title` (see commands.OPTIONS), added to parser `p`."""
    rows = dict(OPTIONS)[title]
    group = p.add_argument_group(title)
    exclusive = group.add_mutually_exclusive_group() if any(
        row[0] in EXCLUSIVE for row in rows) else None
    for option, metavar, kind, text in rows:
        where = exclusive if option in EXCLUSIVE else group
        if metavar is None:
            action = where.add_argument(option, action="store_true", default=argparse.SUPPRESS,
                                        help=text)
        else:
            action = where.add_argument(option, metavar=metavar, type=kind,
                                        default=argparse.SUPPRESS, help=text)
        if option in COMPLETIONS:
            action.completions = COMPLETIONS[option]
    return group


def _columns():
    """The terminal's width as argparse would take it, without importing shutil for it (argparse
    makes a formatter for every argument it adds)."""
    try:
        return int(os.environ["COLUMNS"])
    except (KeyError, ValueError):
        pass
    try:
        return os.get_terminal_size(sys.__stdout__.fileno()).columns
    except (AttributeError, ValueError, OSError):
        return 80


class _Formatter(argparse.HelpFormatter):
    def __init__(self, prog, indent_increment=2, max_help_position=24, width=None):
        super().__init__(prog, indent_increment, max_help_position,
                         width if width is not None else _columns() - 2)


class _RawFormatter(_Formatter, argparse.RawDescriptionHelpFormatter):
    pass


class Parser(argparse.ArgumentParser):
    """An argparse parser whose errors are one line, and that fills itself in when first used."""

    pending = None   # a callable that adds the arguments, until it has run

    def __init__(self, *args, **kwargs):
        kwargs.setdefault("formatter_class", _Formatter)
        super().__init__(*args, **kwargs)

    def ready(self):
        pending, self.pending = self.pending, None
        if pending is not None:
            pending(self)
        return self

    def parse_known_args(self, args=None, namespace=None):
        self.ready()
        return super().parse_known_args(args, namespace)

    def format_help(self):
        self.ready()
        return super().format_help()

    def format_usage(self):
        self.ready()
        return super().format_usage()

    def error(self, message):
        self.exit(2, "%s: %s (see %s --help)\n" % (PROG, message, self.prog))


class TopParser(Parser):
    """The command's own parser: its help is commands.top_help, the one text of it."""

    def format_help(self):
        return top_help()


def _epilog(command):
    parts = []
    if command.details:
        parts.append(command.details)
    if command.name in ("call", "emit", "set-property"):
        parts.append(ARGUMENT_SYNTAX)
    if command.examples:
        parts.append("examples:\n" + "\n".join("  " + e for e in command.examples))
    return "\n\n".join(parts) or None


def _filler(command):
    def fill(p):
        if command.setup is not None:
            command.setup(p)
        for group in command.options:
            add_options(p, GROUP_NAMES[group])
    return fill


def build_parser(full=False):
    """The whole parser; with `full`, every subcommand's arguments are added at once."""
    parser = TopParser(prog=PROG, description=DESCRIPTION, epilog=EPILOG)
    for title, _ in OPTIONS:
        add_options(parser, title)
    parser.add_argument("--version", action="version", version="%s %s" % (PROG, __version__))
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    for command in COMMANDS:
        p = sub.add_parser(command.name, help=command.summary,
                           description=command.summary[0].upper() + command.summary[1:] + ".",
                           epilog=_epilog(command),
                           formatter_class=_RawFormatter)
        p.set_defaults(target=command.target)
        p.pending = _filler(command)
        if full:
            p.ready()
    return parser


def subparsers(parser):
    """{name: parser} of the subcommands, each filled in."""
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            return {name: p.ready() for name, p in action.choices.items()}
    return {}

