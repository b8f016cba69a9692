// SPDX-License-Identifier: Apache-2.0

// The devcrypt command's encrypted base64 file (the CBC file stream) over
// any text and key: a text that decrypts must be the one the command writes
// for that plaintext (as bytes: its base64 may be written differently), and
// any other fails with a message naming its input. And any plaintext, of any
// length, encrypts to one base64 text of whole blocks that decrypts back,
// also with white space and line breaks added.
#include "tool_buffers.h"

#include "b64_stream.h"
#include "cbc_stream.h"

#include <new>
#include <optional>

namespace {

aes_keybuf record(dcfuzz::Input &in)
{
    aes_keybuf rec{};
    const auto b = in.bytes(16);
    std::memcpy(rec.buf, b.data(), b.size());
    return rec;
}

std::vector<unsigned char> encrypt(const std::vector<unsigned char> &plain, const aes_keybuf &key,
                                   const aes_keybuf &iv)
{
    dcfuzz::MemorySource source(plain);
    dcfuzz::VectorSink sink;
    dcfuzz::CheckedMeter meter(plain.size());
    DC_FUZZ_CHECK(tool::encrypt_stream(source, sink, key, iv, meter) == plain.size());
    return std::move(sink.bytes);
}

// The bytes a base64 text holds; nothing when it is not one.
std::optional<std::vector<unsigned char>> decoded(const std::vector<unsigned char> &text)
{
    dcfuzz::MemorySource source(text);
    dcfuzz::VectorSink sink;
    dcfuzz::CheckedMeter meter(text.size());
    try {
        tool::decode_base64_stream(
            source, "input", [&sink](std::span<const unsigned char> b) { sink.write(b); }, meter);
    } catch (const tool::Error &e) {
        dcfuzz::check_input_failure(e);
        return std::nullopt;
    }
    return std::move(sink.bytes);
}

// The plaintext of a file, or nothing when the stream refuses it.
std::optional<std::vector<unsigned char>> decrypt(const std::vector<unsigned char> &text,
                                                  const aes_keybuf &key, const aes_keybuf &iv)
{
    dcfuzz::MemorySource source(text);
    dcfuzz::VectorSink sink;
    dcfuzz::CheckedMeter meter(text.size());
    try {
        DC_FUZZ_CHECK(tool::decrypt_stream(source, sink, key, iv, meter) == text.size());
    } catch (const tool::Error &e) {
        dcfuzz::check_input_failure(e);
        return std::nullopt;
    }
    return std::move(sink.bytes);
}

void round_trip(const std::vector<unsigned char> &plain, const aes_keybuf &key,
                const aes_keybuf &iv, std::size_t wrap)
{
    const std::vector<unsigned char> text = encrypt(plain, key, iv);
    const std::size_t cipher = plain.empty() ? 0 : (plain.size() / 16 + 1) * 16;
    DC_FUZZ_CHECK(text.size() == (cipher + 2) / 3 * 4);
    const auto bytes = decoded(text);
    DC_FUZZ_CHECK(bytes.has_value() && bytes->size() == cipher);
    std::vector<unsigned char> wrapped;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (wrap != 0 && i % wrap == 0) {
            wrapped.push_back('\n');
        }
        wrapped.push_back(text[i]);
    }
    const auto back = decrypt(wrapped, key, iv);
    DC_FUZZ_CHECK(back.has_value() && *back == plain);
}

void any_file(const std::vector<unsigned char> &text, const aes_keybuf &key, const aes_keybuf &iv)
{
    const auto plain = decrypt(text, key, iv);
    const auto cipher = decoded(text);
    if (!plain) {
        return;
    }
    DC_FUZZ_CHECK(cipher.has_value() && cipher->size() % 16 == 0);
    if (plain->empty() && cipher->size() <= 16) {
        // The command writes the empty stream as the empty file; one block
        // of padding alone is read as the empty stream too.
        return;
    }
    DC_FUZZ_CHECK(plain->size() < cipher->size() && plain->size() + 16 >= cipher->size());
    DC_FUZZ_CHECK(decoded(encrypt(*plain, key, iv)) == cipher);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    dcfuzz::Input in(data, size);
    const std::uint8_t sel = in.u8();
    const aes_keybuf key = record(in);
    const aes_keybuf iv = record(in);
    const std::size_t lead = (sel & 2) != 0 ? std::size_t{in.u16()} * 2 : 0;
    const std::size_t times = 1 + (sel >> 5) * 5;
    try {
        if ((sel & 1) != 0) {
            const std::vector<unsigned char> plain = dcfuzz::stretched(in.rest(), 0, '\0', times);
            round_trip(plain, key, iv, (sel & 4) != 0 ? 64 + lead % 16 : 0);
        } else {
            any_file(dcfuzz::stretched(in.rest(), lead, ' ', times), key, iv);
        }
    } catch (const std::bad_alloc &) {
    }
    return 0;
}
