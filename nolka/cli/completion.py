"""Shell completion: the scripts for bash and zsh, and what they ask at each Tab.

The scripts are thin: they hand the command line to `nolka __complete`, which reads it with the
command's own parser and prints one candidate a line. Subcommands, options and their fixed
values come from the parser; bus names, object paths, interfaces and members from the bus, when
one is reachable within a short time (a private bus is never started for this).
"""

import argparse
import os
import shlex
import sys

from .parser import build_parser, subparsers

BUS_TIMEOUT = 2.0

BASH = r"""# bash completion for nolka; made by `nolka completion bash`
_nolka() {
    # One candidate a line, taken as it is (no word splitting, no globbing).
    mapfile -t COMPREPLY < <("${COMP_WORDS[0]}" __complete bash "$COMP_WORDBREAKS" \
        "${COMP_LINE:0:$COMP_POINT}" 2>/dev/null)
    if [[ ${COMPREPLY[0]} == "%(files)s" ]]; then
        # A file: bash's own completion, which quotes what it inserts.
        compopt -o filenames 2>/dev/null || true
        mapfile -t COMPREPLY < <(compgen -f -- "${COMP_WORDS[COMP_CWORD]}")
    elif [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == */ ]]; then
        compopt -o nospace 2>/dev/null || true   # an object path goes on
    fi
}
complete -F _nolka nolka
""" % {"files": "::files::"}

ZSH = r"""#compdef nolka
# zsh completion for nolka; made by `nolka completion zsh`
_nolka() {
    local -a found open whole
    found=("${(@f)$("${words[1]}" __complete words "${(@Q)words[2,CURRENT]}" 2>/dev/null)}")
    if [[ ${found[1]} == "::files::" ]]; then
        _files
        return
    fi
    open=(${(M)found:#*/})
    whole=(${found:#*/})
    (( ${#open} )) && compadd -Q -S '' -- "${open[@]}"
    (( ${#whole} )) && compadd -Q -- "${whole[@]}"
}
compdef _nolka nolka 2>/dev/null || true
"""

SCRIPTS = {"bash": BASH, "zsh": ZSH}
FILES = "::files::"   # what `__complete` prints when the shell should complete a file name


def cmd_completion(args):
    sys.stdout.write(SCRIPTS[args.shell])
    return 0


# What to offer ----------------------------------------------------------------------------------

def _takes_value(action):
    return action.nargs != 0 and action.option_strings


def _options(parser):
    found = {}
    for action in parser._actions:
        for option in action.option_strings:
            found[option] = action
    return found


def _positionals(parser):
    return [a for a in parser._actions
            if not a.option_strings and not isinstance(a, argparse._SubParsersAction)]


class _Line:
    """What the words before the cursor say: the subcommand, the option values, the
    positional values so far, and what the word at the cursor is."""

    def __init__(self, words):
        top = build_parser(full=True)
        self.commands = subparsers(top)
        self.parser = top
        self.command = None
        self.values = {}          # option dest -> value
        self.positionals = []     # the words taken as positionals after the subcommand
        self.pending = None       # the option whose value the current word is
        self.after_dashes = False
        options = _options(top)
        for word in words:
            if self.pending is not None:
                self.values[self.pending.dest] = word
                self.pending = None
                continue
            if word == "--" and not self.after_dashes:
                self.after_dashes = True
                continue
            if word.startswith("-") and not self.after_dashes and len(word) > 1:
                name, eq, value = word.partition("=")
                action = options.get(name)
                if action is None:
                    continue
                if _takes_value(action):
                    if eq:
                        self.values[action.dest] = value
                    else:
                        self.pending = action
                else:
                    self.values[action.dest] = True
                continue
            if self.command is None:
                if word in self.commands:
                    self.command = word
                    self.parser = self.commands[word]
                    options = _options(self.parser)
                continue
            self.positionals.append(word)

    def positional(self):
        """The positional action that the word at the cursor fills, or None."""
        index = len(self.positionals)
        for action in _positionals(self.parser):
            if action.nargs in ("*", "+", argparse.REMAINDER):
                return action
            if action.nargs in (None, "?"):
                if index == 0:
                    return action
                index -= 1
            elif isinstance(action.nargs, int):
                if index < action.nargs:
                    return action
                index -= action.nargs
        return None

    def given(self, dest):
        """The value of positional `dest` given before the cursor."""
        index = 0
        for action in _positionals(self.parser):
            if action.dest == dest:
                return self.positionals[index] if index < len(self.positionals) else None
            index += 1 if action.nargs in (None, "?") else 0
        return None


