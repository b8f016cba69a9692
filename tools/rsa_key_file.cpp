// SPDX-License-Identifier: Apache-2.0

#include "rsa_key_file.h"

#include "key_file.h"

#include <mbedtls/bignum.h>
#include <mbedtls/pk.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <span>
#include <utility>

namespace tool {

namespace {

using PkContext = Scoped<mbedtls_pk_context, mbedtls_pk_init, mbedtls_pk_free>;
using Mpi = Scoped<mbedtls_mpi, mbedtls_mpi_init, mbedtls_mpi_free>;

std::string code_of(int rc)
{
    std::array<char, 16> hex{};
    std::snprintf(hex.data(), hex.size(), "-0x%04X", static_cast<unsigned>(-rc));
    return hex.data();
}

// A number as a key text: upper-case hex of whole bytes, written by this
// command's mbed TLS.
bool write_text(const mbedtls_mpi *x, WipedString &text)
{
    std::size_t len = 0;
    (void)mbedtls_mpi_write_string(x, 16, nullptr, 0, &len);
    const WipedHeap buf = wiped_heap(len + 1);
    if (mbedtls_mpi_write_string(x, 16, buf.get<char>(), buf.size(), &len) != 0) {
        return false;
    }
    text.s = buf.get<char>();
    return true;
}

// N, E and D of a parsed key as texts; D only for a private key.
void texts_of(mbedtls_pk_context *pk, bool private_key, RsaTexts &key, const std::string &name)
{
    if (mbedtls_pk_get_type(pk) != MBEDTLS_PK_RSA) {
        usage_error(name + ": not an RSA key");
    }
    Mpi n;
    Mpi e;
    Mpi d;
    const mbedtls_rsa_context *rsa = mbedtls_pk_rsa(*pk);
    if (mbedtls_rsa_export(rsa, n.get(), nullptr, nullptr, private_key ? d.get() : nullptr,
                           e.get()) != 0 ||
        !write_text(n.get(), key.mod) || !write_text(e.get(), key.pub) ||
        (private_key && !write_text(d.get(), key.pri))) {
        usage_error(name + ": the key's numbers cannot be read");
    }
    // mbed TLS's parser takes numbers that do not belong together (a
    // modulus that is not the product of the primes): such a file is
    // damaged, and no key of it may reach a decryption.
    if (private_key && mbedtls_rsa_check_privkey(rsa) != 0) {
        usage_error(name + ": a damaged private key: its numbers are not one RSA key pair");
    }
    if (!private_key) {
        key.pri.clear();
    }
}

// Where the next PEM block starts, from pos on: at the start of the text or
// of a line.
std::size_t pem_start(std::string_view text, std::size_t pos = 0)
{
    if (pos == 0 && text.starts_with("-----BEGIN ")) {
        return 0;
    }
    const auto at = text.find("\n-----BEGIN ", pos == 0 ? 0 : pos - 1);
    return at == std::string_view::npos ? at : at + 1;
}

// The PEM block to read: the private key's where the file holds one among
// other blocks (openssl pkcs12 -nodes writes the certificate first), the
// first block otherwise. Several private keys are refused.
std::size_t key_block(const std::string &name, std::string_view text)
{
    const std::size_t first = pem_start(text);
    std::size_t key = std::string_view::npos;
    int keys = 0;
    for (std::size_t at = first; at != std::string_view::npos; at = pem_start(text, at + 1)) {
        const std::string_view label = text.substr(at, text.find('\n', at) - at);
        if (label.ends_with("PRIVATE KEY-----")) {
            key = keys++ == 0 ? at : key;
        }
    }
    if (keys > 1) {
        usage_error(name + ": " + std::to_string(keys) +
                    " private key blocks; a key file holds one key (take one out, e.g. openssl "
                    "pkey -in " +
                    name + " -out key.pem)");
    }
    return keys == 1 ? key : first;
}

void read_pem_or_der(const std::string &name, std::string_view text, bool pem, RsaTexts &key)
{
    const std::string_view label = text.substr(0, text.find('\n'));
    // PKCS #8 says so in its label, PKCS #1 in a header line.
    if (pem && text.find("ENCRYPTED") != std::string_view::npos) {
        usage_error(name + ": an encrypted PEM key; decrypt it first (openssl pkey -in " + name +
                    " -out plain.pem)");
    }
    if (pem && label.find("CERTIFICATE-----") != std::string_view::npos) {
        usage_error(name +
                    ": a certificate; take its public key with openssl x509 -pubkey "
                    "-noout -in " +
                    name + " > key.pem");
    }
    // mbed TLS reads PEM from a text with its NUL, counted in the length.
    const WipedHeap buf = wiped_heap(text.size() + 1);
    std::copy(text.begin(), text.end(), buf.get<char>());
    const std::size_t len = pem ? buf.size() : text.size();
    PkContext pk;
    const int rc = mbedtls_pk_parse_key(pk.get(), buf.get(), len, nullptr, 0);
    if (rc == 0) {
        texts_of(pk.get(), true, key, name);
        return;
    }
    if (rc == MBEDTLS_ERR_PK_PASSWORD_REQUIRED || rc == MBEDTLS_ERR_PK_PASSWORD_MISMATCH) {
        usage_error(name + ": an encrypted key; decrypt it first (openssl pkey -in " + name +
                    " -out plain.pem)");
    }
    PkContext pub;
    if (mbedtls_pk_parse_public_key(pub.get(), buf.get(), len) == 0) {
        texts_of(pub.get(), false, key, name);
        return;
    }
    usage_error(name + ": not an RSA key that can be read (PEM or DER of PKCS #1 or PKCS #8, " +
                "or SubjectPublicKeyInfo; mbed TLS error " + code_of(rc) + ")");
}

} // namespace

void read_rsa_key_text(const std::string &name, std::string_view text, RsaTexts &key,
                       std::map<std::string, std::string> &where)
{
    const std::size_t pem = pem_start(text);
    const bool der = !text.empty() && static_cast<unsigned char>(text.front()) == 0x30;
    if (pem != std::string_view::npos || der) {
        for (const char *field : {"mod", "pub", "pri"}) {
            where[field] = name;
        }
        read_pem_or_der(name, der ? text : text.substr(key_block(name, text)), !der, key);
        return;
    }
    const KeyFile file(name, text, {"mod", "pub", "pri"});
    for (auto [field, dst] : {std::pair{"mod", &key.mod}, {"pub", &key.pub}, {"pri", &key.pri}}) {
        if (file.has(field) || std::string_view(field) == "mod") {
            dst->s = file.value(field);
        }
        where[field] = file.where(field);
    }
}

bool to_library_form(WipedString &text)
{
    Mpi x;
    if (text.s.empty() || !is_hex_text(text.s) ||
        mbedtls_mpi_read_string(x.get(), 16, text.s.c_str()) != 0) {
        return false;
    }
    return write_text(x.get(), text);
}

bool load_rsa_context(const RsaTexts &key, bool private_half, mbedtls_rsa_context *rsa)
{
    Mpi n;
    Mpi e;
    Mpi d;
    const bool priv = private_half && !key.pri.s.empty();
    // P and Q are left out: completing the key recovers them from N, E and D.
    return mbedtls_mpi_read_string(n.get(), 16, key.mod.s.c_str()) == 0 &&
           mbedtls_mpi_read_string(e.get(), 16, key.pub.s.c_str()) == 0 &&
           (!priv || mbedtls_mpi_read_string(d.get(), 16, key.pri.s.c_str()) == 0) &&
           mbedtls_rsa_import(rsa, n.get(), nullptr, nullptr, priv ? d.get() : nullptr, e.get()) ==
               0 &&
           mbedtls_rsa_complete(rsa) == 0 && mbedtls_rsa_check_pubkey(rsa) == 0;
}

const std::map<std::string, KeyFormat> &key_formats()
{
    static const std::map<std::string, KeyFormat> formats = {
        {"text", KeyFormat::text}, {"pem", KeyFormat::pem}, {"der", KeyFormat::der}};
    return formats;
}

WipedString write_rsa_key(KeyFormat format, const RsaTexts &key, bool private_half,
                          const std::string &what)
{
    if (format == KeyFormat::text) {
        WipedString text;
        text.s.append("mod = ").append(key.mod.s).append("\npub = ").append(key.pub.s);
        text.s.append("\n");
        if (private_half) {
            text.s.append("pri = ").append(key.pri.s).append("\n");
        }
        return text;
    }
    PkContext pk;
    const bool priv = private_half && !key.pri.s.empty();
    if (mbedtls_pk_setup(pk.get(), mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) != 0 ||
        !load_rsa_context(key, priv, mbedtls_pk_rsa(*pk.get()))) {
        fail(what + (priv ? " are not an RSA key pair" : " are not an RSA public key"));
    }
    const WipedHeap buf = wiped_heap(std::size_t{16} * 1024);
    int rc = 0;
    std::size_t len = 0;
    const unsigned char *start = buf.get();
    if (format == KeyFormat::pem) {
        rc = priv ? mbedtls_pk_write_key_pem(pk.get(), buf.get(), buf.size())
                  : mbedtls_pk_write_pubkey_pem(pk.get(), buf.get(), buf.size());
        len = rc == 0 ? std::strlen(buf.get<char>()) : 0;
    } else {
        // The DER writers fill the buffer from its end.
        rc = priv ? mbedtls_pk_write_key_der(pk.get(), buf.get(), buf.size())
                  : mbedtls_pk_write_pubkey_der(pk.get(), buf.get(), buf.size());
        if (rc > 0) {
            len = static_cast<std::size_t>(rc);
            start = buf.get() + buf.size() - len;
            rc = 0;
        }
    }
    if (rc != 0) {
        fail("the key cannot be written (mbed TLS error " + code_of(rc) + ")");
    }
    WipedString bytes;
    bytes.s.assign(reinterpret_cast<const char *>(start), len);
    return bytes;
}

} // namespace tool
