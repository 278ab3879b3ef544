// A stream over one byte range of an open file. Reads use pread, so they
// never move a shared offset; GIO runs them on its worker threads when the
// stream is read asynchronously, as WebKit does.
#pragma once

#include <gio/gio.h>

#include <cstdint>

namespace tessaryn::framework {

// Takes over `fd` (closed with the stream). Reading ends after `length`
// bytes from `offset`, or earlier at the end of the file.
GInputStream* file_range_stream_new(int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace tessaryn::framework
