// SPDX-License-Identifier: Apache-2.0

// devcrypt rsa verify / sign: PKCS #1 v1.5 signatures over a SHA-256 digest.
// The checks and the signing run in this command's own mbed TLS, on contexts
// it makes from key texts.
#include "commands.h"
#include "common.h"
#include "input.h"
#include "options.h"
#include "output.h"
#include "rsa_key_file.h"
#include "rsa_keys.h"
#include "stored_pair.h"

#include "devcrypt.h"

#include <CLI/CLI.hpp>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tool {

namespace {

struct DigestOptions {
    std::string digest_hex;
    std::string file;
};

using Sha256 = Scoped<mbedtls_sha256_context, mbedtls_sha256_init, mbedtls_sha256_free>;

std::array<unsigned char, 32> get_digest(const DigestOptions &o)
{
    std::array<unsigned char, 32> digest{};
    if (!o.digest_hex.empty()) {
        const auto d = parse_hex(o.digest_hex, "--digest");
        if (d.size() != digest.size()) {
            usage_error("--digest: expected a SHA-256 digest, 64 hex digits");
        }
        std::copy(d.begin(), d.end(), digest.begin());
        return digest;
    }
    InputStream in({o.file});
    std::vector<unsigned char> piece(std::size_t{64} * 1024);
    Sha256 sha;
    int rc = mbedtls_sha256_starts_ret(sha.get(), 0);
    for (;;) {
        const std::size_t n = in.read(piece);
        if (rc == 0 && n > 0) {
            rc = mbedtls_sha256_update_ret(sha.get(), piece.data(), n);
        }
        if (n < piece.size()) {
            break;
        }
    }
    if (rc == 0) {
        rc = mbedtls_sha256_finish_ret(sha.get(), digest.data());
    }
    if (rc != 0) {
        fail("SHA-256 failed");
    }
    return digest;
}

// A signature as hex text (either case) or, from a file, as raw bytes.
std::vector<unsigned char> get_signature(const std::string &hex, const std::string &file)
{
    if (!hex.empty()) {
        return parse_hex(hex, "--sig");
    }
    const WipedString data = read_all(file, 4096);
    const SecretText text = without_space(data.s);
    if (!text.empty() && is_hex_text(text) && text.size() % 2 == 0) {
        return parse_hex(text, "--sig-file");
    }
    return {data.s.begin(), data.s.end()};
}

// The key texts in an RSA context of this command's own mbed TLS; only the
// public half unless private_half.
void key_context(const RsaKey &k, bool private_half, RsaContext &ctx)
{
    if (!load_rsa_context(k.texts, private_half, ctx.get())) {
        fail("the key texts are not one RSA key");
    }
}

// A PKCS #1 v1.5 SHA-256 signature checked with the public half of ctx.
bool signature_valid(mbedtls_rsa_context *ctx, std::span<const unsigned char, 32> digest,
                     const std::vector<unsigned char> &sig)
{
    return sig.size() == mbedtls_rsa_get_len(ctx) &&
           mbedtls_rsa_pkcs1_verify(ctx, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256,
                                    32, digest.data(), sig.data()) == 0;
}

struct VerifyOptions {
    DigestOptions digest;
    std::string sig_hex;
    std::string sig_file;
    std::string key_file;
};

void verify_with_key_file(const VerifyOptions &o, std::span<const unsigned char, 32> digest,
                          const std::vector<unsigned char> &sig)
{
    RsaKeyOptions opts;
    opts.key_file = o.key_file;
    RsaKey k;
    load_key(opts, k, KeyUse::encrypt);
    RsaContext ctx(MBEDTLS_RSA_PKCS_V15, 0);
    key_context(k, false, ctx);
    if (!signature_valid(ctx.get(), digest, sig)) {
        fail("signature not valid for the key of " + o.key_file);
    }
}

// Against the texts the store holds. The library's rsa_verify refreshes
// the managed pair first, which may write a new one, and a command that only
// looks must not: where that refresh would write, the stored texts are
// judged here by the library's rule; everywhere else the verdict is
// rsa_verify's own.
void verify_with_store(std::span<const unsigned char, 32> digest,
                       const std::vector<unsigned char> &sig)
{
    const StoredPair stored;
    if (!stored.refresh()) {
        fail("the store's " + stored.unreadable());
    }
    switch (*stored.refresh()) {
    case devcrypt::PairDecision::FirstPair:
        fail("no stored key pair");
    case devcrypt::PairDecision::Replace:
        fail(devcrypt::holds_pair(stored.kind())
                 ? stored.what_it_holds() + "; only a " + std::to_string(kManagedBits) +
                       "-bit pair is checked against the store"
                 : "no stored key pair: " + stored.what_it_holds());
    case devcrypt::PairDecision::Keep:
        if (!stored.no_key_text().empty()) {
            fail("the store's " + stored.no_key_text());
        }
        break;
    }
    // rsa_verify reads as many signature bytes as the modulus has.
    const auto len = static_cast<std::size_t>(stored.bits() / 8);
    if (!is_hex_text(stored.mod()) || sig.size() != len) {
        fail("signature not valid: " + std::to_string(sig.size()) +
             " bytes, the stored key needs " + std::to_string(len));
    }
    // It reads them from its own read of the store, which holds no more than
    // a pair of the stored size: room for that whatever the store holds by
    // then.
    std::vector<unsigned char> room(std::max(sig.size(), devcrypt::kVerifySignatureMax));
    std::copy(sig.begin(), sig.end(), room.begin());
    if (rsa_verify(digest.data(), room.data()) != 1) {
        fail("signature not valid for the stored key pair");
    }
}

void run_verify(const VerifyOptions &o)
{
    const auto digest = get_digest(o.digest);
    const auto sig = get_signature(o.sig_hex, o.sig_file);
    if (o.key_file.empty()) {
        verify_with_store(digest, sig);
    } else {
        verify_with_key_file(o, digest, sig);
    }
    Output out("-");
    out.write(std::string_view("signature valid\n"));
    out.commit();
}

struct SignOptions {
    RsaKeyOptions key;
    DigestOptions digest;
    std::string output = "-";
};

#ifdef DEVCRYPT_TOOL_SIGN
using Entropy = Scoped<mbedtls_entropy_context, mbedtls_entropy_init, mbedtls_entropy_free>;
using CtrDrbg = Scoped<mbedtls_ctr_drbg_context, mbedtls_ctr_drbg_init, mbedtls_ctr_drbg_free>;

// PKCS #1 v1.5 signature over a SHA-256 digest with the private exponent,
// straight through mbed TLS (the library only checks signatures).
void run_sign(SignOptions &o)
{
    RsaKey k;
    if (!load_key(o.key, k, KeyUse::sign) && k.pri().empty()) {
        fail("the managed pair has no private exponent");
    }
    const auto digest = get_digest(o.digest);
    RsaContext rsa(MBEDTLS_RSA_PKCS_V15, 0);
    key_context(k, true, rsa);
    Entropy entropy_ctx;
    CtrDrbg drbg;
    static constexpr unsigned char pers[] = "devcrypt sign";
    int rc = mbedtls_ctr_drbg_seed(drbg.get(), mbedtls_entropy_func, entropy_ctx.get(), pers,
                                   sizeof pers - 1);
    std::vector<unsigned char> sig(mbedtls_rsa_get_len(rsa.get()));
    if (rc == 0) {
        rc = mbedtls_rsa_pkcs1_sign(rsa.get(), mbedtls_ctr_drbg_random, drbg.get(),
                                    MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_SHA256, 32, digest.data(),
                                    sig.data());
    }
    if (rc != 0) {
        fail("signing failed (code " + std::to_string(rc) + ")");
    }
    Output out(o.output);
    out.write(to_upper_hex(sig));
    out.end_text_line();
    out.commit();
}
#endif

// One of --digest and --file.
void add_digest_options(CLI::App *sub, DigestOptions &o)
{
    auto *g = sub->add_option_group("data", "the signed data: --digest or --file");
    g->add_option("--digest", o.digest_hex, "SHA-256 digest of the signed data, 64 hex digits")
        ->type_name("HEX");
    g->add_option("--file", o.file, "the signed data; its SHA-256 digest is computed")
        ->type_name("FILE");
    g->require_option(1);
}

} // namespace

