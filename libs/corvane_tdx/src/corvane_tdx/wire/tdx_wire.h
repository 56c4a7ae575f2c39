// corvane_tdx::wire owns the TDX quote protocol's bytes: request frames and
// the response header (tdx_frame.h), command bodies, record layouts and
// their parsers (tdx_codec.h), the records (tdx_records.h), the text of
// security names (tdx_text.h) and the library's error value (tdx_error.h).
// Everything here is a pure function or a plain value: no sockets, no shared
// state, safe from any thread; every failure is a TdxError value.
#pragma once

#include "corvane_tdx/wire/tdx_codec.h"
#include "corvane_tdx/wire/tdx_error.h"
#include "corvane_tdx/wire/tdx_frame.h"
#include "corvane_tdx/wire/tdx_records.h"
#include "corvane_tdx/wire/tdx_text.h"
