#pragma once
// The QUIC stack (ngtcp2 and GnuTLS with what they pull in) serves only the
// direct path, so the program does not link it: it is opened with dlopen the
// first time one of its functions is called, or earlier through
// loadQuicLibrary, which the direct server and client call so that a system
// without it gets an error instead of an abort. Code calls the libraries
// through `quic::name(...)`; the plain names are not linked, so a call that
// bypasses the table fails to link.
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "core/result.hpp"

// Every function of the QUIC libraries the program and its tests call. Each
// pointer's type is taken from the library's own declaration.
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
  X(ngtcp2_conn_get_conn_stat_versioned)                         \
  X(ngtcp2_conn_get_connection_close_error)                      \
  X(ngtcp2_conn_get_expiry)                                      \
  X(ngtcp2_conn_get_max_tx_udp_payload_size)                     \
  X(ngtcp2_conn_get_path)                                        \
  X(ngtcp2_conn_get_path_max_tx_udp_payload_size)                \
  X(ngtcp2_conn_get_pto)                                         \
  X(ngtcp2_conn_get_remote_transport_params)                     \
  X(ngtcp2_conn_get_send_quantum)                                \
  X(ngtcp2_conn_get_tls_alert)                                   \
  X(ngtcp2_conn_handle_expiry)                                   \
  X(ngtcp2_conn_initiate_immediate_migration)                    \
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

namespace halvern {

// Loads the QUIC libraries once; later calls return the first outcome.
Error loadQuicLibrary();

// What gnutls_free does, for memory GnuTLS hands out.
void freeGnutlsMemory(void* data);

struct QuicFunctions {
#define HALVERN_QUIC_POINTER(name) decltype(&::name) name = nullptr;
  HALVERN_QUIC_FUNCTIONS(HALVERN_QUIC_POINTER)
#undef HALVERN_QUIC_POINTER
};

// The loaded functions, loading them first if need be. A call into the
// libraries without them cannot go on: then the process ends with the reason.
const QuicFunctions& quicFunctions();

namespace quic {

// One library function: a call goes through its pointer, and the object
// converts to the pointer where ngtcp2 takes a callback.
template <auto Member>
struct Function;

template <typename R, typename... Args, R (*QuicFunctions::*Member)(Args...)>
struct Function<Member> {
  using Pointer = R (*)(Args...);
  R operator()(Args... args) const { return (quicFunctions().*Member)(args...); }
  operator Pointer() const { return quicFunctions().*Member; }
};

#define HALVERN_QUIC_WRAPPER(name) inline constexpr Function<&QuicFunctions::name> name{};
HALVERN_QUIC_FUNCTIONS(HALVERN_QUIC_WRAPPER)
#undef HALVERN_QUIC_WRAPPER

}  // namespace quic
}  // namespace halvern
