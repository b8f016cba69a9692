// SPDX-License-Identifier: Apache-2.0

#include "input.h"

#include "output.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tool {

InputStream::InputStream(std::vector<std::string> paths) : paths_(std::move(paths))
{
    if (paths_.empty()) {
        paths_.emplace_back("-");
    }
    // Open every input once up front so that a missing file is reported
    // before any output is produced, and sum the sizes for progress.
    std::int64_t total = 0;
    for (const auto &p : paths_) {
        if (p == "-") {
            // One reader of standard input per command: a key file and the
            // data cannot both come from it.
            static bool taken = false;
            // The flag is static, so it covers all InputStream objects of the process as well as a
            // second "-" in the same list.
            if (taken) {
                usage_error("standard input (-) is given for more than one input");
            }
            taken = true;
            total = -1;
            continue;
        }
        struct stat st {};
        // This looks at the path without keeping a descriptor; the file is opened in open_next
        // when its turn comes, and an open that fails is reported there.
        if (::stat(p.c_str(), &st) != 0) {
            fail_errno(p, "read");
        }
        if (S_ISDIR(st.st_mode)) {
            fail(p + ": is a directory");
        }
        // Once total is -1 it stays so: a 100-byte file, a pipe and a 50-byte file give 100, -1,
        // -1. A partial sum would mislead the progress display.
        if (total >= 0 && S_ISREG(st.st_mode)) {
            total += static_cast<std::int64_t>(st.st_size);
        } else {
            total = -1;
        }
    }
    total_ = total;
}

InputStream::~InputStream()
{
    if (own_fd_ && fd_ >= 0) {
        ::close(fd_);
    }
}

std::string InputStream::current_name() const
{
    // Before the first read nothing is open yet, so the first path stands in. After the end, the
    // last input's name remains for messages.
    return display_name(current_.empty() ? paths_.front() : current_, false);
}

bool InputStream::open_next()
{
    if (own_fd_ && fd_ >= 0) {
        ::close(fd_);
    }
    // Reset before anything below can return or throw, so the destructor does not close the same
    // descriptor a second time.
    fd_ = -1;
    own_fd_ = false;
    if (next_ >= paths_.size()) {
        return false;
    }
    current_ = paths_[next_++];
    if (current_ == "-") {
        fd_ = STDIN_FILENO;
        check_stream_input(fd_, current_);
        return true;
    }
    fd_ = ::open(current_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        fail_errno(current_, "read");
    }
    // Set before the check that follows: should that throw, the destructor still closes the file.
    // Standard input keeps own_fd_ false and is left open.
    own_fd_ = true;
    check_stream_input(fd_, current_);
    (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
}

std::size_t InputStream::read(std::span<unsigned char> buf)
{
    std::size_t got = 0;
    // Short reads and ends of files do not end the loop, so callers may take a short count as the
    // end of the whole stream. With a 10-byte buf, files of 4 and 3 bytes give one result of 7.
    while (got < buf.size()) {
        if (fd_ < 0 && !open_next()) {
            break;
        }
        const ssize_t n = ::read(fd_, buf.data() + got, buf.size() - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail_errno(current_name(), "read");
        }
        if (n == 0) {
            if (own_fd_) {
                ::close(fd_);
            }
            // With no descriptor set, the next pass opens the following input; an empty file thus
            // adds nothing and is passed over.
            fd_ = -1;
            own_fd_ = false;
            continue;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

WipedString read_all(const std::string &path, std::size_t max_bytes)
{
    InputStream in({path});
    WipedString data;
    const WipedHeap piece = wiped_heap(std::size_t{64} * 1024);
    for (;;) {
        const std::size_t n = in.read(std::span(piece.get(), piece.size()));
        // Tested before the append, so data stays within max_bytes even when the input turns out
        // far larger.
        if (data.s.size() + n > max_bytes) {
            fail(display_name(path, false) + ": input too large (at most " +
                 std::to_string(max_bytes) + " bytes)");
        }
        // Grown by doubling through a wiped buffer: no reallocation leaves a
        // copy behind.
        if (data.s.size() + n > data.s.capacity()) {
            WipedString bigger;
            // The sum matters when doubling is not enough, as for the first full piece into an
            // empty string. Later, 131072 bytes at full capacity plus 65536 more reserve 262144.
            bigger.s.reserve(std::max(2 * data.s.capacity(), data.s.size() + n));
            bigger.s = data.s;
            // The old buffer is cleared while data still owns it; after the swap, bigger takes it
            // away at the end of the block.
            data.clear();
            std::swap(data.s, bigger.s);
        }
        data.s.append(piece.get<char>(), n);
        if (n < piece.size()) {
            break;
        }
    }
    return data;
}

} // namespace tool
