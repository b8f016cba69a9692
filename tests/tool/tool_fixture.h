// SPDX-License-Identifier: Apache-2.0

// What the devcrypt command's end-to-end tests share: the tool run as a
// process (through the emulator in a cross build) in a private directory with
// its own store, the peers (openssl, Python's cryptography through peer.py),
// and small file helpers.
#ifndef DEVCRYPT_TOOL_FIXTURE_H
#define DEVCRYPT_TOOL_FIXTURE_H

#include "devcrypt.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace tooltest {

using dctest::Bytes;
using dctest::shell_quote;

inline const char *const kPython = "/usr/bin/python3";
inline const std::string kKeyHex = "2B7E151628AED2A6ABF7158809CF4F3C";
inline const std::string kIvHex = "000102030405060708090A0B0C0D0E0F";
inline const std::string kKeyOpts = "--key " + kKeyHex + " --iv " + kIvHex;

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string tool_command()
{
    const char *const emu = DEVCRYPT_TOOL_EMULATOR;
    return (*emu == '\0' ? std::string() : std::string(emu) + " ") +
           shell_quote(DEVCRYPT_TOOL_PATH);
}

// The tool with dir first on its library path: in the environment on the
// host, or through the emulator, whose own library path it extends.
inline std::string tool_command_with_libraries(const std::string &dir)
{
    const std::string emu = DEVCRYPT_TOOL_EMULATOR;
    if (emu.empty()) {
        return "LD_LIBRARY_PATH=" + shell_quote(dir) + " " + tool_command();
    }
    const std::string key = "LD_LIBRARY_PATH=";
    const auto at = emu.find(key);
    const std::string rest =
        at == std::string::npos
            ? ""
            : ":" + emu.substr(at + key.size(), emu.find(' ', at) - at - key.size());
    return emu + " -E " + shell_quote(key + dir + rest) + " " + shell_quote(DEVCRYPT_TOOL_PATH);
}

// The value of a "name = HEX" line of a key file.
inline std::string line_of(const std::string &key_file, const std::string &name)
{
    const auto at = key_file.find(name + " = ") + name.size() + 3;
    return key_file.substr(at, key_file.find('\n', at) - at);
}

inline std::string str(const Bytes &b)
{
    return {b.begin(), b.end()};
}

// A test's private directory; its store directory is used by every run, so
// no test touches the user's own store.
class ToolTest : public ::testing::Test {
protected:
    dctest::TempDir dir;

    std::string path(const std::string &name) const { return dir.file(name); }
    std::string q(const std::string &name) const { return shell_quote(path(name)); }

    // The tool with args; env is put before it (VAR=value ...), and tool
    // may name another command line for it.
    Result run(const std::string &args, const std::string &stdin_path = "/dev/null",
               const std::string &env = "", const std::string &tool = tool_command()) const
    {
        const std::string err = path("stderr.txt");
        const std::string cmd = "DEVCRYPT_STORE_DIR=" + q("store") + " " + env + " " + tool + " " +
                                args + " <" + shell_quote(stdin_path) + " 2>" + shell_quote(err);
        Result r;
        r.status = dctest::run_command(cmd, &r.out);
        r.err = dctest::read_file(err);
        return r;
    }
    Result shell(const std::string &cmd) const
    {
        const std::string err = path("stderr-peer.txt");
        Result r;
        r.status = dctest::run_command(cmd + " 2>" + shell_quote(err), &r.out);
        r.err = dctest::read_file(err);
        return r;
    }
    // The command line of the Python peer (tests/tool/peer.py).
    static std::string peer(const std::string &args)
    {
        return std::string(kPython) + " " + shell_quote(DEVCRYPT_TOOL_PEER) + " " + args;
    }
    void put(const std::string &name, const Bytes &data) const
    {
        dctest::write_file(path(name), str(data));
    }
    std::string get(const std::string &name) const { return dctest::read_file(path(name)); }
    // Names of the entries of the test directory, sorted.
    std::vector<std::string> entries() const { return dctest::names_in(dir.path()); }
    // The stored pair as a key file: what store show --reveal writes.
    void store_key_file(const std::string &name) const
    {
        const Result s = run("store show --reveal");
        ASSERT_EQ(s.status, 0) << s.err;
        dctest::write_file(path(name), s.out);
    }
    void genkey(const std::string &name, int bits) const
    {
        const Result g = run("rsa genkey --bits " + std::to_string(bits) + " -o " + q(name));
        ASSERT_EQ(g.status, 0) << g.err;
    }
};

// One line "devcrypt: ..." on standard error.
inline void expect_one_error_line(const Result &r)
{
    EXPECT_EQ(r.err.rfind("devcrypt: ", 0), 0U) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

} // namespace tooltest

#endif // DEVCRYPT_TOOL_FIXTURE_H
