// SPDX-License-Identifier: Apache-2.0

// Request sequence numbers drawn from the system's random device. Each draw
// opens, reads and closes the device, so no descriptor outlives a call.
#include "internal/devcrypt_internal.h"

#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

// The fallback and the current sequence numbers; plain process-wide ints
// (C linkage from their declarations in devcrypt.h). The library only reads
// l_seq, when a draw gives 0, so a caller may change the fallback.
__attribute__((visibility("default"))) int l_seq = 198989025;
__attribute__((visibility("default"))) int l_pSeq = 0;

namespace {

constexpr unsigned int kSeqModulus = 1U << 30;

} // namespace

DEVCRYPT_API int http_seq_genSeq(unsigned int modulus)
{
    std::uint32_t value = 0;
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // The count is not consulted: a failed read leaves the value 0, and a
    // short one leaves the bytes that did not arrive (the high-order ones on a
    // little-endian machine) 0. Kept in a variable because a cast to void does
    // not silence warn_unused_result under _FORTIFY_SOURCE.
    [[maybe_unused]] const ssize_t got = ::read(fd, &value, sizeof value);
    ::close(fd);
    if (modulus != 0) {
        value %= modulus;
    }
    return static_cast<int>(value);
}

DEVCRYPT_API int http_seq_getRandSeq(void)
{
    l_pSeq = http_seq_genSeq(kSeqModulus);
    if (l_pSeq == 0) {
        l_pSeq = l_seq;
    }
    return l_pSeq;
}

DEVCRYPT_API int http_seq_getSeq(void)
{
    return l_pSeq;
}
