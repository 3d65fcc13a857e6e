"""`nolka codegen`: the command's subcommand that writes typed modules."""

import collections
import os
import sys
import tempfile

from nolka.codegen.generate import CodegenError, collect, generate
from nolka.service.xmlnodes import IntrospectionError, parse_introspection

__all__ = ["add_command", "run", "introspect_live"]

MAX_NODES = 10000
INTROSPECTABLE = "org.freedesktop.DBus.Introspectable"


def add_command(add):
    """Registers the subcommand through the command's `add(name, help, func)`."""
    p = add("codegen", "write typed Python clients (or service skeletons) from introspection XML",
            run)
    p.add_argument("files", metavar="FILE", nargs="*",
                   help="introspection XML files (- for standard input, the default when "
                        "neither files nor --dest are given)")
    p.add_argument("--dest", metavar="NAME", help="introspect the live object at this bus name")
    p.add_argument("--path", metavar="PATH", help="the live object's path (with --dest)")
    p.add_argument("--recursive", action="store_true",
                   help="with --dest, also every object below --path")
    p.add_argument("--service", action="store_true",
                   help="write abstract service skeletons instead of clients")
    p.add_argument("--interface", metavar="NAME", action="append",
                   help="only this interface (may be repeated)")
    p.add_argument("--standard-interfaces", action="store_true",
                   help="also Introspectable, Peer, Properties and ObjectManager, which are "
                        "left out by default (nolka.interfaces has them)")
    p.add_argument("--bus-name", metavar="NAME",
                   help="the clients' default bus name (default: --dest)")
    p.add_argument("-o", "--output", metavar="FILE", help="write the module here (default: "
                                                          "standard output)")
    return p


def _error(text):
    from nolka.cli.connection import CommandError
    return CommandError(text)


def _read(name):
    if name == "-":
        return sys.stdin.buffer.read()
    try:
        with open(name, "rb") as f:
            return f.read()
    except OSError as exc:
        raise _error("cannot read %s: %s" % (name, exc.strerror or exc))


def introspect_live(conn, dest, path, recursive=False, timeout=25.0, max_nodes=MAX_NODES):
    """[(xml, path, where)] of the object at `path` (and, when `recursive`, all below it)."""
    from nolka.bus import method_call
    out = []
    queue = collections.deque([path])
    seen = {path}
    while queue:
        if len(out) >= max_nodes:
            raise _error("more than %d objects below %s" % (max_nodes, path))
        current = queue.popleft()
        reply = conn.call(method_call(dest, current, INTROSPECTABLE, "Introspect"),
                          timeout=timeout)
        if reply.signature != "s":
            raise _error("%s answered Introspect with signature %r" % (current, reply.signature))
        xml = reply.body[0]
        out.append((xml, current, "%s %s" % (dest, current)))
        if not recursive:
            break
        try:
            children = parse_introspection(xml).children
        except IntrospectionError as exc:
            raise _error("%s %s: %s" % (dest, current, exc))
        for child in children:
            if child.name:
                child_path = current.rstrip("/") + "/" + child.name
                if child_path not in seen:
                    seen.add(child_path)
                    queue.append(child_path)
    return out


def _write(name, text):
    data = text.encode("utf-8")
    if name in (None, "-"):
        sys.stdout.buffer.write(data)
        sys.stdout.flush()
        return
    directory = os.path.dirname(os.path.abspath(name))
    if not os.path.isdir(directory):
        raise _error("cannot write %s: no folder %s" % (name, directory))
    try:
        fd, tmp = tempfile.mkstemp(dir=directory, prefix=".nolka-codegen-")
    except OSError as exc:
        raise _error("cannot write %s: %s" % (name, exc.strerror or exc))
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(tmp, 0o644)
        os.replace(tmp, name)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def run(args):
    from nolka.cli.connection import check
    if args.path is not None and args.dest is None:
        raise _error("--path needs --dest")
    if args.recursive and args.dest is None:
        raise _error("--recursive needs --dest")
    sources = []
    for name in args.files:
        sources.append((_read(name), None, "<stdin>" if name == "-" else name))
    if args.dest is not None:
        check("bus name", args.dest)
        path = check("object path", args.path or "/")
        from nolka.cli.connection import connect, resolve
        address, private = resolve(args, lambda text: sys.stderr.write("nolka: %s\n" % text))
        try:
            conn = connect(address, args.timeout)
            try:
                sources.extend(introspect_live(conn, args.dest, path, args.recursive,
                                               args.timeout))
            finally:
                conn.close()
        finally:
            if private is not None:
                private.stop()
    if not sources:
        sources.append((_read("-"), None, "<stdin>"))
    try:
        infos = collect(sources, standard=args.standard_interfaces, only=args.interface)
        text = generate(infos, service=args.service, bus_name=args.bus_name or args.dest)
    except CodegenError as exc:
        raise _error(str(exc))
    try:
        _write(args.output, text)
    except OSError as exc:
        raise _error("cannot write %s: %s" % (args.output, exc.strerror or exc))
    return 0
