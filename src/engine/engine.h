// The shared engine, compiled into both extension modules: signatures
// compiled into plans (plan.h), values read from bytes by a plan (decode.h)
// and written by one (encode.h), short repeated texts kept (text_cache.h).
// Its files depend on src/core/ref.h and pending_list.h only; the specified
// step reader and writer (src/decode, src/encode, src/messages) and the
// library layer's codec (src/wire) reach the engine through this header.
#pragma once

#include "plan.h"
#include "decode.h"
#include "encode.h"
