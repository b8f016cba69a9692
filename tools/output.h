// SPDX-License-Identifier: Apache-2.0

// The outputs of the devcrypt command: a file appears under its name only
// when complete; standard output, FIFOs and devices are written in place.
#ifndef DEVCRYPT_TOOL_OUTPUT_H
#define DEVCRYPT_TOOL_OUTPUT_H

#include "byte_stream.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

namespace tool {

// How an output file is made.
struct OutputMode {
    // A new file holds plaintext or a private key: created 0600 instead of
    // following the umask.
    bool secret = false;
    // Nothing reaches standard output, a FIFO or a device before commit():
    // the data waits in an unlinked temporary file (for output that must not
    // be seen before it is verified).
    bool hold = false;
    // An existing file is refused instead of replaced.
    bool no_replace = false;
};

// An output file. For a path other than "-" the data goes to a temporary
// file (mode 0600) beside the file it replaces, which commit() syncs and
// renames into place; when the object goes without commit() the temporary
// file is removed, and any signal whose default ends the process removes it
// too. The path is walked one component at a time from directory
// descriptors, and the temporary is made, and renamed, relative to the
// descriptor of the directory the walk reached: a name swapped meanwhile
// cannot take the data elsewhere. A symbolic link, in any component, is
// followed where the kernel's fs.protected_symlinks=1 would follow it (not
// another user's link in a sticky world-writable directory that user does
// not own): its target is replaced, the link stays. The new file takes the
// replaced file's permission bits, and its owner and group where the process
// may set them. "-", /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N
// are that descriptor, written in place; so is an existing FIFO or device,
// once the descriptor opened shows it is the file judged. Two outputs that
// are one file are refused, and so is an output written in place that is a
// file the command reads as it writes (check_stream_input).
class Output : public ByteSink {
public:
    explicit Output(std::string path, OutputMode mode = {});
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    ~Output();

    void write(std::span<const unsigned char> data) override;
    void write(std::string_view text);
    // Ends a one-line text result with a newline when the output is a
    // terminal; files keep exactly the format.
    void end_text_line();
    void commit();

private:
    void open_direct(int fd);
    void open_path();
    void open_temp(const std::string &base);
    void write_fd(int fd, std::span<const unsigned char> data);
    void claim(const struct stat &st, const std::string &name_in_dir);

    std::string path_; // as given, for messages
    OutputMode mode_in_;
    int dir_ = -1;     // the directory of the file replaced (O_PATH)
    std::string name_; // the file replaced, in dir_
    std::string temp_; // the temporary, in dir_
    int slot_ = -1;    // the temporary's slot for the signal handler
    int fd_ = -1;      // where write() goes
    int direct_ = -1;  // standard output, a FIFO or a device
    bool own_direct_ = false;
    bool held_ = false; // fd_ is an unlinked spool for direct_
    std::string spool_dir_;
    bool replacing_ = false;
    bool committed_ = false;
    bool terminal_ = false;
    mode_t mode_ = 0;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// An input read piece by piece as the command writes: refused when it is a
// file that an output writes in place (a file as standard output), which it
// would read while it grows. fd is the opened input.
void check_stream_input(int fd, const std::string &name);

// Holds back every catchable signal whose default ends the process while it
// lives (the real-time signals too), and lets them through, to their
// handlers or their default, when it goes: for steps that must not stop
// half done, such as the three writes of a key pair. SIGKILL still ends the
// process at once.
class SignalsHeld {
public:
    SignalsHeld();
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;
    ~SignalsHeld();

private:
    sigset_t before_{};
};

} // namespace tool

#endif // DEVCRYPT_TOOL_OUTPUT_H
