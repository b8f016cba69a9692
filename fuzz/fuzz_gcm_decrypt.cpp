// SPDX-License-Identifier: Apache-2.0

// aes_gcm_decrypt_mbedtls with any tag, tag length, IV length, additional
// data and ciphertext length, and refused arguments; then an encryption of
// the same bytes must decrypt, a flipped tag bit must fail authentication,
// and the short forms must agree with the general ones.
#include "fuzz_support.h"

#include "devcrypt.h"

#include <mbedtls/gcm.h>

namespace {

constexpr std::size_t kMaxMessage = 2048;

bool library_code(int r)
{
    return r == MBEDTLS_ERR_GCM_AUTH_FAILED || r == MBEDTLS_ERR_GCM_BAD_INPUT;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    dcfuzz::Input in(data, size);
    const std::uint8_t sel = in.u8();
    const unsigned key_len = (sel & 0x0F) == 0x0F ? sel >> 3 : 16U; // mostly 16
    const bool null_tag = (sel & 0x30) == 0x30;
    const std::size_t iv_want = in.u8() % 64;
    const std::size_t aad_want = in.u8();
    const std::size_t tag_want = in.u8() % 24;
    auto key = dcfuzz::alloc(32);
    std::memset(key.get(), 0, 32);
    auto kb = in.bytes(16);
    std::memcpy(key.get(), kb.data(), kb.size());
    // Each buffer is exactly as long as the length passed with it.
    auto iv_span = in.bytes(iv_want);
    auto aad_span = in.bytes(aad_want);
    auto tag_span = in.bytes(tag_want);
    auto msg_span = in.bytes(kMaxMessage);
    const std::size_t iv_len = iv_span.size();
    const std::size_t aad_len = aad_span.size();
    const std::size_t tag_len = tag_span.size();
    auto iv = dcfuzz::copy_of(iv_span);
    auto aad = dcfuzz::copy_of(aad_span);
    auto tag = dcfuzz::copy_of(tag_span);
    auto msg = dcfuzz::copy_of(msg_span);
    const auto n = static_cast<unsigned>(msg_span.size());

    auto out = dcfuzz::alloc(n);
    const int r = aes_gcm_decrypt_mbedtls(msg.get(), n, aad.get(), static_cast<unsigned>(aad_len),
                                          null_tag ? nullptr : tag.get(),
                                          static_cast<unsigned>(tag_len), key.get(), key_len,
                                          iv.get(), static_cast<unsigned>(iv_len), out.get());
    if (key_len != 16 || null_tag) {
        DC_FUZZ_CHECK(r == -1);
        return 0;
    }
    // The library's verdict: a tag that authenticates (published vectors
    // among the seeds do), or its own refusal code; never the wrapper's -1.
    DC_FUZZ_CHECK(r == 0 || library_code(r));
    if (tag_len < 4 || tag_len > 16 || iv_len == 0) {
        DC_FUZZ_CHECK(r == MBEDTLS_ERR_GCM_BAD_INPUT);
        return 0;
    }

    // Encrypt the bytes with these parameters: decryption gives them back.
    auto ct = dcfuzz::alloc(n);
    auto good = dcfuzz::alloc(tag_len);
    DC_FUZZ_CHECK(aes_gcm_encrypt_mbedtls(msg.get(), n, aad.get(), static_cast<unsigned>(aad_len),
                                          key.get(), 16, iv.get(), static_cast<unsigned>(iv_len),
                                          ct.get(), good.get(),
                                          static_cast<unsigned>(tag_len)) == 0);
    DC_FUZZ_CHECK(aes_gcm_decrypt_mbedtls(ct.get(), n, aad.get(), static_cast<unsigned>(aad_len),
                                          good.get(), static_cast<unsigned>(tag_len), key.get(), 16,
                                          iv.get(), static_cast<unsigned>(iv_len), out.get()) == 0);
    DC_FUZZ_CHECK(n == 0 || std::memcmp(out.get(), msg.get(), n) == 0);
    good[sel % tag_len] ^= static_cast<unsigned char>(1U << (sel % 8));
    DC_FUZZ_CHECK(aes_gcm_decrypt_mbedtls(ct.get(), n, aad.get(), static_cast<unsigned>(aad_len),
                                          good.get(), static_cast<unsigned>(tag_len), key.get(), 16,
                                          iv.get(), static_cast<unsigned>(iv_len),
                                          out.get()) == MBEDTLS_ERR_GCM_AUTH_FAILED);

    // Short forms: 12-byte IV, 16-byte tag, no additional data.
    if (iv_len >= 12) {
        auto sct = dcfuzz::alloc(n);
        auto gct = dcfuzz::alloc(n);
        unsigned char stag[16];
        unsigned char gtag[16];
        const int len = static_cast<int>(n);
        int olen = -7;
        DC_FUZZ_CHECK(
            aes_gcm_encrypt(msg.get(), &len, key.get(), iv.get(), sct.get(), &olen, stag) == 0);
        DC_FUZZ_CHECK(olen == len);
        DC_FUZZ_CHECK(aes_gcm_encrypt_mbedtls(msg.get(), n, nullptr, 0, key.get(), 16, iv.get(), 12,
                                              gct.get(), gtag, 16) == 0);
        DC_FUZZ_CHECK(n == 0 || std::memcmp(sct.get(), gct.get(), n) == 0);
        DC_FUZZ_CHECK(std::memcmp(stag, gtag, 16) == 0);
        DC_FUZZ_CHECK(aes_gcm_decrypt(sct.get(), out.get(), len, key.get(), iv.get(), stag) == 0);
        DC_FUZZ_CHECK(n == 0 || std::memcmp(out.get(), msg.get(), n) == 0);
    }
    return 0;
}
