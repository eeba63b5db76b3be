// The server's side of a WebSocket upgrade over an accepted TLS connection,
// for the test peers and benchmark peers that stand in for the service:
// reads the client's request (at most 16 KB) and answers 101 with the
// accept key of its Sec-WebSocket-Key. False when the request is cut off,
// too long, carries no key, or the answer could not be written.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <string>

namespace test {

inline bool answer_ws_upgrade(SSL* ssl) {
    std::string request;
    char c;
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
        if (SSL_read(ssl, &c, 1) != 1) return false;
        request.push_back(c);
    }
    const std::string name = "Sec-WebSocket-Key: ";
    const size_t at = request.find(name);
    if (at == std::string::npos) return false;
    const std::string key = request.substr(at + name.size(), request.find("\r\n", at) - at - name.size());
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char accept[64] = {};
    EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
    const std::string reply = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                          "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
                              reinterpret_cast<char*>(accept) + "\r\n\r\n";
    return SSL_write(ssl, reply.data(), int(reply.size())) == int(reply.size());
}

}  // namespace test
