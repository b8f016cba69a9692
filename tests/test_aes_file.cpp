// SPDX-License-Identifier: Apache-2.0

// The encrypted base64 file writers: aes_enBufToFile (two buffers) and
// aes_enBufToFile_ByArgList (a list of buffers), and the list functions.
//
// Expected files are built independently of the writers: one mbed TLS CBC
// pass over the PKCS #7-padded stream, then the mbed TLS base64 encoder.
#include "devcrypt.h"
#include "test_support.h"

#include <mbedtls/aes.h>
#include <mbedtls/base64.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using dctest::PrintTo;

using dctest::Bytes;

const aes_keybuf kKey = dctest::random_key_record(101);
const aes_keybuf kIv = dctest::random_key_record(202);

// The file the writers must produce for the stream d.
std::string expected_text(const Bytes &d, const aes_keybuf &key, const aes_keybuf &iv)
{
    // An empty stream is a special case. Padding alone would make a full block of sixteen 0x10
    // bytes and 24 characters, but the writers produce an empty file for it.
    if (d.empty()) {
        return {};
    }
    Bytes padded = d;
    // The pad length runs from 1 to 16, never 0. 385 bytes leave remainder 1 and get 15 bytes of
    // value 15, making 400; 384 bytes leave remainder 0 and get a whole extra block, also making
    // 400.
    const std::size_t p = 16 - d.size() % 16;
    padded.insert(padded.end(), p, static_cast<unsigned char>(p));
    Bytes enc(padded.size());
    unsigned char chain[16];
    // mbedtls_aes_crypt_cbc overwrites its IV argument with the last cipher block, so it works on
    // a copy and the caller's record keeps its value for the next call.
    std::memcpy(chain, iv.buf, 16);
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    EXPECT_EQ(mbedtls_aes_setkey_enc(&ctx, key.buf, 128), 0);
    EXPECT_EQ(mbedtls_aes_crypt_cbc(&ctx, MBEDTLS_AES_ENCRYPT, padded.size(), chain, padded.data(),
                                    enc.data()),
              0);
    mbedtls_aes_free(&ctx);
    // The extra byte is for the terminating NUL that mbedtls_base64_encode writes; n does not
    // count it. For one data byte, 16 bytes of ciphertext need 4 * 6 + 1 = 25 bytes of room and n
    // comes back as 24.
    std::vector<unsigned char> text(4 * ((enc.size() + 2) / 3) + 1);
    std::size_t n = 0;
    EXPECT_EQ(mbedtls_base64_encode(text.data(), text.size(), &n, enc.data(), enc.size()), 0);
    return {reinterpret_cast<const char *>(text.data()), n};
}

// Decodes a file with b64_decode and decrypts it with the library's CBC
// operation; returns the plaintext.
Bytes decode_and_decrypt(const std::string &text, const aes_keybuf &key, const aes_keybuf &iv)
{
    if (text.empty()) {
        return {};
    }
    // An upper bound, because "=" padding makes the decoded data shorter. 24 characters reserve 19
    // bytes and decode to 16.
    Bytes enc(text.size() / 4 * 3 + 1);
    const int n = b64_decode(enc.data(), static_cast<int>(enc.size()), text.data(),
                             static_cast<int>(text.size()));
    EXPECT_GT(n, 0);
    EXPECT_EQ(n % 16, 0);
    // EXPECT does not leave the function, so this return keeps a failed decode from being cast to
    // a huge size_t below.
    if (n <= 0) {
        return {};
    }
    Bytes plain(static_cast<std::size_t>(n));
    // Goes in as the ciphertext length and comes back as the plaintext length without padding. For
    // a one-byte stream it goes from 16 to 1, and the resize below then drops the padding bytes.
    int len = n;
    EXPECT_EQ(aes_tmp_decrypt_buf_nopadding_new(enc.data(), plain.data(), &len, &key, &iv), 0);
    plain.resize(static_cast<std::size_t>(len));
    return plain;
}

// Takes copies, so neither input changes. The order matters: the writers encrypt the first buffer
// and then the second as one continuous stream.
Bytes concat(const Bytes &a, const Bytes &b)
{
    Bytes d = a;
    d.insert(d.end(), b.begin(), b.end());
    return d;
}

