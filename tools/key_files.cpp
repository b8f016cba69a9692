// SPDX-License-Identifier: Apache-2.0

#include "key_files.h"

#include <mbedtls/bignum.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <utility>

namespace tool {

namespace {

// Turns key files and hex options into AES and RSA keys, and writes RSA keys as PEM or DER. Key
// files are read whole under this size limit; KeyFile splits the name = value form into lines,
// from which AesKeyPair and read_rsa_key_file take what they need. RSA numbers travel as hex texts
// in RsaTexts, and mbed TLS contexts exist only while a PEM or DER key is parsed or written.
// Unusable key input ends in usage_error, a failed write in fail.
constexpr std::size_t kKeyFileMax = std::size_t{64} * 1024;

// A whole key file, wiped when it goes.
WipedString read_key_text(const std::string &path)
{
    return read_all(path, kKeyFileMax);
}

} // namespace

// --------------------------------------------------------------- key file

KeyFile::KeyFile(const std::string &path, std::initializer_list<const char *> names)
    : KeyFile(path, std::string_view(read_key_text(path).s), names)
{
}

// Checks the names and the shape of the lines only; values are kept as text and decoded later. A
// line without '=' is reported by its number, without showing its text.
KeyFile::KeyFile(const std::string &path, std::string_view text,
                 std::initializer_list<const char *> names)
    : path_(display_name(path, false))
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        ++lines_;
        const std::string_view line = trim(text.substr(pos, end - pos));
        // In "key = 00\niv = 11" the first line ends at 8 and the next starts at 9. The last has
        // no line break, so end is 16, pos becomes 17 and the loop stops.
        pos = end + 1;
        // Skipped lines are already counted in lines_, so the numbers in messages match the file.
        // A '#' later in a line is not a comment and stays in the value.
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const auto eq = line.find('=');
        const std::string at = path_ + ":" + std::to_string(lines_) + ": ";
        if (eq == std::string_view::npos) {
            usage_error(at + "expected name = value");
        }
        // A line such as "= 00" gives an empty name, which the list of known names then refuses.
        const std::string name(trim(line.substr(0, eq)));
        if (std::none_of(names.begin(), names.end(),
                         [&name](const char *known) { return name == known; })) {
            std::string known;
            for (const char *n : names) {
                known += (known.empty() ? "" : ", ") + std::string(n);
            }
            std::string msg = at;
            msg.append("'").append(name).append("' is not a line of this key file (");
            msg.append(known).append(")");
            usage_error(std::move(msg));
        }
        if (const auto seen = values_.find(name); seen != values_.end()) {
            std::string msg = at;
            msg += "a second '" + name + "' line (the first is line ";
            msg += std::to_string(seen->second.number) + ")";
            usage_error(std::move(msg));
        }
        Line value;
        // For "key =" the substr starts right at the end of the line, which is allowed and gives
        // an empty value; key16 refuses it by its digit count.
        value.value.s = trim(line.substr(eq + 1));
        value.number = lines_;
        values_.emplace(name, std::move(value));
    }
}

std::string KeyFile::where(const std::string &name) const
{
    const auto it = values_.find(name);
    return path_ + ":" + std::to_string(it == values_.end() ? lines_ + 1 : it->second.number);
}

const std::string &KeyFile::value(const std::string &name) const
{
    const auto it = values_.find(name);
    if (it == values_.end()) {
        usage_error(where(name) + ": end of file without a line '" + name + " = HEX'");
    }
    // The reference points into values_, so it is good only as long as this KeyFile.
    return it->second.value.s;
}

void KeyFile::key16(const std::string &name, std::span<unsigned char, 16> out) const
{
    // The place and the name go in front of the parser's message, as in "k.txt:2: iv: expected 32
    // hex digits (16 bytes)".
    parse_hex_key(value(name), where(name) + ": " + name, out);
}

// ---------------------------------------------------------------- AES key

