// The text of OpenSSL's last error, for errors that pass the library's failure through.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace tolm::crypto {

// "<what>: <OpenSSL's error text>" (or "<what>: failed" when the queue is empty). Clears the
// thread's error queue.
base::Error openSslError(std::string_view what);

}  // namespace tolm::crypto
