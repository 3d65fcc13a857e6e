"""nolka: a fast and exact D-Bus wire-format core for Python."""

import sys

__version__ = "0.1.0"

if sys.version_info < (3, 7):
    # Buffers pickle the logger their log wraps. Loggers pickle by name from
    # Python 3.7 on; give 3.6 the same reduction.
    import copyreg
    import logging

    def _reduce_logger(logger):
        if isinstance(logger, logging.RootLogger):
            return logging.getLogger, ()
        return logging.getLogger, (logger.name,)

    copyreg.pickle(logging.Logger, _reduce_logger)
    copyreg.pickle(logging.RootLogger, _reduce_logger)
