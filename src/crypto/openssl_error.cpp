/*
 * Reports the oldest entry in the thread's OpenSSL queue, then empties the queue so leftovers
 * cannot colour a later failure's text.
 */
#include "src/crypto/openssl_error.h"

#include <openssl/err.h>

namespace tolm::crypto {

base::Error openSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code == 0) {
    text += ": failed";
  } else {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return base::Error(text);
}

}  // namespace tolm::crypto
