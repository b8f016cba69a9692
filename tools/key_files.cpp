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

constexpr std::size_t kKeyFileMax = std::size_t{64} * 1024;

// A whole key file, wiped when it goes.
WipedString read_key_text(const std::string &path)
{
    auto data = read_all(path, kKeyFileMax);
    WipedString text;
    text.s.assign(data.begin(), data.end());
    mbedtls_platform_zeroize(data.data(), data.size());
    return text;
}

} // namespace

// --------------------------------------------------------------- key file

KeyFile::KeyFile(const std::string &path, std::initializer_list<const char *> names)
    : KeyFile(path, std::string_view(read_key_text(path).s), names)
{
}

KeyFile::KeyFile(const std::string &path, std::string_view file_text,
                 std::initializer_list<const char *> names)
    : path_(display_name(path, false))
{
    std::string text(file_text);
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        ++lines_;
        const std::string_view line = trim(std::string_view(text).substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const auto eq = line.find('=');
        const std::string at = path_ + ":" + std::to_string(lines_) + ": ";
        if (eq == std::string_view::npos) {
            wipe_string(text);
            usage_error(at + "expected name = value");
        }
        const std::string name(trim(line.substr(0, eq)));
        if (std::none_of(names.begin(), names.end(),
                         [&name](const char *known) { return name == known; })) {
            wipe_string(text);
            std::string known;
            for (const char *n : names) {
                known += (known.empty() ? "" : ", ") + std::string(n);
            }
            std::string msg = at;
            msg.append("'").append(name).append("' is not a line of this key file (");
            msg.append(known).append(")");
            usage_error(std::move(msg));
        }
        if (values_.count(name) != 0) {
            wipe_string(text);
            std::string msg = at;
            msg += "a second '" + name + "' line (the first is line ";
            msg += std::to_string(values_[name].number) + ")";
            usage_error(std::move(msg));
        }
        values_[name] = Line{std::string(trim(line.substr(eq + 1))), lines_};
    }
    wipe_string(text);
}

