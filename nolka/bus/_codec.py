"""The message codec the bus layer runs on: the compiled codec, nolka._wire.

Everything the bus layer needs from the wire format comes through this module
(Message, Reader, BadMessage, FramingError, decode, encode, serialize, serialize_pieces and the
name validators), so that the rest of the package names one place.
"""

from nolka import _wire

__all__ = ["Message", "Reader", "BadMessage", "FramingError", "serialize", "serialize_pieces", "encode",
           "decode",
           "validate_bus_name", "validate_interface_name", "validate_member_name",
           "validate_error_name", "validate_object_path", "validate_signature"]

Message = _wire.Message
Reader = _wire.Reader
BadMessage = _wire.BadMessage
FramingError = _wire.FramingError
decode = _wire.decode
encode = _wire.encode
serialize = _wire.serialize
serialize_pieces = _wire.serialize_pieces
validate_bus_name = _wire.validate_bus_name
validate_interface_name = _wire.validate_interface_name
validate_member_name = _wire.validate_member_name
validate_error_name = _wire.validate_error_name
validate_object_path = _wire.validate_object_path
validate_signature = _wire.validate_signature