void add_signature_commands(CLI::App &rsa, Action &action)
{
    {
        auto o = std::make_shared<VerifyOptions>();
        auto *sub = rsa.add_subcommand(
            "verify", "Check a PKCS #1 v1.5 SHA-256 signature against the stored key pair or a "
                      "key file; exit code 0 when valid, 1 when not");
        add_digest_options(sub, o->digest);
        auto *g = sub->add_option_group("signature", "the signature: --sig or --sig-file");
        g->add_option("--sig", o->sig_hex, "the signature in hex")->type_name("HEX");
        g->add_option("--sig-file", o->sig_file, "file with the signature (hex text or raw bytes)")
            ->type_name("FILE");
        g->require_option(1);
        sub->add_option("--key-file", o->key_file,
                        "check against the public key of this key file instead of the store "
                        "(lines mod and pub, or a PEM or DER key)")
            ->type_name("FILE");
        sub->footer("Examples:\n  devcrypt --store /tmp/store rsa verify --file firmware.bin "
                    "--sig-file firmware.sig\n  devcrypt rsa verify --file firmware.bin "
                    "--sig-file firmware.sig --key-file peer.key\n\n"
                    "Nothing is written: a store without a pair is an error.");
        sub->callback([o, &action] { action = [o] { run_verify(*o); }; });
    }
    {
        // Signing is a development aid of the host tool; the device's build
        // takes the same command line and says where signing is.
        auto o = std::make_shared<SignOptions>();
        auto *sub = rsa.add_subcommand(
            "sign", "Make a PKCS #1 v1.5 SHA-256 signature with a private exponent, to try "
                    "'rsa verify' (host tool only)");
        add_digest_options(sub, o->digest);
        add_key_options(sub, o->key, true);
        add_output_option(sub, o->output,
                          "signature file (hex text), - for standard output (default)");
        sub->footer("Example:\n  devcrypt --store /tmp/store rsa sign --file firmware.bin "
                    "--managed -o firmware.sig");
#ifdef DEVCRYPT_TOOL_SIGN
        sub->callback([o, &action] { action = [o] { run_sign(*o); }; });
#else
        sub->callback([&action] {
            action = [] {
                usage_error("'rsa sign' is in the host tool only; this build checks signatures "
                            "with 'rsa verify'");
            };
        });
#endif
    }
}

} // namespace tool
