"""The numbers of D-Bus messages, each defined once: message types, flags and name requests.

Plain ints, imported without cost by nolka.bus, nolka.service, nolka.codegen and the command.
The message types are also the members of the message model's enumeration,
nolka.message.MessageType (the one class of that name; nolka.bus re-exports it), which stands
alone beside the compiled module.
"""

__all__ = ["METHOD_CALL", "METHOD_RETURN", "ERROR", "SIGNAL", "TYPE_NAMES",
           "NO_REPLY_EXPECTED", "NO_AUTO_START", "ALLOW_INTERACTIVE_AUTHORIZATION",
           "ALL_FLAGS", "FLAG_NAMES", "NAME_FLAG_ALLOW_REPLACEMENT", "NAME_FLAG_REPLACE_EXISTING",
           "NAME_FLAG_DO_NOT_QUEUE", "REQUEST_NAME_PRIMARY_OWNER", "REQUEST_NAME_IN_QUEUE",
           "REQUEST_NAME_EXISTS", "REQUEST_NAME_ALREADY_OWNER", "RELEASE_NAME_RELEASED",
           "RELEASE_NAME_NON_EXISTENT", "RELEASE_NAME_NOT_OWNER"]

# Message types (the header's second byte); nolka.message.MessageType names them.
METHOD_CALL = 1
METHOD_RETURN = 2
ERROR = 3
SIGNAL = 4
# Their names in match rules and in the command's output.
TYPE_NAMES = {METHOD_CALL: "method_call", METHOD_RETURN: "method_return", ERROR: "error",
              SIGNAL: "signal"}

# Message flags (the header's third byte).
NO_REPLY_EXPECTED = 0x1
NO_AUTO_START = 0x2
ALLOW_INTERACTIVE_AUTHORIZATION = 0x4
ALL_FLAGS = NO_REPLY_EXPECTED | NO_AUTO_START | ALLOW_INTERACTIVE_AUTHORIZATION
FLAG_NAMES = ((NO_REPLY_EXPECTED, "NO_REPLY_EXPECTED"), (NO_AUTO_START, "NO_AUTO_START"),
              (ALLOW_INTERACTIVE_AUTHORIZATION, "ALLOW_INTERACTIVE_AUTHORIZATION"))

# The flags of the bus's RequestName, and the answers of RequestName and ReleaseName.
NAME_FLAG_ALLOW_REPLACEMENT = 1
NAME_FLAG_REPLACE_EXISTING = 2
NAME_FLAG_DO_NOT_QUEUE = 4
REQUEST_NAME_PRIMARY_OWNER = 1
REQUEST_NAME_IN_QUEUE = 2
REQUEST_NAME_EXISTS = 3
REQUEST_NAME_ALREADY_OWNER = 4
RELEASE_NAME_RELEASED = 1
RELEASE_NAME_NON_EXISTENT = 2
RELEASE_NAME_NOT_OWNER = 3
