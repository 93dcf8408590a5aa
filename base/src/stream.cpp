/*
 * Makes the two errors that read_exact and write_all return when a stream ends early or accepts
 * nothing.
 */
#include "stream.h"

namespace qmh::stream_detail {

IoError early_eof() { return {IoError::Kind::UnexpectedEof, "early eof"}; }
IoError write_zero() { return {IoError::Kind::WriteZero, "failed to write whole buffer"}; }

}  // namespace qmh::stream_detail
