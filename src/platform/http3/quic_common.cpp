/*
 * Helpers for ngtcp2 connections: timer delays derived from connection expiries, QUIC
 * variable-length integer coding, a check of an HTTP datagram's quarter stream id, random bytes
 * for ngtcp2's callbacks, the wiring of ngtcp2's GnuTLS crypto callbacks, an FNV-1a hex digest and
 * an IP-literal test. Apart from the clock and the random source, the results depend only on the
 * arguments.
 */
#include "platform/http3/quic_common.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <uv.h>

#include <algorithm>
#include <cstdio>

namespace kf_http3 {

// uv_hrtime is monotonic nanoseconds, the unit of ngtcp2_tstamp.
ngtcp2_tstamp now_ns() { return uv_hrtime(); }

uint64_t expiry_delay_ms(ngtcp2_tstamp expiry, ngtcp2_tstamp now, ngtcp2_tstamp handled) {
    // Rounds up so the timer never fires early. Example: 1,500,001 ns left gives (1,500,001 +
    // 999,999) / 1,000,000 = 2 ms.
    if (expiry > now) return (expiry - now + NGTCP2_MILLISECONDS - 1) / NGTCP2_MILLISECONDS;
    // An expiry equal to `handled` was left unchanged by the timer's own handling, so it waits 1
    // ms instead of 0.
    return expiry == handled ? 1 : 0;
}

ngtcp2_tstamp deferred_expiry(ngtcp2_tstamp expiry, ngtcp2_tstamp now, ngtcp2_tstamp last_sent,
                              ngtcp2_duration period) {
    // Left as it is: no period known, a period over 25 ms, an expiry already due, or UINT64_MAX.
    if (period == 0 || period > max_datagram_period || expiry <= now || expiry == UINT64_MAX) return expiry;
    const ngtcp2_tstamp next = last_sent + period + datagram_margin;
    // `next <= now` means the expected datagram is already late; `expiry >= next` already falls
    // after it.
    if (next <= now || expiry >= next) return expiry;
    // Example: last_sent 100 ms, period 20 ms, so next = 125 ms. An expiry of 110 ms at now 105 ms
    // becomes min(125, 110 + 12) = 122 ms.
    return std::min(next, expiry + max_expiry_deferral);
}

size_t varint_size(uint64_t value) {
    // The two-bit prefix leaves 6, 14, 30 or 62 value bits, hence limits of 2^6, 2^14 and 2^30;
    // values from 2^62 up do not fit the 8-byte form.
    if (value < 64) return 1;
    if (value < 16384) return 2;
    if (value < 1073741824) return 4;
    return 8;
}

size_t varint_put(uint8_t* out, uint64_t value) {
    const size_t n = varint_size(value);
    // Indexed by byte count: 1, 2, 4 and 8 bytes put 00, 01, 10 and 11 into the top two bits.
    static constexpr uint8_t prefix[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xc0};
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (n - 1 - i)));
    // Example: 15293 is written big-endian as 0x3b 0xbd; (0x3b & 0x3f) | 0x40 makes the first byte
    // 0x7b.
    out[0] = static_cast<uint8_t>((out[0] & 0x3f) | prefix[n]);
    return n;
}

size_t varint_get(const uint8_t* in, size_t size, uint64_t& value) {
    if (size == 0) return 0;
    // The top two bits choose the length; 0x7b has bits 01, so 1 << 1 = 2 bytes.
    const size_t n = size_t{1} << (in[0] >> 6);
    if (size < n) return 0;
    value = in[0] & 0x3f;
    for (size_t i = 1; i < n; ++i) value = value << 8 | in[i];
    return n;
}

datagram_check_e datagram_split(const uint8_t* data, size_t size, int64_t stream_id, const uint8_t*& payload,
                                size_t& payload_size) {
    uint64_t quarter = 0;
    const size_t n = varint_get(data, size, quarter);
    if (n == 0) return datagram_check_e::bad_varint;
    // The datagram header carries the request stream's id divided by 4. Example: stream 8 expects
    // quarter 2, and a negative id matches nothing.
    if (stream_id < 0 || quarter != static_cast<uint64_t>(stream_id) / 4) return datagram_check_e::other_stream;
    // A header with no bytes after it carries no payload.
    if (n == size) return datagram_check_e::empty;
    payload = data + n;
    payload_size = size - n;
    return datagram_check_e::ok;
}

const char* datagram_check_text(datagram_check_e check) {
    switch (check) {
        case datagram_check_e::ok: return "ok";
        case datagram_check_e::bad_varint: return "bad stream varint";
        case datagram_check_e::other_stream: return "another stream";
        case datagram_check_e::empty: return "empty";
    }
    return "?";
}

void random_bytes(uint8_t* out, size_t size) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, out, size) != 0)
        for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(uv_hrtime() * 2654435761u >> 13);
}

void rand_cb(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) { random_bytes(dest, destlen); }

int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    // The stateless reset token for the new id comes from the same random source.
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}

void fill_crypto_callbacks(ngtcp2_callbacks& cb, bool client) {
    // Only the client gets the initial and retry handlers, and only the server the handler for a
    // client's Initial; the rest are shared.
    if (client) {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = get_new_connection_id_cb;
}

std::string fnv1a_hex(const uint8_t* data, size_t size) {
    uint32_t h = 0x811C9DC5u;
    // FNV-1a's 32-bit offset basis and prime; uint32_t arithmetic wraps modulo 2^32.
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x01000193u;
    char out[9];
    // 8 hex digits plus the terminator fill `out`.
    std::snprintf(out, sizeof out, "%08x", h);
    return out;
}

bool is_ip_literal(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace kf_http3
