#pragma once
// Reading the piped output of a child process.
#include <cstddef>

#include "core/util/result.h"

namespace kl::platform {

// Reads what is there (waiting for at least one byte); 0 at the end of the stream.
Result<std::size_t> read_some(int fd, char* buf, std::size_t size);

}  // namespace kl::platform