// Lowest free file descriptor: a writer that leaks its file raises it.
int lowest_free_fd()
{
    // POSIX open returns the lowest unused number, and the close frees it again. Two calls
    // therefore agree when the code between them closed what it opened. Compare them only with the
    // same other files open, or the numbers differ for an unrelated reason.
    const int fd = ::open("/dev/null", O_RDONLY);
    ::close(fd);
    return fd;
}

// A list over caller buffers, released when it goes.
struct List {
    // Null means an empty list. The first aes_argList_add sets it through its address, and a flush
    // puts it back to null.
    aes_argNode *head = nullptr;
    List() = default;
    // The destructor releases the nodes, so a copy would release the same nodes a second time.
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    ~List()
    {
        // Flushing an empty list returns -1, so it is skipped here. The flush releases nodes and
        // leaves the data buffers alone, which is why tests can add stack arrays and vectors.
        if (head != nullptr) {
            aes_argList_flush(&head);
        }
    }
    // A snapshot of the node addresses in list order. The pointers are valid until the list is
    // flushed, while the fields behind them can still be changed by a writer.
    std::vector<aes_argNode *> nodes() const
    {
        std::vector<aes_argNode *> v;
        for (aes_argNode *n = head; n != nullptr; n = n->pNext) {
            v.push_back(n);
        }
        return v;
    }
};

// A list whose nodes cut d at the given sizes.
void fill_list(List &l, const Bytes &d, const std::vector<std::size_t> &sizes)
{
    std::size_t at = 0;
    for (const std::size_t s : sizes) {
        // The node stores this pointer and not a copy, so d must keep its storage until the writer
        // has run. A failed ASSERT leaves only this helper; the calling test goes on with a partly
        // filled list.
        ASSERT_EQ(aes_argList_add(&l.head, d.data() + at, static_cast<unsigned>(s)), 0);
        at += s;
    }
    // The sizes must add up to the whole of d, otherwise the list would stand for a different
    // stream than the one the test compares with.
    ASSERT_EQ(at, d.size());
}

// Requires split <= d.size(), or the second length wraps. A split of 0 puts everything in the
// second buffer and a split of d.size() everything in the first. Returns the writer's character
// count, or -1.
int write_two(const std::string &path, const Bytes &d, std::size_t split)
{
    return aes_enBufToFile(path.c_str(), d.data(), static_cast<int>(split), &kKey, &kIv,
                           d.data() + split, static_cast<unsigned>(d.size() - split));
}

// ---------------------------------------------------------------- counts

struct TwoCase {
    const char *name;
    // Signed as in aes_enBufToFile; a negative length counts as an empty buffer.
    int len1;
    unsigned len2;
    int chars;
};
class EnBufToFileCounts : public testing::TestWithParam<TwoCase> {};

TEST_P(EnBufToFileCounts, FileAndCount)
{
    const TwoCase &c = GetParam();
    const std::size_t n1 = c.len1 > 0 ? static_cast<std::size_t>(c.len1) : 0;
    // One byte more than the claimed length, so that data() points at real storage even for length
    // 0. The surplus byte is left out of d, so a writer that encrypted it would produce a
    // different file.
    const Bytes b1 = dctest::pseudo_random_bytes(n1 + 1, 1);
    const Bytes b2 = dctest::pseudo_random_bytes(c.len2 + 1, 2);
    const Bytes d = concat(Bytes(b1.begin(), b1.begin() + static_cast<long>(n1)),
                           Bytes(b2.begin(), b2.begin() + c.len2));
    dctest::TempDir dir;
    const std::string path = dir.file("out.b64");
    ASSERT_EQ(aes_enBufToFile(path.c_str(), b1.data(), c.len1, &kKey, &kIv, b2.data(), c.len2),
              c.chars);
    const std::string text = dctest::read_file(path);
    EXPECT_EQ(text.size(), static_cast<std::size_t>(c.chars));
    EXPECT_EQ(text, expected_text(d, kKey, kIv));
    EXPECT_EQ(decode_and_decrypt(text, kKey, kIv), d);
    if (!d.empty()) {
        // "==" / "=" / nothing after the text, by the number of blocks.
        const std::size_t blocks = d.size() / 16 + 1;
        const std::size_t pads = text.size() - text.find_last_not_of('=') - 1;
        EXPECT_EQ(pads, blocks % 3 == 1 ? 2U : blocks % 3 == 2 ? 1U : 0U);
    }
}

