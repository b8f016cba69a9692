// SPDX-License-Identifier: Apache-2.0

// Runs sequence-number calls named on the command line, in order, in a fresh
// process, and prints one result per call on one line, space-separated:
//   get         http_seq_getSeq()
//   rand        http_seq_getRandSeq()
//   gen:M       http_seq_genSeq(M)
//   pseq        the value of l_pSeq
//   fallback:V  stores V in l_seq and prints it
//   umount:P    detaches the mount at P (0, or the errno)
// The sequence-number tests run it with something else mounted over
// /dev/urandom in a private mount namespace.
#include "devcrypt.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mount.h>

int main(int argc, char **argv)
{
    std::string line;
    for (int i = 1; i < argc; ++i) {
        const std::string cmd = argv[i];
        const auto colon = cmd.find(':');
        const std::string name = cmd.substr(0, colon);
        const std::string arg = colon == std::string::npos ? "" : cmd.substr(colon + 1);
        long long value = 0;
        if (name == "get") {
            value = http_seq_getSeq();
        } else if (name == "rand") {
            value = http_seq_getRandSeq();
        } else if (name == "gen") {
            value =
                http_seq_genSeq(static_cast<unsigned int>(std::strtoul(arg.c_str(), nullptr, 0)));
        } else if (name == "pseq") {
            value = l_pSeq;
        } else if (name == "fallback") {
            l_seq = static_cast<int>(std::strtol(arg.c_str(), nullptr, 0));
            value = l_seq;
        } else if (name == "umount") {
            value = umount2(arg.c_str(), MNT_DETACH) == 0 ? 0 : errno;
        } else {
            std::fprintf(stderr, "seq_probe: unknown command %s\n", cmd.c_str());
            return 2;
        }
        if (!line.empty()) {
            line += ' ';
        }
        line += std::to_string(value);
    }
    std::printf("%s\n", line.c_str());
    return 0;
}
