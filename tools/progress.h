// SPDX-License-Identifier: Apache-2.0

// The progress line of the devcrypt command's long jobs.
#ifndef DEVCRYPT_TOOL_PROGRESS_H
#define DEVCRYPT_TOOL_PROGRESS_H

#include "byte_stream.h"

#include <cstdint>

namespace tool {

// A progress line on standard error for long jobs: shown only when standard
// error is a terminal, --quiet is not given and the input is over 64 MiB (or
// of unknown size and past 64 MiB). finish() ends it at 100 %.
class Progress : public ProgressMeter {
public:
    Progress(const char *label, std::int64_t total);
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;
    ~Progress();
    void update(std::uint64_t done) override;
    void finish();

    static void set_quiet(bool quiet) noexcept;

private:
    void draw(std::uint64_t done);
    const char *label_;
    std::int64_t total_;
    bool tty_;
    bool shown_ = false;
    std::uint64_t done_ = 0;
    std::uint64_t last_ms_ = 0;
};

} // namespace tool

#endif // DEVCRYPT_TOOL_PROGRESS_H