// The counts follow from padding and then rounding up to groups of three. 100 + 300 = 400 bytes
// pad to 416, which is 139 groups or 556 characters. The lengths sit around the 16-byte block and
// the 384-byte chunk, with the chunk boundary falling inside either buffer or between them.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, EnBufToFileCounts,
    testing::Values(TwoCase{"Empty", 0, 0, 0}, TwoCase{"NegativeFirstEmpty", -1, 0, 0},
                    TwoCase{"NegativeFirstIsSkipped", -5, 10, 24}, TwoCase{"OneByte", 1, 0, 24},
                    TwoCase{"OneByteSecond", 0, 1, 24}, TwoCase{"Chunk", 384, 0, 536},
                    TwoCase{"ChunkSecond", 0, 384, 536}, TwoCase{"ChunkSplit", 200, 184, 536},
                    TwoCase{"ChunkPlusOne", 385, 0, 536}, TwoCase{"TwoChunks", 768, 0, 1048},
                    TwoCase{"TwoChunksSecond", 0, 768, 1048},
                    TwoCase{"ChunkThenHundred", 384, 100, 664},
                    TwoCase{"HundredThenThreeHundred", 100, 300, 556},
                    TwoCase{"SixteenBlock", 16, 0, 44}, TwoCase{"LongBoth", 1000, 1500, 3352}),
    [](const testing::TestParamInfo<TwoCase> &i) { return std::string(i.param.name); });

struct ListCase {
    const char *name;
    std::vector<std::size_t> sizes;
    int chars;
    // Per node after the write: how far pBuf moved, and bufLen.
    std::vector<std::pair<std::size_t, unsigned>> after;
};
class ArgListCounts : public testing::TestWithParam<ListCase> {};

TEST_P(ArgListCounts, FileCountAndNodeAdvances)
{
    const ListCase &c = GetParam();
    std::size_t total = 0;
    for (const std::size_t s : c.sizes) {
        total += s;
    }
    const Bytes d = dctest::pseudo_random_bytes(total, 9);
    List l;
    fill_list(l, d, c.sizes);
    // Taken before the write because the writer may move pBuf. The saved addresses are what the
    // advances are measured from below.
    const std::vector<aes_argNode *> before = l.nodes();
    std::vector<const unsigned char *> bufs;
    bufs.reserve(before.size());
    for (const aes_argNode *n : before) {
        bufs.push_back(n->pBuf);
    }
    aes_argNode *const head = l.head;

    dctest::TempDir dir;
    const std::string path = dir.file("list.b64");
    ASSERT_EQ(aes_enBufToFile_ByArgList(path.c_str(), &l.head, &kKey, &kIv), c.chars);
    // The writer gets the address of the head pointer, so this checks that it walks the list
    // without moving the caller's head.
    EXPECT_EQ(l.head, head);
    const std::string text = dctest::read_file(path);
    EXPECT_EQ(text.size(), static_cast<std::size_t>(c.chars));
    EXPECT_EQ(text, expected_text(d, kKey, kIv));
    EXPECT_EQ(decode_and_decrypt(text, kKey, kIv), d);

    const std::vector<aes_argNode *> nodes = l.nodes();
    // Same nodes in the same order, which makes index i mean the same node in nodes, bufs and
    // c.after.
    ASSERT_EQ(nodes, before);
    ASSERT_EQ(nodes.size(), c.after.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(nodes[i]->pBuf - bufs[i]), c.after[i].first)
            << "node " << i;
        EXPECT_EQ(nodes[i]->bufLen, c.after[i].second) << "node " << i;
    }
}

