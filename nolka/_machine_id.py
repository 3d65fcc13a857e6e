"""The id of this machine, as D-Bus peers ask for it (org.freedesktop.DBus.Peer.GetMachineId)."""

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Optional

MACHINE_ID_FILES = ("/etc/machine-id", "/var/lib/dbus/machine-id")
_HEX = frozenset("0123456789abcdef")


def read_machine_id() -> "Optional[str]":
    """The first valid id (32 lowercase hex digits) in the machine-id files, or None."""
    for name in MACHINE_ID_FILES:
        try:
            with open(name, encoding="ascii") as f:
                text = f.read(64).strip()
        except (OSError, ValueError):      # missing, unreadable, or not text at all
            continue
        if len(text) == 32 and _HEX.issuperset(text):
            return text
    return None
