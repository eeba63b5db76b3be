// QUIC plumbing shared by the HTTP/3 client and the test peer: clocks,
// varints, the HTTP datagram header, TLS settings and the crypto callbacks
// that ngtcp2's GnuTLS helper supplies. Includes ngtcp2 and GnuTLS; include it
// from .cpp files of this library and of the peer only.
//
// Threads: all functions are reentrant and keep no state.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kf_http3 {

// What both sides announce as max_datagram_frame_size.
inline constexpr uint64_t max_datagram_frame_size = 1200;

// GnuTLS priorities for QUIC: TLS 1.3 only, the AEADs QUIC defines.
inline constexpr const char* tls_priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

// Monotonic nanoseconds (ngtcp2's timestamps).
ngtcp2_tstamp now_ns();

// Milliseconds until the connection's timer should fire for `expiry`
// (ngtcp2_conn_get_expiry) at `now`: the time left, rounded up; 0 once due.
// `handled` is the expiry the timer's own callback just handled (UINT64_MAX
// elsewhere): one still due and not moved by handling it waits 1 ms, so the
// loop sleeps instead of firing the timer again at once (libuv runs a timer
// re-armed at 0 from its callback again before it polls, forever).
uint64_t expiry_delay_ms(ngtcp2_tstamp expiry, ngtcp2_tstamp now, ngtcp2_tstamp handled);

// While voice datagrams flow (the last sent at `last_sent`, `period` after
// the one before, a period of at most max_datagram_period), an expiry that
// falls before the next one is expected (a period and datagram_margin after
// the last) waits for it, at most max_expiry_deferral: the next datagram's
// write handles it, and an ACK the peer asked for rides in that datagram's
// packet instead of waking the loop and going out on its own. A due expiry,
// one after the next datagram, or any while none flow, is `expiry` itself.
inline constexpr ngtcp2_duration max_datagram_period = 25 * NGTCP2_MILLISECONDS;
inline constexpr ngtcp2_duration datagram_margin = 5 * NGTCP2_MILLISECONDS;
inline constexpr ngtcp2_duration max_expiry_deferral = 12 * NGTCP2_MILLISECONDS;
ngtcp2_tstamp deferred_expiry(ngtcp2_tstamp expiry, ngtcp2_tstamp now, ngtcp2_tstamp last_sent,
                              ngtcp2_duration period);

// QUIC variable-length integers. `varint_put` writes at most 8 bytes and
// returns how many; `varint_get` returns the bytes read, 0 when `size` ends
// first.
size_t varint_size(uint64_t value);
size_t varint_put(uint8_t* out, uint64_t value);
size_t varint_get(const uint8_t* in, size_t size, uint64_t& value);

// An HTTP datagram's parts.
enum class datagram_check_e { ok, bad_varint, other_stream, empty };
// Splits `data` into its quarter stream id and payload and checks it belongs
// to `stream_id` (the request stream) and carries bytes.
datagram_check_e datagram_split(const uint8_t* data, size_t size, int64_t stream_id, const uint8_t*& payload,
                                size_t& payload_size);
const char* datagram_check_text(datagram_check_e check);

// Random bytes (GnuTLS's generator).
void random_bytes(uint8_t* out, size_t size);
// ngtcp2's rand and get_new_connection_id callbacks.
void rand_cb(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx* ctx);
int get_new_connection_id_cb(ngtcp2_conn* conn, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data);
// Fills the callbacks that the GnuTLS crypto helper supplies (client or
// server side), the random source and new connection ids.
void fill_crypto_callbacks(ngtcp2_callbacks& callbacks, bool client);

// 32-bit FNV-1a of `data`, as 8 hex digits: the digest the peer logs.
std::string fnv1a_hex(const uint8_t* data, size_t size);

// True for an IPv4 or IPv6 literal (no SNI then).
bool is_ip_literal(const std::string& host);

}  // namespace kf_http3