// Empty nodes appear at the start, between data and at the end, since none of them may end the
// stream early or add bytes. A write can use up the nodes after the first one that holds data, so
// a list is filled afresh for each write.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, ArgListCounts,
    testing::Values(
        ListCase{"OneByte", {1}, 24, {{0, 1}}},
        ListCase{"OneNodeUnchanged", {1000}, 1344, {{0, 1000}}},
        ListCase{"EmptyNodesOnly", {0, 0, 0}, 0, {{0, 0}, {0, 0}, {0, 0}}},
        ListCase{"ChunkThenEmpty", {200, 184, 0}, 536, {{0, 200}, {184, 0}, {0, 0}}},
        ListCase{"ChunkThenTwoEmpty", {384, 0, 0}, 536, {{0, 384}, {0, 0}, {0, 0}}},
        ListCase{"TwoHundredFiveHundred", {200, 500}, 940, {{0, 200}, {500, 0}}},
        ListCase{"TwoHundredFiveHundredTen", {200, 500, 10}, 960, {{0, 200}, {184, 316}, {10, 0}}},
        ListCase{
            "FourHundreds", {100, 100, 100, 100}, 556, {{0, 100}, {100, 0}, {100, 0}, {100, 0}}},
        ListCase{"TenThenThousand", {10, 1000}, 1368, {{0, 10}, {1000, 0}}},
        ListCase{"TenThousandFive", {10, 1000, 5}, 1368, {{0, 10}, {374, 626}, {5, 0}}},
        ListCase{"EmptyBetween",
                 {0, 100, 0, 0, 300},
                 556,
                 {{0, 0}, {0, 100}, {0, 0}, {0, 0}, {300, 0}}}),
    [](const testing::TestParamInfo<ListCase> &i) { return std::string(i.param.name); });

// ------------------------------------------------------------ properties

// Any split of the same bytes, between the two buffers or among list nodes
// (empty nodes included), writes the same file.
TEST(EnBufToFileSplits, SameFileForEverySplit)
{
    // A fixed seed makes a failing split repeatable with the same standard library; the
    // distributions may give other values with another one.
    std::mt19937 rng(12345);
    dctest::TempDir dir;
    const std::string path = dir.file("split.b64");
    // Lengths just below, at and just above a block (16) and one, two and three chunks (384, 768,
    // 1152), plus a few longer ones.
    const std::vector<std::size_t> lengths = {1,   15,  16,  17,   383,  384,  385, 767,
                                              768, 769, 800, 1152, 1153, 2000, 4099};
    for (const std::size_t total : lengths) {
        const Bytes d = dctest::pseudo_random_bytes(total, static_cast<std::uint32_t>(total));
        const std::string want = expected_text(d, kKey, kIv);
        std::uniform_int_distribution<std::size_t> cut(0, total);
        for (int trial = 0; trial < 12; ++trial) {
            // The first two trials pin the extremes, all data in the second buffer and then all in
            // the first; the rest are random and may hit the ends too.
            const std::size_t split = trial == 0 ? 0 : trial == 1 ? total : cut(rng);
            SCOPED_TRACE("total " + std::to_string(total) + " split " + std::to_string(split));
            ASSERT_EQ(write_two(path, d, split), static_cast<int>(want.size()));
            EXPECT_EQ(dctest::read_file(path), want);

            // A random partition into nodes, with empty nodes now and then.
            std::vector<std::size_t> sizes;
            std::size_t left = total;
            std::uniform_int_distribution<int> kind(0, 5);
            // Ends because only kind 0 takes nothing, and it is drawn one time in six on average.
            // Kind 1 takes the rest at once, kind 2 makes nodes of up to 20 bytes, kind 3 up to
            // 400 and the other two up to 1200, so some nodes lie within a chunk and others span
            // several.
            while (left > 0) {
                const int k = kind(rng);
                std::size_t s = 0;
                if (k == 0) {
                    s = 0;
                } else if (k == 1) {
                    s = left;
                } else {
                    const std::size_t cap = k == 2 ? 20 : k == 3 ? 400 : 1200;
                    // left is above 0 here, so the range 1 to min(cap, left) is never empty and
                    // the subtraction below cannot wrap.
                    s = std::uniform_int_distribution<std::size_t>(1, std::min(cap, left))(rng);
                }
                sizes.push_back(s);
                left -= s;
            }
            // The loop stops as soon as the data is used up, so its last node holds bytes. A
            // trailing empty node has to be added separately.
            if (kind(rng) == 0) {
                sizes.push_back(0);
            }
            List l;
            fill_list(l, d, sizes);
            ASSERT_EQ(aes_enBufToFile_ByArgList(path.c_str(), &l.head, &kKey, &kIv),
                      static_cast<int>(want.size()));
            EXPECT_EQ(dctest::read_file(path), want);
        }
    }
}