AesKeyPair::AesKeyPair(AesKeyOptions &opts)
{
    aes_keybuf *key = key_.get();
    aes_keybuf *iv = iv_.get();
    // The sources are tried in a fixed order and the first one present wins: the default key, then
    // the key file, then the two hex options.
    if (opts.default_key) {
        warn("--default-key: the development key is published with the source; never use it "
             "for real data");
        if (aes_genKey() != 0 || aes_getKey(key, iv) != 0) {
            fail("cannot install the default key");
        }
        aes_free_KeyandIv();
        return;
    }
    // These are views of the pair's own buffers, so the parsers below decode straight into them.
    const std::span<unsigned char, 16> key_bytes(key->buf, 16);
    const std::span<unsigned char, 16> iv_bytes(iv->buf, 16);
    if (!opts.key_file.empty()) {
        const KeyFile file(opts.key_file, {"key", "iv"});
        file.key16("key", key_bytes);
        file.key16("iv", iv_bytes);
        return;
    }
    parse_hex_key(opts.key_hex.s, "--key", key_bytes);
    parse_hex_key(opts.iv_hex.s, "--iv", iv_bytes);
}

// ------------------------------------------------------------ RSA key files

namespace {

using PkContext = Scoped<mbedtls_pk_context, mbedtls_pk_init, mbedtls_pk_free>;
using Mpi = Scoped<mbedtls_mpi, mbedtls_mpi_init, mbedtls_mpi_free>;

std::string code_of(int rc)
{
    // mbed TLS errors are negative: -15616 prints as -0x3D00. The longest result, 3 characters, 8
    // digits and the NUL, fits in 16.
    std::array<char, 16> hex{};
    std::snprintf(hex.data(), hex.size(), "-0x%04X", static_cast<unsigned>(-rc));
    return hex.data();
}

// N, E and D of a parsed key as texts; D only for a private key.
void texts_of(mbedtls_pk_context *pk, bool private_key, RsaTexts &key, const std::string &name)
{
    if (mbedtls_pk_get_type(pk) != MBEDTLS_PK_RSA) {
        usage_error(name + ": not an RSA key");
    }
    // One hex digit for four bits of the modulus, plus room for the end of the text: 2048 bits
    // give 516.
    const auto size = mbedtls_pk_get_bitlen(pk) / 4 + 4;
    const WipedHeap mod = wiped_heap(size);
    const WipedHeap pub = wiped_heap(size);
    const WipedHeap pri = wiped_heap(size);
    if (rsa_export_key(mbedtls_pk_rsa(*pk), mod.get<char>(), pub.get<char>(), pri.get<char>(),
                       static_cast<int>(size)) != 0) {
        usage_error(name + ": the key's numbers cannot be read");
    }
    key.mod.s = mod.get<char>();
    key.pub.s = pub.get<char>();
    // An empty pri marks a public key; write_rsa_key tests for exactly that.
    key.pri.s = private_key ? pri.get<char>() : "";
}

} // namespace

// Tells the form by the content, not by the file's name, and fills where with a place for each
// field, so that later messages can point to it: a line for the text form, just the file for PEM
// and DER.
void read_rsa_key_file(const std::string &path, RsaTexts &key,
                       std::map<std::string, std::string> &where)
{
    const std::string name = display_name(path, false);
    const WipedString text = read_key_text(path);
    const std::string_view body = trim(text.s);
    const bool pem = body.starts_with("-----BEGIN ");
    // 0x30 is the tag of an ASN.1 SEQUENCE, with which a DER key starts. It is also the character
    // '0', but no valid line of the text form begins with that. The untrimmed text is tested
    // because DER is binary.
    const bool der = !text.s.empty() && static_cast<unsigned char>(text.s.front()) == 0x30;
    if (!pem && !der) {
        // Parses the text already read: opening the path again would fail for standard input,
        // which can be taken only once.
        const KeyFile file(path, text.s, {"mod", "pub", "pri"});
        for (auto [field, dst] :
             {std::pair{"mod", &key.mod}, {"pub", &key.pub}, {"pri", &key.pri}}) {
            // mod is asked for even when it is absent, so that value() reports the missing line;
            // an absent pub or pri leaves its text in key as it was.
            if (file.has(field) || std::string_view(field) == "mod") {
                dst->s = file.value(field);
            }
            where[field] = file.where(field);
        }
        return;
    }
    for (const char *field : {"mod", "pub", "pri"}) {
        where[field] = name;
    }
    // Both usual forms of an encrypted PEM key carry this word, in the BEGIN line or in a
    // Proc-Type header. Encrypted DER shows only in the parser's error codes below.
    if (pem && (body.find("ENCRYPTED") != std::string_view::npos)) {
        usage_error(name + ": an encrypted PEM key; decrypt it first (openssl pkey -in " + name +
                    " -out plain.pem)");
    }
    // mbed TLS reads PEM from a text with its NUL, counted in the length.
    const WipedHeap buf = wiped_heap(text.s.size() + 1);
    std::copy(text.s.begin(), text.s.end(), buf.get());
    // The block is zero-filled and one byte longer than the text, which supplies the NUL for PEM;
    // DER must be given its exact length without it.
    const std::size_t len = pem ? buf.size() : text.s.size();
    PkContext pk;
    int rc = mbedtls_pk_parse_key(pk.get(), buf.get(), len, nullptr, 0);
    if (rc == 0) {
        texts_of(pk.get(), true, key, name);
        return;
    }
    if (rc == MBEDTLS_ERR_PK_PASSWORD_REQUIRED || rc == MBEDTLS_ERR_PK_PASSWORD_MISMATCH) {
        usage_error(name + ": an encrypted key; decrypt it first (openssl pkey -in " + name +
                    " -out plain.pem)");
    }
    // Not a private key, so the same bytes are tried as a public one in a fresh context. If that
    // fails too, the message carries the first error, rc, and not rc_pub.
    PkContext pub;
    const int rc_pub = mbedtls_pk_parse_public_key(pub.get(), buf.get(), len);
    if (rc_pub == 0) {
        texts_of(pub.get(), false, key, name);
        return;
    }
    usage_error(name + ": not an RSA key that can be read (PEM or DER of PKCS #1 or PKCS #8, " +
                "or SubjectPublicKeyInfo; mbed TLS error " + code_of(rc) + ")");
}