def candidates(words):
    """The completions of the last word of `words` (the words after the command's name)."""
    words = list(words) or [""]
    current = words[-1]
    line = _Line(words[:-1])
    if line.pending is not None:
        return _values(line, line.pending, current)
    if current.startswith("-") and not line.after_dashes:
        name, eq, value = current.partition("=")
        action = _options(line.parser).get(name)
        if eq and action is not None and _takes_value(action):
            return [name + "=" + v for v in _values(line, action, value)]
        return sorted(o for o in _options(line.parser) if o.startswith(current))
    if line.command is None:
        return [c for c in line.commands if c.startswith(current)]
    action = line.positional()
    if action is None:
        return []
    return _values(line, action, current)


def _values(line, action, current):
    fixed = getattr(action, "completions", None) or action.choices
    if fixed:
        return [str(c) for c in fixed if str(c).startswith(current)]
    dest = action.dest
    if dest in ("file", "pcap", "output", "files"):
        return [FILES]  # the shell knows files best, and how to quote them
    if dest in ("destination", "name", "dest"):
        return _from_bus(line, _names, current)
    if dest == "path":
        return _from_bus(line, _paths, current)
    if dest in ("method", "signal", "property"):
        return _from_bus(line, _members, current, dest)
    return []


def _from_bus(line, ask, current, *extra):
    try:
        bus = _connect(line)
    except Exception:
        return []
    if bus is None:
        return []
    try:
        return ask(bus, line, current, *extra)
    except Exception:  # a slow or odd service: nothing to offer
        return []
    finally:
        bus.close()


class _Bus:
    def __init__(self, conn):
        self.conn = conn

    def call(self, destination, path, interface, member, signature="", body=()):
        from .connection import call
        return call(self.conn, destination, path, interface, member, signature, body,
                    timeout=BUS_TIMEOUT).body

    def introspect(self, destination, path):
        from ..service import fetch_introspection
        return fetch_introspection(self.conn, destination, path, BUS_TIMEOUT)

    def close(self):
        self.conn.close()


def _connect(line):
    from .connection import SYSTEM_BUS_DEFAULT, connect
    values = line.values
    address = values.get("address")
    if not address:
        if values.get("system"):
            address = os.environ.get("DBUS_SYSTEM_BUS_ADDRESS") or SYSTEM_BUS_DEFAULT
        else:
            address = os.environ.get("DBUS_SESSION_BUS_ADDRESS")
    if not address:
        return None
    return _Bus(connect(address, BUS_TIMEOUT))


def _names(bus, line, current):
    from .connection import BUS_NAME, BUS_PATH
    names = set(bus.call(BUS_NAME, BUS_PATH, BUS_NAME, "ListNames")[0])
    try:
        names.update(bus.call(BUS_NAME, BUS_PATH, BUS_NAME, "ListActivatableNames")[0])
    except Exception:
        pass
    if not current.startswith(":"):
        names = {n for n in names if not n.startswith(":")}
    return sorted(n for n in names if n.startswith(current))


def _paths(bus, line, current):
    destination = line.given("destination")
    if not destination:
        return []
    folder = current[:current.rfind("/") + 1] if "/" in current else "/"
    node = bus.introspect(destination, folder.rstrip("/") or "/")
    found = []
    if folder.startswith(current) or folder == current:
        found.append(folder)
    for child in node.children:
        if child.name and (folder + child.name).startswith(current):
            found.append(folder + child.name)
    return sorted(set(found))


def _members(bus, line, current, kind):
    destination = line.given("destination")
    path = line.given("path")
    if not destination or not path:
        return []
    node = bus.introspect(destination, path)
    found = []
    for iface in node.interfaces:
        members = {"method": iface.methods, "signal": iface.signals,
                   "property": iface.properties}[kind]
        for member in members:
            text = "%s.%s" % (iface.name, member.name)
            if text.startswith(current):
                found.append(text)
    return sorted(found)


# What the scripts run ---------------------------------------------------------------------------

def _split(text):
    """The words of a (possibly unfinished) shell line, the last one being the cursor's."""
    for ending in ("", '"', "'"):
        try:
            words = shlex.split(text + ending)
        except ValueError:
            continue
        if not text or text[-1].isspace() and not ending:
            words.append("")
        return words
    return text.split() + ([""] if not text or text[-1].isspace() else [])


def complete_main(argv):
    """`nolka __complete bash WORDBREAKS LINE` or `nolka __complete words WORD...`."""
    if len(argv) >= 3 and argv[0] == "bash":
        words = _split(argv[2])[1:]
        breaks = argv[1]
    elif argv and argv[0] in ("words", "zsh"):
        words = argv[1:]
        breaks = ""
    else:
        sys.stderr.write("usage: nolka __complete bash WORDBREAKS LINE | words WORD...\n")
        return 2
    current = words[-1] if words else ""
    # bash replaces only what follows the last word-breaking character (':' of ':1.5').
    cut = max([current.rfind(c) for c in breaks if c not in " \t\n\"'"] + [-1]) + 1
    for candidate in candidates(words):
        sys.stdout.write((candidate if candidate == FILES else candidate[cut:]) + "\n")
    return 0
