#pragma once
// The QUIC stack (ngtcp2 and GnuTLS with what they pull in) serves only the
// direct path, so the program does not load it at start: on x86-64 it is
// loaded the first time one of its functions is called, or earlier through
// loadQuicLibrary, which the direct server and client call so that a system
// without it gets an error instead of an abort. Elsewhere it is linked as
// usual and loading is a no-op.
#include "core/result.hpp"

namespace halvern {

// Loads the QUIC libraries once; later calls return the first outcome.
Error loadQuicLibrary();

// What gnutls_free does, for memory GnuTLS hands out.
void freeGnutlsMemory(void* data);

}  // namespace halvern
