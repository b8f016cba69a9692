// SPDX-License-Identifier: Apache-2.0

// The devcrypt command's GCM file stream over any input, key, IV, additional
// data and tag length, with the tag at the end of the input or given apart:
// an input that passes must be what the stream writes for its plaintext,
// and any other fails with a message naming its input. And any plaintext
// encrypts to as many bytes and a tag that decrypt back, while one flipped
// bit of the ciphertext or tag fails.
#include "tool_buffers.h"

#include "gcm_stream.h"

#include <new>
#include <optional>

namespace {

struct Message {
    std::array<unsigned char, 16> key{};
    std::vector<unsigned char> iv;
    std::vector<unsigned char> aad;
    std::vector<unsigned char> tag; // given apart; empty: at the end of the input
    unsigned tag_len = 16;

    tool::GcmParams params() const
    {
        return {std::span<const unsigned char, 16>(key), iv, aad, tag_len};
    }
};

struct Sealed {
    std::vector<unsigned char> cipher;
    std::vector<unsigned char> tag;
};

Sealed encrypt(const Message &m, const std::vector<unsigned char> &plain)
{
    dcfuzz::MemorySource source(plain);
    dcfuzz::VectorSink sink;
    dcfuzz::CheckedMeter meter(plain.size());
    Sealed s;
    s.tag = tool::gcm_encrypt_stream(source, sink, m.params(), meter);
    s.cipher = std::move(sink.bytes);
    DC_FUZZ_CHECK(s.cipher.size() == plain.size());
    DC_FUZZ_CHECK(s.tag.size() == m.tag_len);
    return s;
}

std::optional<std::vector<unsigned char>> decrypt(const Message &m,
                                                  const std::vector<unsigned char> &input)
{
    dcfuzz::MemorySource source(input);
    dcfuzz::VectorSink sink;
    dcfuzz::CheckedMeter meter(input.size());
    try {
        tool::gcm_decrypt_stream(source, sink, m.params(), m.tag, meter);
    } catch (const tool::Error &e) {
        dcfuzz::check_input_failure(e);
        return std::nullopt;
    }
    return std::move(sink.bytes);
}

// The input of a decryption: the ciphertext, and the tag after it unless the
// tag is given apart.
std::vector<unsigned char> input_of(const Message &m, const Sealed &s)
{
    std::vector<unsigned char> input = s.cipher;
    if (m.tag.empty()) {
        input.insert(input.end(), s.tag.begin(), s.tag.end());
    }
    return input;
}

void round_trip(Message m, const std::vector<unsigned char> &plain, std::size_t flip)
{
    const Sealed s = encrypt(m, plain);
    if (!m.tag.empty()) {
        m.tag = s.tag;
    }
    std::vector<unsigned char> input = input_of(m, s);
    const auto back = decrypt(m, input);
    DC_FUZZ_CHECK(back.has_value() && *back == plain);
    // One bit flipped in the ciphertext or the tag, wherever it is.
    std::vector<unsigned char> &where = m.tag.empty() || flip / 8 % 2 == 0 ? input : m.tag;
    where[flip / 16 % where.size()] ^= static_cast<unsigned char>(1U << (flip % 8));
    DC_FUZZ_CHECK(!decrypt(m, input).has_value());
}

void any_input(const Message &m, const std::vector<unsigned char> &input)
{
    const auto plain = decrypt(m, input);
    if (!plain) {
        return;
    }
    const Sealed s = encrypt(m, *plain);
    DC_FUZZ_CHECK(input_of(m, s) == input);
    DC_FUZZ_CHECK(m.tag.empty() || s.tag == m.tag);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    dcfuzz::Input in(data, size);
    const std::uint8_t sel = in.u8();
    const std::uint8_t lens = in.u8();
    Message m;
    m.tag_len = 4 + (sel & 15) % 13;
    const auto key = in.bytes(16);
    std::copy(key.begin(), key.end(), m.key.begin());
    const auto iv = in.bytes(1 + lens % 32);
    m.iv.assign(iv.begin(), iv.end());
    if (m.iv.empty()) {
        m.iv.push_back(0);
    }
    const auto aad = in.bytes(lens / 32 * 9);
    m.aad.assign(aad.begin(), aad.end());
    if ((sel & 0x10) != 0) {
        // A given tag may be short: then it cannot match.
        const auto tag = in.bytes(m.tag_len);
        m.tag.assign(tag.begin(), tag.end());
        if (m.tag.empty()) {
            m.tag.push_back(0);
        }
    }
    const std::uint16_t flip = in.u16();
    const std::size_t times = 1 + (sel >> 6) * 11;
    try {
        const std::vector<unsigned char> bytes = dcfuzz::stretched(in.rest(), 0, '\0', times);
        if ((sel & 0x20) != 0) {
            if (!bytes.empty() || m.tag.empty()) {
                round_trip(m, bytes, flip);
            }
        } else {
            any_input(m, bytes);
        }
    } catch (const std::bad_alloc &) {
    }
    return 0;
}
