// MD5 through OpenSSL's digest interface.
#include "util_md5.h"

#include <cstring>
#include <openssl/evp.h>

void UtilMd5_Init(T_UtilMd5Context *ctx)
{
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    // If allocation or setup fails, evp stays null. Update then ignores its input, and Final only
    // zeroes the digest.
    if (c && EVP_DigestInit_ex(c, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(c);
        c = nullptr;
    }
    ctx->evp = c;
}

void UtilMd5_Update(T_UtilMd5Context *ctx, const uint8_t *data, std::size_t len)
{
    if (ctx->evp && len > 0)
        EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(ctx->evp), data, len);
}

void UtilMd5_Final(T_UtilMd5Context *ctx, uint8_t digest[UTIL_MD5_DIGEST_SIZE])
{
    std::memset(digest, 0, UTIL_MD5_DIGEST_SIZE);
    auto *c = static_cast<EVP_MD_CTX *>(ctx->evp);
    if (!c)
        return;
    unsigned len = 0;
    unsigned char out[EVP_MAX_MD_SIZE];
    // The digest is copied only when finalisation succeeds with exactly 16 bytes. The context is
    // freed either way and nulled, so a second Final just writes zeros.
    if (EVP_DigestFinal_ex(c, out, &len) == 1 && len == UTIL_MD5_DIGEST_SIZE)
        std::memcpy(digest, out, UTIL_MD5_DIGEST_SIZE);
    EVP_MD_CTX_free(c);
    ctx->evp = nullptr;
}
