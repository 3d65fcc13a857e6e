"""The two kinds of failure the command tells in one line, by exit status."""


class CommandError(Exception):
    """A failure told to the user in one line; exits 1 (the bus, a file, a peer)."""

    status = 1


class UsageError(CommandError):
    """Something wrong in the command line itself; exits 2."""

    status = 2
