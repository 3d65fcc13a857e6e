"""Services and proxies: export Python objects on the bus, call remote objects.

Declare an interface with `ServiceInterface` and the `method`, `signal` and
`dbus_property` decorators (or its add_* calls), export it with
`export(connection, path, *interfaces)` (or keep a bare `ObjectTree`), and call
remote objects through `ProxyObject` (`AsyncProxyObject` on asyncio).

For tools that only look: `fetch_introspection(conn, name, path) -> Node`,
`walk_tree(conn, name, path="/")` yielding (path, node, error) for a node and
all below it, `parse_introspection(xml) -> Node` (hardened) and
`Node.to_xml()`. An "h" is a file descriptor everywhere here: see
nolka.service.fds for who closes what. A `Node` has `interfaces` (each an `Interface` with
`methods`, `signals`, `properties`) and `children` (nodes named relative to it).

Kept current from signals: `ObjectManagerClient` (`manager`: the objects under
a remote ObjectManager) and `PropertyCache` / `cache_properties(proxy_iface)`
(`cache`: one interface's properties); each has an asyncio form.
"""

import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

# Where each public name lives. On 3.7 and later a submodule is loaded when one of its names
# is first asked for, so that a program that only parses introspection data, or only calls
# through a proxy, does not import asyncio and the export machinery with it.
_WHERE = {
    "connection": ("Service", "export", "service_for", "unexport"),
    "fds": ("HandOver",),
    "dispatch": ("ERROR", "ObjectTree", "STANDARD_INTERFACES", "error_name_text"),
    "interface": ("Byte", "Int16", "Int32", "Int64", "ServiceError", "ServiceInterface",
                  "UInt16", "UInt32", "UInt64", "UnixFd", "dbus_error", "dbus_property",
                  "method", "signal", "signature_of"),
    "xmlnodes": ("Arg", "Interface", "IntrospectionError", "Method", "Node", "Property",
                 "Signal", "parse_introspection"),
    "proxy": ("AsyncProxyInterface", "AsyncProxyObject", "ProxyInterface", "ProxyObject",
              "fetch_introspection", "walk_tree"),
    "signature": ("convert", "convert_one", "parse_signature", "split_signature"),
    "cache": ("AsyncPropertyCache", "PropertyCache", "cache_properties",
              "cache_properties_async"),
    "manager": ("AsyncObjectManagerClient", "ObjectManagerClient"),
}
_MODULE_OF = {name: module for module, names in _WHERE.items() for name in names}

if TYPE_CHECKING or sys.version_info < (3, 7):
    from nolka.service.connection import Service, export, service_for, unexport
    from nolka.service.fds import HandOver
    from nolka.service.dispatch import ERROR, ObjectTree, STANDARD_INTERFACES, error_name_text
    from nolka.service.interface import (
        Byte, Int16, Int32, Int64, ServiceError, ServiceInterface, UInt16, UInt32, UInt64,
        UnixFd, dbus_error, dbus_property, method, signal, signature_of)
    from nolka.service.xmlnodes import (
        Arg, Interface, IntrospectionError, Method, Node, Property, Signal, parse_introspection)
    from nolka.service.proxy import (
        AsyncProxyInterface, AsyncProxyObject, ProxyInterface, ProxyObject, fetch_introspection,
        walk_tree)
    from nolka.service.signature import convert, convert_one, parse_signature, split_signature
    from nolka.service.cache import (AsyncPropertyCache, PropertyCache, cache_properties,
                                     cache_properties_async)
    from nolka.service.manager import AsyncObjectManagerClient, ObjectManagerClient
else:
    def __getattr__(name: str) -> "Any":
        module = _MODULE_OF.get(name)
        if module is None:
            raise AttributeError("module %r has no attribute %r" % (__name__, name))
        # __import__, not importlib.import_module: -X importtime then shows the module too.
        __import__("nolka.service." + module)
        value = getattr(sys.modules["nolka.service." + module], name)
        globals()[name] = value
        return value

    def __dir__() -> "Any":
        return sorted(set(globals()) | set(_MODULE_OF))

__all__ = [
    "ServiceInterface", "method", "signal", "dbus_property", "ServiceError", "dbus_error",
    "signature_of", "Byte", "Int16", "UInt16", "Int32", "UInt32", "Int64", "UInt64", "UnixFd",
    "ObjectTree", "ERROR", "STANDARD_INTERFACES", "error_name_text",
    "Node", "Interface", "Method", "Signal", "Property", "Arg", "IntrospectionError",
    "parse_introspection", "Service", "service_for", "export", "unexport",
    "ProxyObject", "ProxyInterface", "AsyncProxyObject", "AsyncProxyInterface",
    "fetch_introspection", "walk_tree", "convert", "convert_one", "parse_signature", "split_signature",
    "HandOver", "ObjectManagerClient", "AsyncObjectManagerClient", "PropertyCache",
    "AsyncPropertyCache", "cache_properties", "cache_properties_async",
]