TEST(EnBufToFile, NulBytesAreData)
{
    // All zero except for two bytes. The split at 499 ends the first buffer in zeros and starts
    // the second with one, so treating either as a C string would lose data.
    Bytes d(1000, 0);
    d[0] = 'a';
    d[500] = 'b';
    dctest::TempDir dir;
    const std::string path = dir.file("nul.b64");
    ASSERT_EQ(write_two(path, d, 499), static_cast<int>(expected_text(d, kKey, kIv).size()));
    EXPECT_EQ(decode_and_decrypt(dctest::read_file(path), kKey, kIv), d);

    List l;
    // The first node is just 'a', the third is 498 zeros, and the last starts with a zero before
    // 'b'.
    fill_list(l, d, {1, 0, 498, 501});
    ASSERT_GT(aes_enBufToFile_ByArgList(path.c_str(), &l.head, &kKey, &kIv), 0);
    EXPECT_EQ(decode_and_decrypt(dctest::read_file(path), kKey, kIv), d);
}

// ------------------------------------------------------------ files

TEST(EnBufToFile, EmptyDataTruncatesToEmptyFile)
{
    dctest::TempDir dir;
    const std::string path = dir.file("old.b64");
    dctest::write_file(path, "previous contents of the file");
    // Nonzero content behind a claimed length of 0: a writer that took this byte would return a
    // count above 0.
    const unsigned char b[1] = {7};
    EXPECT_EQ(aes_enBufToFile(path.c_str(), b, 0, &kKey, &kIv, b, 0), 0);
    EXPECT_EQ(dctest::read_file(path), "");

    dctest::write_file(path, "previous contents of the file");
    List l;
    EXPECT_EQ(aes_enBufToFile_ByArgList(path.c_str(), &l.head, &kKey, &kIv), 0);
    EXPECT_EQ(dctest::read_file(path), "");
    // The write left the empty list empty, so there is still nothing to flush.
    EXPECT_EQ(aes_argList_flush(&l.head), -1);
}

TEST(EnBufToFile, ShorterWriteTruncates)
{
    dctest::TempDir dir;
    const std::string path = dir.file("t.b64");
    const Bytes d = dctest::pseudo_random_bytes(3000, 4);
    // 3000 bytes pad to 3008 and give 4012 characters. The 24 characters written next must replace
    // them all, with no old tail left behind.
    ASSERT_GT(write_two(path, d, 3000), 0);
    const Bytes one(1, 0x42);
    ASSERT_EQ(write_two(path, one, 1), 24);
    EXPECT_EQ(dctest::read_file(path), expected_text(one, kKey, kIv));
}

TEST(EnBufToFile, MissingDirectoryFails)
{
    dctest::TempDir dir;
    const std::string path = dir.file("no/such/dir/out.b64");
    const Bytes d = dctest::pseudo_random_bytes(500, 5);
    // The file cannot be opened because its directories do not exist, and this is reported as -1,
    // apart from the 0 that an empty stream gives.
    EXPECT_EQ(write_two(path, d, 100), -1);

    List l;
    fill_list(l, d, {200, 300});
    EXPECT_EQ(aes_enBufToFile_ByArgList(path.c_str(), &l.head, &kKey, &kIv), -1);
    const std::vector<aes_argNode *> nodes = l.nodes();
    ASSERT_EQ(nodes.size(), 2U);
    // A successful write would have advanced this second node, so unchanged fields show that the
    // failure came before the list was consumed.
    EXPECT_EQ(nodes[1]->pBuf, d.data() + 200); // the list is untouched
    EXPECT_EQ(nodes[1]->bufLen, 300U);
}

