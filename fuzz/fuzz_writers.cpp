// SPDX-License-Identifier: Apache-2.0

// Differential: the list writer over a random split of random data into
// nodes (empty ones included) writes the same file as the two-buffer writer
// over the whole, and as the two-buffer writer over any split between its
// two buffers; the file is the base64 text of the CBC encryption of the data
// and decodes and decrypts back to it.
#include "fuzz_support.h"

#include "devcrypt.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kMaxLen = 3 * AES_FILE_CHUNK + 100;
constexpr std::size_t kMaxNodes = 12;

const char *const kFiles[] = {"whole", "two", "list"};

std::string &dir_name()
{
    static std::string name;
    return name;
}

void remove_work_dir()
{
    if (dir_name().empty()) {
        return;
    }
    for (const char *f : kFiles) {
        std::remove((dir_name() + "/" + f).c_str());
    }
    rmdir(dir_name().c_str());
}

const std::string &work_dir()
{
    static const std::string dir = [] {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/devcrypt-fuzz-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        DC_FUZZ_CHECK(mkdtemp(buf.data()) != nullptr);
        dir_name() = buf.data();
        std::atexit(remove_work_dir);
        return std::string(buf.data());
    }();
    return dir;
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    dcfuzz::Input in(data, size);
    aes_keybuf key = in.keybuf();
    aes_keybuf iv = in.keybuf();
    const aes_keybuf key0 = key;
    const aes_keybuf iv0 = iv;
    const std::size_t nodes = in.u8() % (kMaxNodes + 1);
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < nodes; ++i) {
        cuts.push_back(in.u16());
    }
    const std::uint16_t split = in.u16();
    auto body = in.bytes(kMaxLen);
    const std::size_t n = body.size();
    auto bytes = dcfuzz::copy_of(body);

    const std::string whole = work_dir() + "/whole";
    const std::string two = work_dir() + "/two";
    const std::string list = work_dir() + "/list";

    const int rw =
        aes_enBufToFile(whole.c_str(), bytes.get(), static_cast<int>(n), &key, &iv, nullptr, 0);
    const std::size_t enc = n == 0 ? 0 : 16 * (n / 16 + 1);
    const std::size_t chars = 4 * ((enc + 2) / 3);
    DC_FUZZ_CHECK(rw == static_cast<int>(chars));
    const std::string file = slurp(whole);
    DC_FUZZ_CHECK(file.size() == chars);

    // Two buffers, split anywhere; a first length of 0 or below reads only
    // the second buffer.
    const std::size_t s = split % (n + 1);
    auto first = dcfuzz::copy_of(body.subspan(0, s));
    auto second = dcfuzz::copy_of(body.subspan(s));
    const int first_len =
        (s == 0 && (split & 1) != 0) ? -static_cast<int>(split % 97) - 1 : static_cast<int>(s);
    DC_FUZZ_CHECK(aes_enBufToFile(two.c_str(), first.get(), first_len, &key, &iv, second.get(),
                                  static_cast<unsigned>(n - s)) == rw);
    DC_FUZZ_CHECK(slurp(two) == file);

    // The list: nodes of the chosen sizes, in order, each its own buffer.
    std::vector<dcfuzz::Heap<>> pieces;
    aes_argNode *head = nullptr;
    std::size_t off = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        std::size_t len = i < cuts.size() ? cuts[i] % (2 * AES_FILE_CHUNK + 1) : n - off;
        if ((i < cuts.size() && (cuts[i] & 0x8000) != 0)) {
            len = 0;
        }
        len = std::min(len, n - off);
        pieces.push_back(dcfuzz::copy_of(body.subspan(off, len)));
        DC_FUZZ_CHECK(aes_argList_add(&head, pieces.back().get(), static_cast<unsigned>(len)) == 0);
        off += len;
    }
    DC_FUZZ_CHECK(aes_enBufToFile_ByArgList(list.c_str(), &head, &key, &iv) == rw);
    DC_FUZZ_CHECK(slurp(list) == file);
    DC_FUZZ_CHECK(aes_argList_flush(&head) == 0);
    DC_FUZZ_CHECK(head == nullptr);
    DC_FUZZ_CHECK(aes_argList_flush(&head) == -1);

    DC_FUZZ_CHECK(std::memcmp(&key, &key0, sizeof key) == 0);
    DC_FUZZ_CHECK(std::memcmp(&iv, &iv0, sizeof iv) == 0);

    // The file decodes and decrypts back to the data.
    if (n > 0) {
        auto text = dcfuzz::copy_of<char>(
            std::span(reinterpret_cast<const std::uint8_t *>(file.data()), file.size()));
        const std::size_t room = chars / 4 * 3 + 1; // the decoder's bound
        auto ct = dcfuzz::alloc(room);
        DC_FUZZ_CHECK(b64_decode(ct.get(), static_cast<int>(room), text.get(),
                                 static_cast<int>(file.size())) == static_cast<int>(enc));
        auto plain = dcfuzz::alloc(enc);
        int len = static_cast<int>(enc);
        DC_FUZZ_CHECK(aes_tmp_decrypt_buf_nopadding_new(ct.get(), plain.get(), &len, &key, &iv) ==
                      0);
        DC_FUZZ_CHECK(len == static_cast<int>(n));
        DC_FUZZ_CHECK(std::memcmp(plain.get(), bytes.get(), n) == 0);
    }
    return 0;
}
