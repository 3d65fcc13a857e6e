"""A connection driven by GLib's main loop (PyGObject), for GTK programs without threads.

    from gi.repository import GLib
    from nolka.bus.glib import GLibConnection

    conn = GLibConnection.session()              # or GLibConnection(address)
    export(conn.connection, "/org/example/App", App())   # served from the main loop
    conn.call_async(msg, lambda reply, error: ...)
    conn.connection.subscribe(on_signal, interface="org.example.App")
    GLib.MainLoop().run()

It is a blocking `Connection` (``.connection``) whose socket the main context
watches: whatever arrives is dispatched from the loop (services, handlers,
subscription callbacks, names). `call_async` sends a call and calls
callback(reply, None) or callback(None, exception) from the loop; the
connection's blocking `call` still works and waits in place. `close()`
detaches and closes.
"""

import typing

from gi.repository import GLib

from nolka.bus.connection import Connection
from nolka.bus.messages import NO_REPLY_EXPECTED
from nolka.bus.protocol import ConnectionLost

__all__ = ["GLibConnection"]

Callback = typing.Callable[[typing.Any, typing.Optional[BaseException]], typing.Any]

_CHECK_MS = 100     # how often calls still out are looked at, should a blocking call
                    # have read their replies past the socket watch


class GLibConnection:
    """A Connection attached to GLib's default main context."""

    def __init__(self, address=None, connection=None, priority=None, **options):
        if connection is None:
            if address is None:
                raise TypeError("GLibConnection(address) or GLibConnection(connection=...)")
            connection = Connection(address, **options)
        self.connection = connection
        self._waiting = {}    # type: typing.Dict[int, typing.Any]
        self._checker = None  # type: typing.Optional[int]
        self._watch = GLib.unix_fd_add_full(
            GLib.PRIORITY_DEFAULT if priority is None else priority, connection.fileno(),
            GLib.IOCondition.IN | GLib.IOCondition.HUP | GLib.IOCondition.ERR,
            self._readable)    # type: typing.Optional[int]

    @classmethod
    def session(cls, **kwargs):
        return cls(connection=Connection.session(**kwargs))

    @classmethod
    def system(cls, **kwargs):
        return cls(connection=Connection.system(**kwargs))

    @property
    def unique_name(self):
        return self.connection.unique_name

    def _readable(self, *args):
        try:
            self.connection.process_pending()
        except ConnectionLost as exc:
            self._finish_all(exc)
            self._watch = None
            return False
        self._finish_done()
        return True

    def call_async(self, msg, callback, timeout=25.0):
        # type: (typing.Any, Callback, typing.Optional[float]) -> int
        """Sends the method call `msg`; callback(reply, None) once the reply has
        come, callback(None, exc) for an error reply (its DBusError class),
        TimeoutError after `timeout` seconds, or ConnectionLost. Returns its serial."""
        if msg.flags & NO_REPLY_EXPECTED:
            raise ValueError("call_async() of a message flagged NO_REPLY_EXPECTED: use send()")
        conn = self.connection
        flow = conn._core.call(msg, timeout)
        try:
            conn._send_step(flow.send(None))
        except BaseException as exc:
            flow.throw(exc)               # forgets the call, and raises
        pending = flow.send(None)[1]      # the WAIT step: kept here, finished by the loop
        timer = None
        if timeout is not None:
            timer = GLib.timeout_add(max(int(timeout * 1000), 1), self._timed_out,
                                     pending.serial, msg)
        self._waiting[pending.serial] = (flow, pending, callback, timer)
        if self._checker is None:
            self._checker = GLib.timeout_add(_CHECK_MS, self._check)
        return pending.serial

    def _timed_out(self, serial, msg):
        entry = self._waiting.pop(serial, None)
        if entry is not None:
            entry[0].close()              # the reply, should it come, is not wanted
            self._deliver(entry[2], None, TimeoutError(
                "no reply to %s.%s from %s" % (msg.interface, msg.member, msg.destination)))
        return False

    def _check(self, *args):
        self._finish_done()
        if self._waiting:
            return True
        self._checker = None
        return False

    def _finish_done(self):
        for serial, (flow, pending, callback, timer) in list(self._waiting.items()):
            if pending.done:
                del self._waiting[serial]
                if timer is not None:
                    GLib.source_remove(timer)
                try:
                    flow.send(None)
                except StopIteration as stop:
                    self._deliver(callback, stop.value, None)
                except Exception as exc:
                    self._deliver(callback, None, exc)

    def _finish_all(self, exc):
        waiting, self._waiting = self._waiting, {}
        for flow, pending, callback, timer in waiting.values():
            if timer is not None:
                GLib.source_remove(timer)
            flow.close()
            self._deliver(callback, None, exc)

    @staticmethod
    def _deliver(callback, reply, error):
        try:
            callback(reply, error)
        except Exception:
            import logging
            logging.getLogger("nolka.bus").exception("call_async callback failed")

    def close(self):
        # type: () -> None
        """Detaches from the main context and closes the connection; calls still
        out get ConnectionLost."""
        for source in (self._watch, self._checker):
            if source is not None:
                GLib.source_remove(source)
        self._watch = self._checker = None
        self.connection.close()
        self._finish_all(ConnectionLost("the connection was closed"))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
