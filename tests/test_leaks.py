"""Memory stays flat over many runs of each path, with the default log and with
a subclassed one."""
import gc
import sys

import pytest

from nolka import nolka_struct
from nolka.message import HeaderField, Message, MessageType
from nolka.nolka_struct import InputBuffer, serialize_message
from nolka.types import ObjectPath, Signature


class QuietLog(nolka_struct.RecursiveLogger):
    """A subclassed log that drops its trace messages."""

    def warning(self, *args, **kwargs):
        pass


def growth(fn, rounds=2000, warmup=200):
    """Blocks still allocated after `rounds` calls of fn, beyond the warm-up."""
    for _ in range(warmup):
        fn()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(rounds):
        fn()
    gc.collect()
    return sys.getallocatedblocks() - before


def sample_message():
    msg = Message()
    msg.message_type = MessageType.METHOD_CALL
    msg.serial = 7
    msg.headers = {HeaderField.PATH: ObjectPath(b"/org/example"), HeaderField.MEMBER: "Ping",
                   HeaderField.SIGNATURE: Signature(b"sai")}
    msg.payload = ["hello", [1, 2, 3]]
    return bytes(serialize_message(msg))


def with_log(log_class):
    ib = InputBuffer()
    if log_class is not None:
        s = ib.__reduce__()[2]
        ib.__setstate__((s[0], s[1], log_class(None), s[3], s[4]))
    return ib


@pytest.mark.parametrize("log_class", [None, QuietLog], ids=["default", "subclassed"])
def test_stream_reader_does_not_grow(log_class):
    data = sample_message()

    def feed():
        ib = with_log(log_class)
        assert len(ib.feed_data(data)) == 1

    assert growth(feed) < 100
