// SPDX-License-Identifier: Apache-2.0

// The devcrypt command's key-file reader over any file: the first byte picks
// the reader (an RSA key file, told by its content as PEM, DER or the text
// form, or an AES key file of the text form), the rest is the file. A fault
// may only be a usage error; a key read from PEM or DER comes out as key
// texts (upper-case hex of whole bytes) that load back into an RSA context.
// Every key read is written in each of the command's forms (the text form,
// PEM, DER) and read back as the same texts.
#include "fuzz_support.h"

#include "common.h"
#include "key_file.h"
#include "rsa_key_file.h"

#include <cstring>
#include <map>
#include <new>
#include <span>
#include <string>
#include <string_view>

namespace {

bool is_key_text(std::string_view text)
{
    if (text.empty() || text.size() % 2 != 0) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

void read_rsa(std::string_view file)
{
    tool::RsaTexts key;
    std::map<std::string, std::string> where;
    tool::read_rsa_key_text("key", file, key, where);
    DC_FUZZ_CHECK(where.size() == 3);
    if (where["mod"] != "key") {
        return; // the text form: the values as written, checked by their users
    }
    DC_FUZZ_CHECK(is_key_text(key.mod.s));
    DC_FUZZ_CHECK(is_key_text(key.pub.s));
    DC_FUZZ_CHECK(key.pri.s.empty() || is_key_text(key.pri.s));
    tool::RsaContext rsa(MBEDTLS_RSA_PKCS_V15, 0);
    DC_FUZZ_CHECK(tool::load_rsa_context(key, false, rsa.get()));
}

// The key written in a form and read back gives the same texts.
void write_and_read(const tool::RsaTexts &key, tool::KeyFormat format)
{
    const bool private_half = !key.pri.s.empty();
    const tool::WipedString bytes = tool::write_rsa_key(format, key, private_half);
    tool::RsaTexts back;
    std::map<std::string, std::string> where;
    tool::read_rsa_key_text("written", bytes.s, back, where);
    DC_FUZZ_CHECK(back.mod.s == key.mod.s);
    DC_FUZZ_CHECK(back.pub.s == key.pub.s);
    DC_FUZZ_CHECK(back.pri.s == key.pri.s);
}

void write_forms(std::string_view file)
{
    tool::RsaTexts key;
    std::map<std::string, std::string> where;
    tool::read_rsa_key_text("key", file, key, where);
    if (where["mod"] != "key") {
        // The text form holds any texts; written as texts they read back.
        write_and_read(key, tool::KeyFormat::text);
        return;
    }
    tool::RsaContext rsa(MBEDTLS_RSA_PKCS_V15, 0);
    if (!key.pri.s.empty() && !tool::load_rsa_context(key, true, rsa.get())) {
        return; // a private exponent mbed TLS read but cannot complete a key from
    }
    for (const auto format : {tool::KeyFormat::text, tool::KeyFormat::pem, tool::KeyFormat::der}) {
        write_and_read(key, format);
    }
}

void read_aes(std::string_view file)
{
    const tool::KeyFile keys("key", file, {"key", "iv"});
    devcrypt::WipedBytes<16> key;
    keys.key16("key", std::span<unsigned char, 16>(key.data(), 16));
    keys.key16("iv", std::span<unsigned char, 16>(key.data(), 16));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    dcfuzz::Input in(data, size);
    const bool aes = (in.u8() & 1) != 0;
    const auto rest = in.rest();
    // An exact-size heap copy, so that a read past the file's end is seen.
    const auto copy = dcfuzz::copy_of<char>(rest);
    const std::string_view file(copy.get(), rest.size());
    try {
        if (aes) {
            read_aes(file);
        } else {
            read_rsa(file);
            write_forms(file);
        }
    } catch (const tool::Error &e) {
        DC_FUZZ_CHECK(e.code == tool::kExitUsage);
        DC_FUZZ_CHECK(!e.what.empty());
    } catch (const std::bad_alloc &) {
    }
    return 0;
}
