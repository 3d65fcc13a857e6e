"""What the `nolka` command is made of: its subcommands, options and help texts, as data.

Each subcommand is one row of COMMANDS: its name, a one-line summary, where its code lives
("module:function" under nolka.cli, imported only when it runs), which option groups it takes,
a function that adds its own arguments, and the examples of its --help. Each shared option is
one row of OPTIONS. parser.py makes the argparse parser of these; `top_help` writes the
command's own --help from them without argparse (which costs more than a third of the
interpreter's start), so that `nolka --help` is quick. The man page and the shell completion
read the parser.
"""

PROG = "nolka"
DESCRIPTION = ("Talk to a D-Bus bus: list names, call methods, read and set properties, emit "
               "signals, wait for names, introspect objects, monitor and decode traffic.")

ARGUMENT_SYNTAX = """\
arguments, one word per complete type of the signature:
  y n q i u x t      integers: 42, -5, 0x1f
  d                  a number: 2.5, 1e-3
  b                  true or false (also yes/no, on/off, 1/0)
  s o g              the word itself, as it is: it is never read as JSON
  ay                 a text, sent as its UTF-8 bytes, or a JSON list of numbers: '[0, 255]'
  a.. (..)           JSON lists: as '["a", "b"]', (ob) '["/p", true]'
  a{..}              JSON objects: a{sv} '{"on": true}'; keys are converted to the key type
                     (a{is} '{"1": "one"}')
  v                  JSON with its type guessed (1 i, 1.5 d, "x" s, true b, [..] an array,
                     {..} a{sv}), or '{"signature": "t", "value": 5}' to name it; a word
                     that is not JSON is a string
  inside JSON lists and objects strings are JSON strings: '["a b", "c"]'
  put -- before the arguments when one begins with -"""


class Command:
    """One subcommand: see the module's docstring."""

    def __init__(self, name, summary, target, setup=None, options=("bus", "output"),
                 examples=(), details=""):
        self.name = name
        self.summary = summary
        self.target = target
        self.setup = setup
        self.options = options
        self.examples = examples
        self.details = details


# Shared options ------------------------------------------------------------------------------
# Every option has default=SUPPRESS, so that it may stand before or after the subcommand;
# main.apply_defaults fills in what was not given.

DEFAULTS = (("session", False), ("system", False), ("address", None), ("peer", None),
            ("timeout", 25.0),
            ("json", False), ("color", "auto"))


def _invalid(text):
    import argparse  # loaded already: these run while argparse parses
    return argparse.ArgumentTypeError(text)


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise _invalid("not a number of seconds: %r" % text)
    if not value > 0 or value == float("inf"):
        raise _invalid("the timeout must be a positive number of seconds")
    return value


def count(text):
    try:
        value = int(text)
    except ValueError:
        raise _invalid("not a whole number: %r" % text)
    if value < 1:
        raise _invalid("the count must be at least 1")
    return value


COLOURS = ("auto", "always", "never")


def colour(text):
    if text not in COLOURS:
        raise _invalid("%r is not auto, always or never" % text)
    return text


# group title -> rows of (option, metavar or None for a flag, type, help); the first three of
# "bus options" exclude each other.
OPTIONS = [
    ("bus options", [
        ("--session", None, None,
         "the session bus (the default; a private one when none is set)"),
        ("--system", None, None, "the system bus"),
        ("--address", "ADDR", None, "the bus at this D-Bus address"),
        ("--peer", "ADDR", None,
         "no bus: one peer (a peer-to-peer server) at this address; DEST is then - (a peer "
         "has no names)"),
        ("--timeout", "SECONDS", seconds, "how long to wait for each reply (default 25)"),
    ]),
    ("output options", [
        ("--json", None, None, "print JSON instead of text"),
        ("--color", "WHEN", colour,
         "colour the output: auto (the default, on a terminal only), always or never"),
    ]),
]
EXCLUSIVE = ("--session", "--system", "--address", "--peer")
COMPLETIONS = {"--color": COLOURS}   # fixed values for the shell completion
GROUP_NAMES = {"bus": "bus options", "output": "output options"}


EPILOG = ("Each command has --help. Exit status: 0 done, 1 an error from the bus or a peer, "
          "2 a mistake in the command line, 128+N stopped by signal N (130 for Ctrl-C).")

# The subcommands' own arguments ---------------------------------------------------------------

def _dest(p, what="the bus name of the service (a well-known name or a unique :1.N)"):
    p.add_argument("destination", metavar="DEST", help=what)


def _path(p, what="the object path, such as /org/example/Object"):
    p.add_argument("path", metavar="PATH", help=what)


