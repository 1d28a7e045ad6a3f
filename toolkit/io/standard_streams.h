// A standard stream the caller closed (2>&-) would hand its number to the
// next file a tool opens, the partition or an image, into which messages
// or output meant for the stream would then be written. Each tool holds
// the numbers first.
#pragma once

namespace toolkit {

// Opens /dev/null in the place of each closed standard stream, the other
// way round (standard input write-only, standard output and error
// read-only), so that using the stream still fails as it would have.
// Returns -1 when every one is open or held, else the number of the one
// that could not be held, with errno set.
int hold_closed_standard_streams();

}  // namespace toolkit
