"""Exporting on a connection: an ObjectTree answering the calls a connection receives.

    export(conn, "/org/example/Calc", Calculator())

works on a blocking `nolka.bus.Connection` (methods run in the thread that
processes the connection), on an `AsyncConnection` (methods, getters and
setters may be coroutines; a call is served at once, and in a task of its own
from the first awaitable on) and on a `nolka.bus.trio` connection (as on
asyncio, in tasks of its group).
"""

import inspect
import logging
import weakref
from typing import Any, Set

from nolka.constants import METHOD_CALL
from nolka.service.dispatch import ERROR, ObjectTree
from nolka.service.interface import ServiceInterface
from nolka.service.fds import close_all, release_when_written

__all__ = ["Service", "service_for", "export", "unexport"]

log = logging.getLogger("nolka.service")

_services = weakref.WeakKeyDictionary()


def _is_async(connection):
    return inspect.iscoroutinefunction(getattr(connection, "call", None))


LIMITS_EXCEEDED = "org.freedesktop.DBus.Error.LimitsExceeded"


class Service:
    """The exported objects of one connection; made by `service_for`.

    On an asyncio or a trio connection at most `max_pending` calls are served
    at once; a call beyond that is answered with LimitsExceeded, so that peers
    cannot make us hold any number of waiting calls.
    """

    max_pending = 1024

    def __init__(self, connection: Any) -> None:
        self.connection = connection
        self.is_async = _is_async(connection)
        # trio and anyio: calls are served in tasks of the connection's group,
        # and sent without waiting, in order (a coroutine send would not be).
        self._start_task = getattr(connection, "_start_task", None)
        self._send_now = getattr(connection, "send_nowait", connection.send)
        self._tasks = set()  # type: Set[Any]
        self._addressed_to_us = connection.addressed_to_us
        self.tree = ObjectTree(send=self._send)
        self._handle = connection.add_handler(
            self._on_message_async if self.is_async else self._on_message)

    def export(self, path: str, *interfaces: ServiceInterface, object_manager: bool = False
               ) -> None:
        self.tree.export(path, *interfaces, object_manager=object_manager)

    def unexport(self, path: str, *interfaces: ServiceInterface) -> None:
        self.tree.unexport(path, *interfaces)

    def close(self) -> None:
        """Stops answering calls; the handler is removed from the connection."""
        self.connection.remove_handler(self._handle)
        for task in list(self._tasks):
            task.cancel()
        if _services.get(self.connection) is self:
            del _services[self.connection]

    def _send(self, msg):
        """Sends a signal; the descriptors it carries are closed once written."""
        conn = self.connection
        if msg.fds and not getattr(conn, "unix_fd", False):
            close_all(msg.fds)
            msg.fds = []
            raise ValueError("signal %s.%s: a file descriptor cannot be sent on this "
                             "connection (it does not pass them)" % (msg.interface, msg.member))
        try:
            result = self._send_now(msg)
        finally:
            release_when_written(conn, msg)
        if inspect.isawaitable(result):
            self._spawn(result)

    def _spawn(self, awaitable):
        if self._start_task is not None:
            self._tasks.add(self._start_task(awaitable, self._tasks.discard))
            return
        import asyncio  # only an asyncio connection gets here
        task = asyncio.ensure_future(awaitable)
        self._tasks.add(task)
        task.add_done_callback(self._done)

    def _done(self, task):
        self._tasks.discard(task)
        if not task.cancelled() and task.exception() is not None:
            log.error("serving a call failed", exc_info=task.exception())

    def _reply(self, call, reply):
        if reply is None:
            return None
        if reply.fds and not getattr(self.connection, "unix_fd", False):
            close_all(reply.fds)
            reply.fds = []
            log.error("%s.%s returned a file descriptor, which this connection cannot pass",
                      call.interface, call.member)
            reply = self.tree._error(call, ERROR.FAILED, "%s failed: a file descriptor cannot "
                                     "be passed on this connection" % call.member)
        try:
            return self._send_now(reply)
        except OSError:
            raise                   # the connection's, not the value's
        except Exception as exc:
            # The encoder is the check of what the method gave (handle(checked=False)).
            return self._send_now(self.tree.bad_return(call, reply, exc))

    def _answer(self, msg, reply):
        try:
            result = self._reply(msg, reply)
        except Exception:
            log.exception("answering %s.%s", msg.interface, msg.member)
            result = None
        finally:
            if reply is not None and reply.fds:
                release_when_written(self.connection, reply)
        return result

    def _ours(self, msg):
        """Whether `msg` is a method call for us (not one seen by eavesdropping)."""
        if msg.message_type != METHOD_CALL:
            return False
        return self.connection.addressed_to_us(msg)

    def _on_message(self, msg):
        if msg.message_type != METHOD_CALL or not self._addressed_to_us(msg):
            return False
        try:
            reply = self.tree.handle(msg, checked=False)
        except Exception:
            log.exception("dispatching %s.%s", msg.interface, msg.member)
            reply = self.tree._error(msg, ERROR.FAILED, "the call could not be dispatched")
        finally:
            if getattr(msg, "fds", None):
                _close_fds(msg)
        if reply is None:
            return True
        if reply.fds:
            self._answer(msg, reply)
            return True
        # No descriptors to check or close: _answer's steps, sent as they are.
        try:
            self._send_now(reply)
        except OSError:
            log.exception("answering %s.%s", msg.interface, msg.member)
        except Exception as exc:
            try:
                self._send_now(self.tree.bad_return(msg, reply, exc))
            except Exception:
                log.exception("answering %s.%s", msg.interface, msg.member)
        return True

    def _on_message_async(self, msg):
        if not self._ours(msg):
            return False
        if len(self._tasks) >= self.max_pending:
            _close_fds(msg)
            self._answer(msg, self.tree._error(msg, LIMITS_EXCEEDED,
                                               "Too many calls in progress"))
            return True
        try:
            reply, rest = self.tree.begin(msg, checked=False)
        except Exception:
            log.exception("dispatching %s.%s", msg.interface, msg.member)
            reply = self.tree._error(msg, ERROR.FAILED, "the call could not be dispatched")
            rest = None
        if rest is not None:                # a coroutine: served in a task of its own
            self._spawn(self._serve(msg, rest))
            return True
        _close_fds(msg)
        result = self._answer(msg, reply)
        if type(result) is not int and inspect.isawaitable(result):
            self._spawn(result)
        return True

    async def _serve(self, msg, rest):
        try:
            reply = await rest
        except Exception:
            log.exception("dispatching %s.%s", msg.interface, msg.member)
            reply = self.tree._error(msg, ERROR.FAILED, "the call could not be dispatched")
        finally:
            _close_fds(msg)
        result = self._answer(msg, reply)
        if inspect.isawaitable(result):
            await result


def _close_fds(msg):
    """Closes the descriptors that came with a call once it is served: a method
    with "h" arguments was given duplicates of its own."""
    fds = getattr(msg, "fds", None)
    if fds:
        msg.fds = []
        close_all(fds)


def service_for(connection: Any) -> Service:
    """The Service of `connection`, made and attached on first use."""
    service = _services.get(connection)
    if service is None:
        service = _services[connection] = Service(connection)
    return service


def export(connection: Any, path: str, *interfaces: ServiceInterface,
           object_manager: bool = False) -> Service:
    """Exports the interfaces at `path` on `connection`; returns its Service."""
    service = service_for(connection)
    service.export(path, *interfaces, object_manager=object_manager)
    return service


def unexport(connection: Any, path: str, *interfaces: ServiceInterface) -> None:
    service_for(connection).unexport(path, *interfaces)