def _words(p, member):
    p.add_argument("signature", metavar="SIGNATURE", nargs="?",
                   help="the arguments' D-Bus signature, such as 'sa{sv}'; left out (or -), it "
                        "is taken from the object's introspection" if member == "method" else
                        "the arguments' D-Bus signature, such as 'sa{sv}'")
    p.add_argument("args", metavar="ARG", nargs="*", default=[],
                   help="one per complete type of the signature (see below)")


def _list(p):
    p.add_argument("--activatable", action="store_true",
                   help="also the names the bus can start a service for")


def _call(p):
    _dest(p)
    _path(p)
    p.add_argument("method", metavar="INTERFACE.MEMBER", help="the interface and the method")
    _words(p, "method")


def _get_property(p):
    _dest(p)
    _path(p)
    p.add_argument("property", metavar="INTERFACE.PROPERTY",
                   help="the interface and the property")


def _set_property(p):
    _get_property(p)
    p.add_argument("words", metavar="[SIGNATURE] VALUE", nargs="+",
                   help="the value, one word as for call; with its signature before it, or "
                        "alone, and then its type is taken from the object's introspection")


def _emit(p):
    p.add_argument("--destination", metavar="DEST", help="send it to this name only")
    _path(p, "the object path the signal comes from")
    p.add_argument("signal", metavar="INTERFACE.MEMBER", help="the interface and the signal")
    _words(p, "signal")


def _wait(p):
    p.add_argument("name", metavar="NAME", help="the bus name to wait for")
    p.add_argument("--gone", action="store_true", help="wait until the name has no owner")


def _introspect(p):
    _dest(p)
    _path(p, "the object path (/ for the root of the service)")
    p.add_argument("--no-values", action="store_true", help="do not read the properties")


def _tree(p):
    _dest(p)
    p.add_argument("path", metavar="PATH", nargs="?", default="/",
                   help="where to start (default /)")


def _monitor(p):
    p.add_argument("match", metavar="MATCH", nargs="*",
                   help="match rules such as \"type='signal',interface='org.example.I'\" (every "
                        "message when none is given)")
    p.add_argument("--pcap", metavar="FILE", help="also write a pcap capture to FILE "
                                                  "(- for standard output, instead of text)")
    p.add_argument("--binary", action="store_true",
                   help="write the messages' bytes to standard output instead of text")
    p.add_argument("--count", type=count, metavar="N", help="stop after N messages")


def _decode(p):
    p.add_argument("file", metavar="FILE", nargs="?",
                   help="the capture: pcap, dbus-monitor --binary or whole messages one after "
                        "another (default: standard input)")


def _serve(p):
    from .serve import add_arguments
    add_arguments(p)


def _completion(p):
    p.add_argument("shell", metavar="SHELL", choices=("bash", "zsh"), help="bash or zsh")


def _codegen(p):
    from ..codegen.command import add_command

    def add(name, help_text, func):
        p.set_defaults(func=func)
        return p
    add_command(add)


