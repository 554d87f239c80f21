// The process's one set-up of OpenSSL, which the agent and the libraries it links (libssh,
// libcurl) share: no configuration file is read, so nothing that a configuration names (a
// provider module, an engine, an include) is loaded either.
#pragma once

namespace tarnwick {

/// Initialises OpenSSL without loading a configuration; a later initialisation that asks for
/// one (libcurl's, the implicit one of a first digest) finds OpenSSL set up and loads none.
/// Call first thing in main, before any thread or library uses OpenSSL.
void init_crypto_library();

}  // namespace tarnwick