TEST(EnBufToFile, CallerRecordsUnchangedAndWritesRepeat)
{
    dctest::TempDir dir;
    const Bytes d = dctest::pseudo_random_bytes(2000, 6);
    // CBC changes its IV from block to block. These copies show that the writers keep that state
    // to themselves, which lets the second write start from the same IV and give the same file.
    aes_keybuf key = kKey;
    aes_keybuf iv = kIv;
    const std::string p1 = dir.file("a.b64");
    const std::string p2 = dir.file("b.b64");
    ASSERT_GT(aes_enBufToFile(p1.c_str(), d.data(), 700, &key, &iv, d.data() + 700, 1300), 0);
    EXPECT_EQ(std::memcmp(&key, &kKey, sizeof key), 0);
    EXPECT_EQ(std::memcmp(&iv, &kIv, sizeof iv), 0);
    List l;
    fill_list(l, d, {700, 1300});
    ASSERT_GT(aes_enBufToFile_ByArgList(p2.c_str(), &l.head, &key, &iv), 0);
    EXPECT_EQ(std::memcmp(&key, &kKey, sizeof key), 0);
    EXPECT_EQ(std::memcmp(&iv, &kIv, sizeof iv), 0);
    EXPECT_EQ(dctest::read_file(p1), dctest::read_file(p2));
}

// An independent peer reads the files: the openssl command decodes and
// decrypts them back to the data.
TEST(EnBufToFilePeer, OpensslDecryptsTheFiles)
{
    // A missing openssl command fails the test; it is not skipped.
    ASSERT_TRUE(dctest::have_program("openssl"));
    dctest::TempDir dir;
    // AES-128 takes a 16-byte key and IV, which is 32 hex digits for each option.
    const std::string key_hex = dctest::to_hex(kKey.buf, 16);
    const std::string iv_hex = dctest::to_hex(kIv.buf, 16);
    for (const std::size_t total : std::initializer_list<std::size_t>{1, 384, 5000}) {
        SCOPED_TRACE(total);
        const Bytes d = dctest::pseudo_random_bytes(total, 77);
        const std::string two = dir.file("two.b64");
        const std::string list = dir.file("list.b64");
        // For total 1 the split is 0, so the first buffer is empty; the list below then has two
        // empty nodes before the single byte.
        ASSERT_GT(write_two(two, d, total / 3), 0);
        List l;
        fill_list(l, d, {total / 2, 0, total - total / 2});
        ASSERT_GT(aes_enBufToFile_ByArgList(list.c_str(), &l.head, &kKey, &kIv), 0);
        for (const std::string &in : {two, list}) {
            const std::string out = in + ".plain";
            // -K passes the raw key, so no passphrase derivation takes place. -A goes with -a
            // because the writers put the base64 text on one line without breaks. openssl checks
            // and removes the PKCS #7 padding itself, so a wrong final block makes the command
            // fail.
            std::string cmd = "openssl enc -d -aes-128-cbc -a -A -K ";
            cmd += key_hex;
            cmd += " -iv ";
            cmd += iv_hex;
            cmd += " -in ";
            cmd += dctest::shell_quote(in);
            cmd += " -out ";
            cmd += dctest::shell_quote(out);
            ASSERT_EQ(dctest::run_command(cmd), 0) << cmd;
            EXPECT_EQ(dctest::bytes_of(dctest::read_file(out)), d);
        }
    }
}

// ------------------------------------------------------------ failures

// A file that cannot be written in full is a failure: a full device refuses
// the text, either at a write or when the buffered text is flushed at close.
TEST(EnBufToFileFailure, FullDeviceFails)
{
    // One byte gives 24 characters, few enough to sit in a stdio buffer until close. 200000 bytes
    // give 266688 characters, so the error can come up while data is still being written.
    for (const std::size_t total : std::initializer_list<std::size_t>{1, 400, 200000}) {
        SCOPED_TRACE(total);
        const Bytes d = dctest::pseudo_random_bytes(total, 8);
        const int fd = lowest_free_fd();
        EXPECT_EQ(write_two("/dev/full", d, total / 2), -1);
        List l;
        fill_list(l, d, {total / 2, total - total / 2});
        EXPECT_EQ(aes_enBufToFile_ByArgList("/dev/full", &l.head, &kKey, &kIv), -1);
        // Compared after both writers have run, so it covers the error path of each.
        EXPECT_EQ(lowest_free_fd(), fd) << "file left open";
    }
}

