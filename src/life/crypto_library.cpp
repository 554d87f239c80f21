// OpenSSL set up without its configuration file.
#include "life/crypto_library.h"

#include <openssl/crypto.h>

namespace tarnwick {

void init_crypto_library() {
    // The configuration step runs once per process: taking it here as "none" settles it for
    // every later caller.
    (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

}  // namespace tarnwick
