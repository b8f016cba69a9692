// SPDX-License-Identifier: Apache-2.0

// remove_padding over any buffer and block size, and the CBC decryptions
// (one call and in place) over any ciphertext length and any key and IV:
// results, lengths and the caller's records as the padding and CBC rules
// give them. The encryptions of the same bytes must decrypt back.
#include "fuzz_support.h"

#include "devcrypt.h"

namespace {

constexpr std::size_t kMaxLen = 4096;

int padding_reference(const unsigned char *buf, int len, int block)
{
    if (buf == nullptr || len <= 0 || block <= 0) {
        return -1;
    }
    const int p = buf[len - 1];
    return (p > len || p > block) ? -1 : p;
}

void check_padding(std::span<const std::uint8_t> bytes, int block)
{
    auto buf = dcfuzz::copy_of(bytes);
    const int n = static_cast<int>(bytes.size());
    DC_FUZZ_CHECK(remove_padding(buf.get(), n, block) == padding_reference(buf.get(), n, block));
    DC_FUZZ_CHECK(remove_padding(nullptr, n, block) == -1);

    int padded = -1;
    unsigned char *p = real_padding_buf(buf.get(), n, &padded);
    DC_FUZZ_CHECK(p != nullptr);
    const int pad = 16 - n % 16;
    DC_FUZZ_CHECK(padded == n + pad);
    DC_FUZZ_CHECK(n == 0 || std::memcmp(p, buf.get(), bytes.size()) == 0);
    for (int i = n; i < padded; ++i) {
        DC_FUZZ_CHECK(p[i] == pad);
    }
    DC_FUZZ_CHECK(remove_padding(p, padded, 16) == pad);
    std::free(p);
    int again = -1;
    p = padding_buf(buf.get(), n, &again);
    DC_FUZZ_CHECK(p != nullptr && again == padded);
    std::free(p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    dcfuzz::Input in(data, size);
    aes_keybuf key = in.keybuf();
    aes_keybuf iv = in.keybuf();
    // Any block size, negative ones included: -128..127.
    const int block = static_cast<int>(in.u8()) - 128;
    auto body = in.bytes(kMaxLen);
    const aes_keybuf key0 = key;
    const aes_keybuf iv0 = iv;
    const int n = static_cast<int>(body.size());

    check_padding(body, block);

    // One-call decryption of n bytes, n any length. A length that is not a
    // multiple of 16 cannot be ciphertext: refused (-1) with nothing written.
    auto ct = dcfuzz::copy_of(body);
    auto out = dcfuzz::alloc(body.size());
    std::memset(out.get(), 0xA5, body.size());
    int len = n;
    const int whole = n % 16 == 0 ? 0 : -1;
    DC_FUZZ_CHECK(aes_tmp_decrypt_buf_nopadding_new(ct.get(), out.get(), &len, &key, &iv) == whole);
    DC_FUZZ_CHECK(len <= n && len >= n - 16 && len >= 0);
    DC_FUZZ_CHECK(std::memcmp(&key, &key0, sizeof key) == 0);
    DC_FUZZ_CHECK(std::memcmp(&iv, &iv0, sizeof iv) == 0);
    if (whole != 0) {
        DC_FUZZ_CHECK(len == n);
        for (int i = 0; i < n; ++i) {
            DC_FUZZ_CHECK(out[i] == 0xA5);
        }
    }
    for (int i = len; i < n; ++i) {
        DC_FUZZ_CHECK(out[i] == 0); // the stripped padding is cleared
    }

    // In place: the same plaintext for whole blocks.
    auto buf = dcfuzz::copy_of(body);
    int inplace = n;
    DC_FUZZ_CHECK(aes_cbc_decrypt_intface_bypart(buf.get(), &inplace, &key, &iv) == whole);
    DC_FUZZ_CHECK(std::memcmp(&iv, &iv0, sizeof iv) == 0);
    if (whole == 0) {
        DC_FUZZ_CHECK(inplace == len);
        DC_FUZZ_CHECK(len == 0 || std::memcmp(buf.get(), out.get(), len) == 0);
    } else {
        // Refused before any piece: the buffer is as it was.
        DC_FUZZ_CHECK(inplace == n);
        DC_FUZZ_CHECK(std::memcmp(buf.get(), body.data(), body.size()) == 0);
    }

    // Encrypting the bytes, in one call and in place, gives the same
    // ciphertext of n + p bytes, which decrypts back to them.
    const int padded = n + 16 - n % 16;
    auto enc = dcfuzz::alloc(static_cast<std::size_t>(padded));
    int elen = n;
    DC_FUZZ_CHECK(aes_tmp_encrypt_buf_nopadding_new(ct.get(), enc.get(), &elen, &key, &iv) == 0);
    DC_FUZZ_CHECK(elen == padded);
    auto place = dcfuzz::alloc(static_cast<std::size_t>(padded));
    if (n > 0) {
        std::memcpy(place.get(), body.data(), body.size());
    }
    int plen = n;
    DC_FUZZ_CHECK(aes_cbc_encrypt_intface_bypart(place.get(), &plen, &key, &iv) == 0);
    if (n > 0) {
        DC_FUZZ_CHECK(plen == padded);
        DC_FUZZ_CHECK(std::memcmp(place.get(), enc.get(), static_cast<std::size_t>(padded)) == 0);
    } else {
        DC_FUZZ_CHECK(plen == 0);
    }
    auto dec = dcfuzz::alloc(static_cast<std::size_t>(padded));
    int dlen = elen;
    DC_FUZZ_CHECK(aes_tmp_decrypt_buf_nopadding_new(enc.get(), dec.get(), &dlen, &key, &iv) == 0);
    DC_FUZZ_CHECK(dlen == n);
    DC_FUZZ_CHECK(n == 0 || std::memcmp(dec.get(), body.data(), body.size()) == 0);
    DC_FUZZ_CHECK(std::memcmp(&key, &key0, sizeof key) == 0);
    DC_FUZZ_CHECK(std::memcmp(&iv, &iv0, sizeof iv) == 0);
    return 0;
}
