// MD5 digests (RFC 1321) for the media library's file checks, computed by OpenSSL.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t UTIL_MD5_DIGEST_SIZE = 16;

// Holds the running digest; UtilMd5_Final releases it, so an Init must be followed by a Final.
typedef struct {
    void *evp;
} T_UtilMd5Context;

void UtilMd5_Init(T_UtilMd5Context *ctx);
void UtilMd5_Update(T_UtilMd5Context *ctx, const uint8_t *data, std::size_t len);
// Writes the 16-byte digest (zeros when the context could not be set up) and releases the context.
void UtilMd5_Final(T_UtilMd5Context *ctx, uint8_t digest[UTIL_MD5_DIGEST_SIZE]);
