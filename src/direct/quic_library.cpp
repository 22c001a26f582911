#include "direct/quic_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "quic_library_names.hpp"

#if !HALVERN_QUIC_AT_RUNTIME
#include <gnutls/gnutls.h>
#endif

namespace halvern {

#if HALVERN_QUIC_AT_RUNTIME

// Every function of the QUIC libraries the program and its tests call. The
// linker names any that is missing here: an undefined reference to it.
#define HALVERN_QUIC_FUNCTIONS(X)                                \
  /* libgnutls */                                                \
  X(gnutls_alpn_get_selected_protocol)                           \
  X(gnutls_alpn_set_protocols)                                   \
  X(gnutls_certificate_allocate_credentials)                     \
  X(gnutls_certificate_free_credentials)                         \
  X(gnutls_certificate_get_peers)                                \
  X(gnutls_certificate_set_verify_function)                      \
  X(gnutls_certificate_set_x509_key_mem)                         \
  X(gnutls_credentials_set)                                      \
  X(gnutls_deinit)                                               \
  X(gnutls_handshake_set_hook_function)                          \
  X(gnutls_init)                                                 \
  X(gnutls_prf_rfc5705)                                          \
  X(gnutls_priority_set_direct)                                  \
  X(gnutls_pubkey_deinit)                                        \
  X(gnutls_pubkey_export2)                                       \
  X(gnutls_pubkey_import_x509)                                   \
  X(gnutls_pubkey_init)                                          \
  X(gnutls_rnd)                                                  \
  X(gnutls_session_get_ptr)                                      \
  X(gnutls_session_set_ptr)                                      \
  X(gnutls_strerror)                                             \
  X(gnutls_x509_crt_deinit)                                      \
  X(gnutls_x509_crt_export2)                                     \
  X(gnutls_x509_crt_get_activation_time)                         \
  X(gnutls_x509_crt_get_basic_constraints)                       \
  X(gnutls_x509_crt_get_dn)                                      \
  X(gnutls_x509_crt_get_expiration_time)                         \
  X(gnutls_x509_crt_get_issuer_dn)                               \
  X(gnutls_x509_crt_get_key_id)                                  \
  X(gnutls_x509_crt_get_key_purpose_oid)                         \
  X(gnutls_x509_crt_get_key_usage)                               \
  X(gnutls_x509_crt_get_pk_algorithm)                            \
  X(gnutls_x509_crt_get_serial)                                  \
  X(gnutls_x509_crt_import)                                      \
  X(gnutls_x509_crt_init)                                        \
  X(gnutls_x509_crt_set_activation_time)                         \
  X(gnutls_x509_crt_set_basic_constraints)                       \
  X(gnutls_x509_crt_set_dn_by_oid)                               \
  X(gnutls_x509_crt_set_expiration_time)                         \
  X(gnutls_x509_crt_set_key)                                     \
  X(gnutls_x509_crt_set_key_purpose_oid)                         \
  X(gnutls_x509_crt_set_key_usage)                               \
  X(gnutls_x509_crt_set_serial)                                  \
  X(gnutls_x509_crt_set_version)                                 \
  X(gnutls_x509_crt_sign2)                                       \
  X(gnutls_x509_privkey_deinit)                                  \
  X(gnutls_x509_privkey_export2)                                 \
  X(gnutls_x509_privkey_generate)                                \
  X(gnutls_x509_privkey_import)                                  \
  X(gnutls_x509_privkey_init)                                    \
  /* libngtcp2 */                                                \
  X(ngtcp2_accept)                                               \
  X(ngtcp2_conn_client_new_versioned)                            \
  X(ngtcp2_conn_del)                                             \
  X(ngtcp2_conn_extend_max_offset)                               \
  X(ngtcp2_conn_extend_max_stream_offset)                        \
  X(ngtcp2_conn_extend_max_streams_bidi)                         \
  X(ngtcp2_conn_get_connection_close_error)                      \
  X(ngtcp2_conn_get_expiry)                                      \
  X(ngtcp2_conn_get_max_tx_udp_payload_size)                     \
  X(ngtcp2_conn_get_path_max_tx_udp_payload_size)                \
  X(ngtcp2_conn_get_pto)                                         \
  X(ngtcp2_conn_get_remote_transport_params)                     \
  X(ngtcp2_conn_get_send_quantum)                                \
  X(ngtcp2_conn_get_tls_alert)                                   \
  X(ngtcp2_conn_handle_expiry)                                   \
  X(ngtcp2_conn_is_local_stream)                                 \
  X(ngtcp2_conn_open_bidi_stream)                                \
  X(ngtcp2_conn_read_pkt_versioned)                              \
  X(ngtcp2_conn_server_new_versioned)                            \
  X(ngtcp2_conn_set_keep_alive_timeout)                          \
  X(ngtcp2_conn_set_tls_native_handle)                           \
  X(ngtcp2_conn_shutdown_stream)                                 \
  X(ngtcp2_conn_shutdown_stream_write)                           \
  X(ngtcp2_conn_update_pkt_tx_time)                              \
  X(ngtcp2_conn_write_connection_close_versioned)                \
  X(ngtcp2_conn_writev_stream_versioned)                         \
  X(ngtcp2_connection_close_error_default)                       \
  X(ngtcp2_connection_close_error_set_application_error)         \
  X(ngtcp2_connection_close_error_set_transport_error_liberr)    \
  X(ngtcp2_connection_close_error_set_transport_error_tls_alert) \
  X(ngtcp2_is_bidi_stream)                                       \
  X(ngtcp2_path_storage_zero)                                    \
  X(ngtcp2_pkt_decode_version_cid)                               \
  X(ngtcp2_settings_default_versioned)                           \
  X(ngtcp2_strerror)                                             \
  X(ngtcp2_transport_params_default_versioned)                   \
  /* libngtcp2_crypto_gnutls */                                  \
  X(ngtcp2_crypto_client_initial_cb)                             \
  X(ngtcp2_crypto_decrypt_cb)                                    \
  X(ngtcp2_crypto_delete_crypto_aead_ctx_cb)                     \
  X(ngtcp2_crypto_delete_crypto_cipher_ctx_cb)                   \
  X(ngtcp2_crypto_encrypt_cb)                                    \
  X(ngtcp2_crypto_generate_retry_token)                          \
  X(ngtcp2_crypto_generate_stateless_reset_token)                \
  X(ngtcp2_crypto_get_path_challenge_data_cb)                    \
  X(ngtcp2_crypto_gnutls_configure_client_session)               \
  X(ngtcp2_crypto_gnutls_configure_server_session)               \
  X(ngtcp2_crypto_hp_mask_cb)                                    \
  X(ngtcp2_crypto_recv_client_initial_cb)                        \
  X(ngtcp2_crypto_recv_crypto_data_cb)                           \
  X(ngtcp2_crypto_recv_retry_cb)                                 \
  X(ngtcp2_crypto_update_key_cb)                                 \
  X(ngtcp2_crypto_verify_retry_token)                            \
  X(ngtcp2_crypto_version_negotiation_cb)                        \
  X(ngtcp2_crypto_write_retry)

// Each function is a jump through its slot. A slot first points at a lazy
// entry that loads the libraries, fills every slot and jumps on, with the
// caller's argument registers intact. (A thread that still sees a lazy entry
// takes the loader's lock and finds the slots filled.)
// clang-format off
#define HALVERN_QUIC_STUB(name)                                \
  asm(".text\n"                                                \
      ".globl " #name "\n"                                     \
      ".type " #name ", @function\n"                           \
      #name ":\n"                                              \
      "  jmp *halvern_quic_slot_" #name "(%rip)\n"             \
      ".size " #name ", .-" #name "\n"                         \
      "halvern_quic_lazy_" #name ":\n"                         \
      "  lea halvern_quic_slot_" #name "(%rip), %r11\n"        \
      "  jmp halvern_quic_bind_and_jump\n"                     \
      ".data\n"                                                \
      ".balign 8\n"                                            \
      ".globl halvern_quic_slot_" #name "\n"                   \
      ".hidden halvern_quic_slot_" #name "\n"                  \
      "halvern_quic_slot_" #name ":\n"                         \
      "  .quad halvern_quic_lazy_" #name "\n"                  \
      ".text\n");
// clang-format on
HALVERN_QUIC_FUNCTIONS(HALVERN_QUIC_STUB)

// Saves the argument registers (%rax carries the vector count of variadic
// calls), binds, restores them and jumps to the function the slot in %r11
// now holds. The stack stays 16-byte aligned at the call.
asm(".text\n"
    ".type halvern_quic_bind_and_jump, @function\n"
    "halvern_quic_bind_and_jump:\n"
    "  push %rdi\n  push %rsi\n  push %rdx\n  push %rcx\n"
    "  push %r8\n  push %r9\n  push %rax\n  push %r11\n"
    "  sub $136, %rsp\n"
    "  movdqu %xmm0, 0(%rsp)\n  movdqu %xmm1, 16(%rsp)\n  movdqu %xmm2, 32(%rsp)\n  movdqu %xmm3, 48(%rsp)\n"
    "  movdqu %xmm4, 64(%rsp)\n  movdqu %xmm5, 80(%rsp)\n  movdqu %xmm6, 96(%rsp)\n  movdqu %xmm7, 112(%rsp)\n"
    "  call halvern_quic_bind\n"
    "  movdqu 0(%rsp), %xmm0\n  movdqu 16(%rsp), %xmm1\n  movdqu 32(%rsp), %xmm2\n  movdqu 48(%rsp), %xmm3\n"
    "  movdqu 64(%rsp), %xmm4\n  movdqu 80(%rsp), %xmm5\n  movdqu 96(%rsp), %xmm6\n  movdqu 112(%rsp), %xmm7\n"
    "  add $136, %rsp\n"
    "  pop %r11\n  pop %rax\n  pop %r9\n  pop %r8\n"
    "  pop %rcx\n  pop %rdx\n  pop %rsi\n  pop %rdi\n"
    "  jmp *(%r11)\n"
    ".size halvern_quic_bind_and_jump, .-halvern_quic_bind_and_jump\n");

#define HALVERN_QUIC_SLOT_DECLARATION(name) extern "C" void* halvern_quic_slot_##name;
HALVERN_QUIC_FUNCTIONS(HALVERN_QUIC_SLOT_DECLARATION)

namespace {

struct Slot {
  const char* name;
  void** slot;
};

#define HALVERN_QUIC_SLOT_ENTRY(name) Slot{#name, &halvern_quic_slot_##name},
const Slot kSlots[] = {HALVERN_QUIC_FUNCTIONS(HALVERN_QUIC_SLOT_ENTRY)};

using FreeFunction = void (*)(void*);

struct Loaded {
  std::mutex mutex;
  bool done = false;
  std::string failure;
  FreeFunction* gnutlsFree = nullptr;
};

Loaded& loaded() {
  static Loaded state;
  return state;
}

std::string loadLocked(Loaded& state) {
  std::vector<void*> handles;
  for (const char* library : kQuicLibraries) {
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::string("direct connections need ") + library + ": " + dlerror();
    handles.push_back(handle);
  }
  auto find = [&handles](const char* name) -> void* {
    for (void* handle : handles) {
      if (void* symbol = dlsym(handle, name)) return symbol;
    }
    return nullptr;
  };
  std::vector<void*> functions;
  for (const auto& entry : kSlots) {
    void* function = find(entry.name);
    if (!function) return std::string("direct connections need ") + entry.name + " in the QUIC libraries";
    functions.push_back(function);
  }
  state.gnutlsFree = static_cast<FreeFunction*>(find("gnutls_free"));
  if (!state.gnutlsFree) return "direct connections need gnutls_free in the QUIC libraries";
  for (std::size_t i = 0; i < functions.size(); ++i) *kSlots[i].slot = functions[i];
  return {};
}

}  // namespace

// Reached from the lazy entries: a call into the libraries without them
// cannot go on.
extern "C" __attribute__((visibility("hidden"), used)) void halvern_quic_bind() {
  Error err = loadQuicLibrary();
  if (!err) return;
  std::fprintf(stderr, "halvern: %s\n", err.message().c_str());
  std::abort();
}

Error loadQuicLibrary() {
  auto& state = loaded();
  std::lock_guard lock(state.mutex);
  if (!state.done) {
    state.failure = loadLocked(state);
    state.done = true;
  }
  if (!state.failure.empty()) return makeError(state.failure);
  return {};
}

void freeGnutlsMemory(void* data) {
  if (loadQuicLibrary()) return;
  (*loaded().gnutlsFree)(data);
}

#else

Error loadQuicLibrary() { return {}; }

void freeGnutlsMemory(void* data) { gnutls_free(data); }

#endif

}  // namespace halvern