COMMANDS = [
    Command("list", "list the names on the bus with their owners and process ids",
            "calls:cmd_list", _list,
            examples=["nolka list", "nolka --system list --activatable", "nolka list --json"]),
    Command("call", "call a method and print its reply", "calls:cmd_call", _call,
            details="SIGNATURE is the first word after the method when it reads as a D-Bus "
                    "signature.\nLeft out, given as -, or when the first word is not a "
                    "signature, the signature is\ntaken from the object's introspection and "
                    "every word is an argument.\nThe reply's values are printed one a line, "
                    "each after its signature.",
            examples=[
                "nolka call org.freedesktop.DBus /org/freedesktop/DBus "
                "org.freedesktop.DBus.GetNameOwner s org.freedesktop.DBus",
                "nolka call org.example.Service /org/example/Object org.example.Iface.Echo "
                "hello   # signature from introspection",
                "nolka call org.example.Service / org.example.Iface.Set 'sa{sv}' door "
                "'{\"open\": true, \"count\": {\"signature\": \"u\", \"value\": 3}}'",
                "nolka call org.example.Service / org.example.Iface.Shift x -- -5"]),
    Command("get-property", "print the value of a property", "calls:cmd_get_property",
            _get_property,
            examples=["nolka get-property org.freedesktop.DBus /org/freedesktop/DBus "
                      "org.freedesktop.DBus.Features",
                      "nolka --json get-property org.example.Service /org/example/Object "
                      "org.example.Iface.Count"]),
    Command("set-property", "set the value of a property", "calls:cmd_set_property",
            _set_property,
            examples=["nolka set-property org.example.Service /org/example/Object "
                      "org.example.Iface.Label hello",
                      "nolka set-property org.example.Service /org/example/Object "
                      "org.example.Iface.Sizes 'a{si}' '{\"small\": 1}'"]),
    Command("emit", "send a signal", "calls:cmd_emit", _emit,
            examples=["nolka emit /org/example org.example.Demo.Changed 'sa{sv}' door "
                      "'{\"open\": true}'",
                      "nolka emit --destination :1.42 /org/example org.example.Demo.Ping"]),
    Command("wait", "wait until a name is on the bus (or, with --gone, off it)", "calls:cmd_wait",
            _wait, details="Without --timeout it waits for ever; with it, it fails after that "
                           "many seconds.",
            examples=["nolka wait org.example.Service --timeout 10 && nolka call "
                      "org.example.Service ...",
                      "nolka wait --gone org.example.Service"]),
    Command("introspect", "show the interfaces of an object, with argument names and property "
            "values", "objects:cmd_introspect", _introspect,
            details="An object that the service does not have is an error.",
            examples=["nolka introspect org.freedesktop.DBus /org/freedesktop/DBus",
                      "nolka introspect --json --no-values org.example.Service /"]),
    Command("tree", "list the object paths of a service", "objects:cmd_tree", _tree,
            examples=["nolka tree org.example.Service",
                      "nolka --json tree org.example.Service /org/example"]),
    Command("monitor", "print every message on the bus until interrupted", "traffic:cmd_monitor",
            _monitor, details="Each message is printed with the time it came and its flags.",
            examples=["nolka monitor \"type='signal'\"",
                      "nolka monitor --json --pcap capture.pcap "
                      "\"sender='org.example.Service'\"",
                      "nolka monitor --count 1 \"member='NameOwnerChanged'\""]),
    Command("decode", "print the messages of a capture (pcap, dbus-monitor --binary, or raw "
            "messages)", "traffic:cmd_decode", _decode, options=("output",),
            details="A pcap capture gives each message's time; raw messages have none.",
            examples=["nolka decode capture.pcap",
                      "dbus-monitor --binary | nolka decode --json"]),
    Command("bus", "start a private dbus-daemon, print its address, keep it until interrupted",
            "daemon:cmd_bus", options=(),
            examples=["nolka bus &   # then DBUS_SESSION_BUS_ADDRESS=<the address it printed>"]),
    Command("codegen", "write typed Python clients (or service skeletons) from introspection XML",
            None, _codegen,
            examples=["nolka codegen --dest org.example.Service --path /org/example/Object "
                      "-o client.py",
                      "nolka codegen --service interface.xml -o skeleton.py"]),
    Command("serve", "serve an echo object on a peer-to-peer server (no bus) until interrupted",
            "serve:cmd_serve", _serve, options=(),
            details="It prints the address to connect to, with the server's GUID, and "
                    "exports\n/org/nolka/Echo (org.nolka.Echo: Echo(v) -> v; Say(s) sends the "
                    "signal Said(s)\nto every client) on each client's connection.",
            examples=["nolka serve   # then: nolka call --peer ADDRESS - /org/nolka/Echo "
                      "org.nolka.Echo.Echo v 42",
                      "nolka serve --listen tcp:host=127.0.0.1,port=0"]),
    Command("completion", "print the shell completion script for bash or zsh",
            "completion:cmd_completion", _completion, options=(),
            examples=["nolka completion bash > ~/.local/share/bash-completion/completions/nolka",
                      "nolka completion zsh > ~/.zfunc/_nolka   # with ~/.zfunc on $fpath"]),
    Command("man", "print the manual page (roff), made from these help texts",
            "manpage:cmd_man", options=(),
            examples=["nolka man | man -l -",
                      "nolka man > /usr/local/share/man/man1/nolka.1"]),
]

BY_NAME = {c.name: c for c in COMMANDS}


# The command's own --help --------------------------------------------------------------------

def _wrap(text, indent, width=79):
    lines, line = [], ""
    for word in text.split():
        if line and len(indent) + len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = line + " " + word if line else word
    lines.append(line)
    return ("\n" + indent).join(lines)


def _row(head, text, column=22):
    if len(head) + 2 >= column:
        return "  %s\n%s%s" % (head, " " * column, _wrap(text, " " * column))
    return "  %-*s%s" % (column - 2, head, _wrap(text, " " * column))


def top_help():
    """The text of `nolka --help`."""
    parts = ["usage: nolka [OPTIONS] COMMAND [ARGUMENTS]   (options before or after COMMAND)",
             _wrap(DESCRIPTION, ""),
             "commands:\n" + "\n".join(_row(c.name, c.summary) for c in COMMANDS)]
    for title, rows in OPTIONS:
        parts.append(title + ":\n" + "\n".join(
            _row(option + (" " + metavar if metavar else ""), text)
            for option, metavar, _, text in rows))
    parts.append("other options:\n" + _row("-h, --help", "show this help and exit") + "\n"
                 + _row("--version", "show the version and exit"))
    parts.append(_wrap(EPILOG, ""))
    return "\n\n".join(parts) + "\n"
