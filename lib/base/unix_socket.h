// Private Unix-domain listening sockets for local clients.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace base {

// Removes a socket left at `path` (anything else there is an error and is kept), then listens on
// a Unix stream socket there whose file has mode 0600 from the start: it is bound in a private
// directory, restricted, and renamed into place. Returns the listening descriptor (close-on-exec).
Result<int> listenUnixSocket(const std::string& path);

}  // namespace base
