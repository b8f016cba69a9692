// SPDX-License-Identifier: Apache-2.0

// Runs one file writer over N MiB, for heap profiling:
//   valgrind --tool=massif --massif-out-file=m.out files_heap_probe two 256 /dev/shm/x
//   ms_print m.out | head
// The data lives in an anonymous mapping, not on the heap, so the heap
// profile shows only what the writer (and stdio) allocate.
#include "devcrypt.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 4 || (std::strcmp(argv[1], "two") != 0 && std::strcmp(argv[1], "list") != 0)) {
        std::fprintf(stderr, "usage: %s two|list MiB output-file\n", argv[0]);
        return 2;
    }
    const std::size_t size = std::strtoul(argv[2], nullptr, 10) << 20;
    void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    auto *data = static_cast<unsigned char *>(map);
    unsigned x = 1;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245U + 12345U;
        data[i] = static_cast<unsigned char>(x >> 24);
    }
    aes_keybuf key{};
    aes_keybuf iv{};
    for (int i = 0; i < 32; ++i) {
        key.buf[i] = static_cast<unsigned char>(i + 1);
        iv.buf[i] = static_cast<unsigned char>(i + 100);
    }
    const unsigned half = static_cast<unsigned>(size / 2 + 100);
    int n = 0;
    if (std::strcmp(argv[1], "two") == 0) {
        n = aes_enBufToFile(argv[3], data, static_cast<int>(half), &key, &iv, data + half,
                            static_cast<unsigned>(size - half));
    } else {
        aes_argNode *head = nullptr;
        aes_argList_add(&head, data, half);
        aes_argList_add(&head, data + half, 0);
        aes_argList_add(&head, data + half, static_cast<unsigned>(size - half));
        n = aes_enBufToFile_ByArgList(argv[3], &head, &key, &iv);
        aes_argList_flush(&head);
    }
    munmap(map, size);
    std::printf("%d characters\n", n);
    return n > 0 ? 0 : 1;
}