KeyFile::~KeyFile()
{
    for (auto &kv : values_) {
        wipe_string(kv.second.value);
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
    return it->second.value;
}

std::vector<unsigned char> KeyFile::hex(const std::string &name, std::size_t size) const
{
    auto bytes = parse_hex(value(name), where(name) + ": " + name);
    if (size != 0 && bytes.size() != size) {
        mbedtls_platform_zeroize(bytes.data(), bytes.size());
        usage_error(where(name) + ": " + name + ": expected " + std::to_string(2 * size) +
                    " hex digits");
    }
    return bytes;
}

// ---------------------------------------------------------------- AES key

AesKeyOptions::~AesKeyOptions()
{
    wipe_string(key_hex);
    wipe_string(iv_hex);
}

namespace {
void fill_record(aes_keybuf &rec, std::vector<unsigned char> bytes, const std::string &what)
{
    const bool ok = bytes.size() == 16;
    if (ok) {
        std::memcpy(rec.buf, bytes.data(), 16);
    }
    mbedtls_platform_zeroize(bytes.data(), bytes.size());
    if (!ok) {
        usage_error(what + ": expected 32 hex digits (16 bytes)");
    }
}
} // namespace

AesKeyPair::AesKeyPair(AesKeyOptions &opts)
{
    if (opts.default_key) {
        warn("--default-key: the development key is published with the source; never use it "
             "for real data");
        if (aes_genKey() != 0 || aes_getKey(&key_, &iv_) != 0) {
            fail("cannot install the default key");
        }
        aes_free_KeyandIv();
        return;
    }
    if (!opts.key_file.empty()) {
        const KeyFile file(opts.key_file, {"key", "iv"});
        fill_record(key_, file.hex("key", 16), file.where("key"));
        fill_record(iv_, file.hex("iv", 16), file.where("iv"));
        return;
    }
    fill_record(key_, parse_hex(opts.key_hex, "--key"), "--key");
    fill_record(iv_, parse_hex(opts.iv_hex, "--iv"), "--iv");
}

AesKeyPair::~AesKeyPair()
{
    mbedtls_platform_zeroize(&key_, sizeof key_);
    mbedtls_platform_zeroize(&iv_, sizeof iv_);
}

// ------------------------------------------------------------ RSA key files

namespace {

using PkContext = Context<mbedtls_pk_context, mbedtls_pk_init, mbedtls_pk_free>;
using Mpi = Context<mbedtls_mpi, mbedtls_mpi_init, mbedtls_mpi_free>;

std::string code_of(int rc)
{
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
    const auto size = mbedtls_pk_get_bitlen(pk) / 4 + 4;
    WipedBuffer mod(size);
    WipedBuffer pub(size);
    WipedBuffer pri(size);
    if (rsa_export_key(mbedtls_pk_rsa(*pk), mod.chars(), pub.chars(), pri.chars(),
                       static_cast<int>(size)) != 0) {
        usage_error(name + ": the key's numbers cannot be read");
    }
    key.mod.s = mod.chars();
    key.pub.s = pub.chars();
    key.pri.s = private_key ? pri.chars() : "";
}

} // namespace

void read_rsa_key_file(const std::string &path, RsaTexts &key,
                       std::map<std::string, std::string> &where)
{
    const std::string name = display_name(path, false);
    const WipedString text = read_key_text(path);
    const std::string_view body = trim(text.s);
    const bool pem = body.starts_with("-----BEGIN ");
    const bool der = !text.s.empty() && static_cast<unsigned char>(text.s.front()) == 0x30;
    if (!pem && !der) {
        const KeyFile file(path, text.s, {"mod", "pub", "pri"});
        for (auto [field, dst] :
             {std::pair{"mod", &key.mod}, {"pub", &key.pub}, {"pri", &key.pri}}) {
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
    if (pem && (body.find("ENCRYPTED") != std::string_view::npos)) {
        usage_error(name + ": an encrypted PEM key; decrypt it first (openssl pkey -in " + name +
                    " -out plain.pem)");
    }
    // mbed TLS reads PEM from a text with its NUL, counted in the length.
    WipedBuffer buf(text.s.size() + 1);
    std::copy(text.s.begin(), text.s.end(), buf.data());
    const std::size_t len = pem ? buf.size() : text.s.size();
    PkContext pk;
    int rc = mbedtls_pk_parse_key(pk.get(), buf.data(), len, nullptr, 0);
    if (rc == 0) {
        texts_of(pk.get(), true, key, name);
        return;
    }
    if (rc == MBEDTLS_ERR_PK_PASSWORD_REQUIRED || rc == MBEDTLS_ERR_PK_PASSWORD_MISMATCH) {
        usage_error(name + ": an encrypted key; decrypt it first (openssl pkey -in " + name +
                    " -out plain.pem)");
    }
    PkContext pub;
    const int rc_pub = mbedtls_pk_parse_public_key(pub.get(), buf.data(), len);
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
    const bool priv = private_half && !key.pri.s.empty();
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
    WipedBuffer buf(std::size_t{16} * 1024);
    int rc = 0;
    std::size_t len = 0;
    const unsigned char *start = buf.data();
    if (format == KeyFormat::pem) {
        rc = priv ? mbedtls_pk_write_key_pem(pk.get(), buf.data(), buf.size())
                  : mbedtls_pk_write_pubkey_pem(pk.get(), buf.data(), buf.size());
        len = rc == 0 ? std::strlen(buf.chars()) : 0;
    } else {
        // The DER writers fill the buffer from its end.
        rc = priv ? mbedtls_pk_write_key_der(pk.get(), buf.data(), buf.size())
                  : mbedtls_pk_write_pubkey_der(pk.get(), buf.data(), buf.size());
        if (rc > 0) {
            len = static_cast<std::size_t>(rc);
            start = buf.data() + buf.size() - len;
            rc = 0;
        }
    }
    if (rc != 0) {
        fail("the key cannot be written (mbed TLS error " + code_of(rc) + ")");
    }
    out.write(std::span<const unsigned char>(start, len));
}

} // namespace tool