const std::map<std::string, KeyFormat> &key_formats()
{
    static const std::map<std::string, KeyFormat> formats = {
        {"text", KeyFormat::text}, {"pem", KeyFormat::pem}, {"der", KeyFormat::der}};
    return formats;
}

void write_rsa_key(Output &out, KeyFormat format, const RsaTexts &key, bool private_half)
{
    PkContext pk;
    Mpi n;
    Mpi e;
    Mpi d;
    // Without a pri text the public half is written, even when private_half is set.
    const bool priv = private_half && !key.pri.s.empty();
    // The setup has to come first: it gives the context its RSA type, which mbedtls_pk_rsa below
    // relies on.
    if (mbedtls_pk_setup(pk.get(), mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) != 0 ||
        mbedtls_mpi_read_string(n.get(), 16, key.mod.s.c_str()) != 0 ||
        mbedtls_mpi_read_string(e.get(), 16, key.pub.s.c_str()) != 0 ||
        (priv && mbedtls_mpi_read_string(d.get(), 16, key.pri.s.c_str()) != 0)) {
        fail("the key texts cannot be read as numbers");
    }
    // P and Q are left out: completing the key recovers them from N, E and D.
    mbedtls_rsa_context *rsa = mbedtls_pk_rsa(*pk.get());
    if (mbedtls_rsa_import(rsa, n.get(), nullptr, nullptr, priv ? d.get() : nullptr, e.get()) !=
            0 ||
        mbedtls_rsa_complete(rsa) != 0) {
        fail("the key texts are not one RSA key");
    }
    const WipedHeap buf = wiped_heap(std::size_t{16} * 1024);
    int rc = 0;
    std::size_t len = 0;
    const unsigned char *start = buf.get();
    if (format == KeyFormat::pem) {
        rc = priv ? mbedtls_pk_write_key_pem(pk.get(), buf.get(), buf.size())
                  : mbedtls_pk_write_pubkey_pem(pk.get(), buf.get(), buf.size());
        // The PEM writer returns 0 and leaves a text ending in NUL, so the length is measured; the
        // NUL itself is not written out.
        len = rc == 0 ? std::strlen(buf.get<char>()) : 0;
    } else {
        // The DER writers fill the buffer from its end.
        rc = priv ? mbedtls_pk_write_key_der(pk.get(), buf.get(), buf.size())
                  : mbedtls_pk_write_pubkey_der(pk.get(), buf.get(), buf.size());
        // Here a positive rc is the length: 1190 bytes in a buffer of 16384 start at 15194.
        // Setting rc to 0 lets the check below serve both formats.
        if (rc > 0) {
            len = static_cast<std::size_t>(rc);
            start = buf.get() + buf.size() - len;
            rc = 0;
        }
    }
    if (rc != 0) {
        fail("the key cannot be written (mbed TLS error " + code_of(rc) + ")");
    }
    out.write(std::span<const unsigned char>(start, len));
}

} // namespace tool
