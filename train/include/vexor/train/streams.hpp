// Helpers for modules that exchange JSON messages over Redis streams: entry
// field decoding and the stream envelope. (JSON text itself is the toolkit's
// json.hpp; a threading lock held across suspensions is its lock_hold.hpp.)
#pragma once

#include "vexor/bind/common.hpp"

namespace vexor::train {

namespace nb = nanobind;
// The training layer is written on the binding toolkit.
using namespace vexor::bind;

// A stream field value (bytes, or text when the client decodes) as text;
// bytes are decoded as strict UTF-8 (UnicodeDecodeError otherwise).
nb::object field_text(nb::handle value);

// The value of a field of a stream entry's field map, or an empty handle when
// the entry has no such field. Field names may be bytes or text.
nb::object entry_field(nb::handle fields, const char* name);

// A stream entry's envelope, as the event-driven pipeline writes and reads
// it: "data" (the body as JSON text), "timestamp" (seconds since the epoch as
// Python writes a float) and, while a session id is set, "correlation_id"
// and "unique_id" (both that id).
nb::dict envelope_fields(nb::handle body, nb::handle session_id);
// The record `message_cls(message_id=, timestamp=, data=, correlation_id=,
// unique_id=)` of one entry read from a stream: the body parsed from "data"
// ("{}" when missing), the timestamp as a float (0 when missing), an empty
// or missing correlation id as None. Errors of the conversion propagate.
nb::object envelope_message(nb::handle message_cls, nb::handle entry_id, nb::handle fields);

}  // namespace vexor::train