// An encryption call that fails (no key record, no IV record) stops the
// writer: the file is closed and the result is -1.
TEST(EnBufToFileFailure, EncryptionFailureStopsTheWriter)
{
    dctest::TempDir dir;
    const std::string path = dir.file("fail.b64");
    const Bytes d = dctest::pseudo_random_bytes(1000, 9);
    struct Case {
        const char *name;
        const aes_keybuf *key;
        const aes_keybuf *iv;
    };
    for (const Case &c : {Case{"no key", nullptr, &kIv}, Case{"no IV", &kKey, nullptr},
                          Case{"neither", nullptr, nullptr}}) {
        // 10 bytes stay below one 384-byte chunk and 1000 bytes fill two and leave a rest, so the
        // encryption failure is met both with and without a full chunk.
        for (const std::size_t total : std::initializer_list<std::size_t>{10, 1000}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(total));
            const int fd = lowest_free_fd();
            dctest::write_file(path, "old");
            EXPECT_EQ(aes_enBufToFile(path.c_str(), d.data(), static_cast<int>(total), c.key, c.iv,
                                      nullptr, 0),
                      -1);
            EXPECT_EQ(dctest::read_file(path), ""); // created or truncated, nothing sealed
            List l;
            // Declared after l and so destroyed before it. That works because the flush in the
            // List destructor does not touch the data behind pBuf.
            const Bytes part(d.begin(), d.begin() + static_cast<long>(total));
            fill_list(l, part, {total});
            // Put back so that the empty file checked below is the work of the list writer and not
            // left over from the call before.
            dctest::write_file(path, "old");
            EXPECT_EQ(aes_enBufToFile_ByArgList(path.c_str(), &l.head, c.key, c.iv), -1);
            EXPECT_EQ(dctest::read_file(path), "");
            EXPECT_EQ(lowest_free_fd(), fd) << "file left open";
        }
    }
}

// A stream whose text would pass INT_MAX characters cannot be counted in
// the int result. Both writers know the total before they start and refuse
// it then: the file is created or truncated and stays empty. The lengths
// below are claimed, not real: every buffer is a few bytes, so a writer that
// read any of it before refusing would read past its end.

// The shortest stream refused: 1,610,612,720 bytes give 1,610,612,736 bytes
// of ciphertext and 2,147,483,648 characters; one byte less gives
// 2,147,483,628.
constexpr unsigned kFirstRefused = 1610612720U;

// One row drives both writers: len1 and len2 go to the two-buffer writer and nodes to the list
// writer. Each side must reach at least kFirstRefused on its own, with a negative len1 counted as
// 0.
struct OverCase {
    const char *name;
    int len1;                    // aes_enBufToFile's lengths
    unsigned len2;               //
    std::vector<unsigned> nodes; // the list writer's node lengths
};
class WritersPastIntMax : public testing::TestWithParam<OverCase> {};

TEST_P(WritersPastIntMax, RefusedBeforeAnyByteIsRead)
{
    const OverCase &c = GetParam();
    // The real storage behind every claimed length, which is why refusal has to come before any
    // read.
    const std::array<unsigned char, 16> small{};
    dctest::TempDir dir;
    const std::string path = dir.file("big.b64");
    const int fd = lowest_free_fd();

    dctest::write_file(path, "old");
    EXPECT_EQ(
        aes_enBufToFile(path.c_str(), small.data(), c.len1, &kKey, &kIv, small.data(), c.len2), -1);
    EXPECT_EQ(dctest::read_file(path), "");

    List l;
    for (const unsigned len : c.nodes) {
        ASSERT_EQ(aes_argList_add(&l.head, small.data(), len), 0);
    }
    dctest::write_file(path, "old");
    EXPECT_EQ(aes_enBufToFile_ByArgList(path.c_str(), &l.head, &kKey, &kIv), -1);
    EXPECT_EQ(dctest::read_file(path), "");
    const std::vector<aes_argNode *> nodes = l.nodes();
    // An equal node count comes first, since the loop indexes c.nodes with i.
    ASSERT_EQ(nodes.size(), c.nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(nodes[i]->pBuf, small.data()) << "node " << i; // no donor advanced
        EXPECT_EQ(nodes[i]->bufLen, c.nodes[i]) << "node " << i;
    }
    EXPECT_EQ(lowest_free_fd(), fd) << "file left open";
}

