"""Typed clients for the interfaces everyone uses, written by `nolka codegen`.

    from nolka.bus import Connection
    from nolka.interfaces.bus import DBus

    with Connection.session() as conn:
        names = DBus(conn).ListNames()          # List[str]

`bus` is org.freedesktop.DBus (the bus daemon), `properties`, `describe` (Introspectable),
`peer` and `object_manager` the standard interfaces of any object. Each module
is generated from the XML file of the same name in the source tree with the
arguments in `MODULES`, e.g.

    python -m nolka codegen --standard-interfaces nolka/interfaces/peer.xml \\
        -o nolka/interfaces/peer.py
"""

# module name -> the codegen arguments it is made with (besides its XML file)
MODULES = {
    "bus": ["--standard-interfaces", "--bus-name", "org.freedesktop.DBus"],
    "describe": ["--standard-interfaces"],
    "object_manager": ["--standard-interfaces"],
    "peer": ["--standard-interfaces"],
    "properties": ["--standard-interfaces"],
}
