"""Writing to the terminal: lines, JSON, notices on standard error, and colour."""

import os
import sys

from .values import PLAIN, Style


def out(text=""):
    sys.stdout.write(text + "\n")


def notice(text):
    sys.stderr.write("nolka: %s\n" % text)
    sys.stderr.flush()


def print_json(data):
    import json   # only for --json: a command's start does not pay for it
    out(json.dumps(data, ensure_ascii=False, sort_keys=False))


def style(args):
    if args.color == "always":
        return Style(True)
    if args.color == "never" or os.environ.get("NO_COLOR") or os.environ.get("TERM") == "dumb":
        return PLAIN
    return Style(sys.stdout.isatty())