// In NegativeFirstIgnored, adding -16 to the sum would bring it to a stream that fits and start
// the reading. In Largest, the list total modulo 2^32 is just 14. In ManyNodes, 63 nodes of
// 25,565,281 bytes stay 17 bytes short of the limit and the 64th passes it, so the sum has to
// cover every node.
INSTANTIATE_TEST_SUITE_P(
    Totals, WritersPastIntMax,
    testing::Values(
        OverCase{"FirstRefused", 0, kFirstRefused, {kFirstRefused}},
        OverCase{"FirstRefusedSplit", 1000, kFirstRefused - 1000, {1000, 0, kFirstRefused - 1000}},
        OverCase{"FirstRefusedInChunks", 384, kFirstRefused - 384, {384, kFirstRefused - 400, 16}},
        OverCase{"NegativeFirstIgnored", -16, kFirstRefused, {0, kFirstRefused, 0}},
        OverCase{"FirstAtIntMax", INT_MAX, 0, {static_cast<unsigned>(INT_MAX)}},
        // The largest lengths; the list's total passes 2^32, where a 32-bit
        // sum would wrap to a small one.
        OverCase{"Largest", INT_MAX, UINT_MAX, {UINT_MAX, UINT_MAX, 16}},
        OverCase{"ManyNodes", 0, UINT_MAX, std::vector<unsigned>(64, kFirstRefused / 63)}),
    dctest::case_name);

// ------------------------------------------------------------ the list

TEST(ArgList, AppendLinksAndFlushEmpties)
{
    const unsigned char a[3] = {1, 2, 3};
    const unsigned char b[1] = {4};
    List l;
    EXPECT_EQ(aes_argList_flush(&l.head), -1);
    ASSERT_EQ(aes_argList_add(&l.head, a, 3), 0);
    ASSERT_EQ(aes_argList_add(&l.head, b, 1), 0);
    // A null buffer with length 0 is a valid node and is linked like the others.
    ASSERT_EQ(aes_argList_add(&l.head, nullptr, 0), 0);
    const std::vector<aes_argNode *> n = l.nodes();
    ASSERT_EQ(n.size(), 3U);
    EXPECT_EQ(n[0]->pPrev, nullptr);
    EXPECT_EQ(n[0]->pBuf, a);
    EXPECT_EQ(n[0]->bufLen, 3U);
    EXPECT_EQ(n[1]->pPrev, n[0]);
    EXPECT_EQ(n[1]->pBuf, b);
    EXPECT_EQ(n[2]->pPrev, n[1]);
    EXPECT_EQ(n[2]->pNext, nullptr);
    EXPECT_EQ(n[2]->pBuf, nullptr);
    EXPECT_EQ(n[2]->bufLen, 0U);

    // The flush resets the caller's head to null. That is what makes a second flush return -1 and
    // lets the same variable start a new list.
    EXPECT_EQ(aes_argList_flush(&l.head), 0);
    EXPECT_EQ(l.head, nullptr);
    EXPECT_EQ(aes_argList_flush(&l.head), -1);
    ASSERT_EQ(aes_argList_add(&l.head, b, 1), 0);
    // An ASSERT, because the lines below dereference head.
    ASSERT_NE(l.head, nullptr);
    EXPECT_EQ(l.head->pNext, nullptr);
    EXPECT_EQ(l.head->pPrev, nullptr);
    EXPECT_EQ(l.head->pBuf, b);
}

} // namespace
