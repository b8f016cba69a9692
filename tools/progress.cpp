// SPDX-License-Identifier: Apache-2.0

#include "progress.h"

#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace tool {

namespace {
// Both tests against this floor are inclusive: a total or a position of exactly 64 MiB still shows
// nothing.
constexpr std::uint64_t kProgressFloor = 64ULL * 1024 * 1024;
bool g_quiet = false;

// A steady clock, so a change of the system time cannot make the unsigned difference in update()
// wrap.
std::uint64_t now_ms()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
} // namespace

void Progress::set_quiet(bool quiet) noexcept
{
    g_quiet = quiet;
}

// The quiet flag is read only here, so set_quiet() has to run before the object is made. A
// negative total means an unknown size and keeps the line possible; a total of 0 is a known size
// and turns it off.
Progress::Progress(const char *label, std::int64_t total)
    : label_(label), total_(total), tty_(!g_quiet && ::isatty(STDERR_FILENO) == 1)
{
    if (total_ >= 0 && static_cast<std::uint64_t>(total_) <= kProgressFloor) {
        tty_ = false;
    }
}

Progress::~Progress()
{
    if (shown_) {
        std::fputc('\n', stderr);
    }
}

void Progress::draw(std::uint64_t done)
{
    shown_ = true;
    const unsigned long long mib = done >> 20;
    if (total_ > 0) {
        // With 96 MiB done of 128 MiB this gives 75.
        const auto pct = static_cast<unsigned>(done * 100 / static_cast<std::uint64_t>(total_));
        std::fprintf(stderr, "\rdevcrypt: %s: %3u%% (%llu of %llu MiB)", label_, pct, mib,
                     static_cast<unsigned long long>(total_) >> 20);
    } else {
        std::fprintf(stderr, "\rdevcrypt: %s: %llu MiB", label_, mib);
    }
    std::fflush(stderr);
}

void Progress::update(std::uint64_t done)
{
    // Stored before the early returns, so that finish() has the last count even when the drawing
    // was skipped.
    done_ = done;
    if (!tty_ || done <= kProgressFloor) {
        return;
    }
    const std::uint64_t t = now_ms();
    if (shown_ && t - last_ms_ < 200) {
        return;
    }
    last_ms_ = t;
    draw(done);
}

void Progress::finish()
{
    if (shown_) {
        draw(total_ > 0 ? static_cast<std::uint64_t>(total_) : done_);
        std::fputc('\n', stderr);
        // Cleared so that the destructor, which ends the line of a job that never reached
        // finish(), adds no second newline.
        shown_ = false;
    }
}

} // namespace tool
