// SPDX-License-Identifier: Apache-2.0

// devcrypt: the command-line face of libdevcrypt.
#include "commands.h"
#include "common.h"
#include "progress.h"

#include <CLI/CLI.hpp>
#include <mbedtls/platform_util.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <numeric>
#include <string>
#include <vector>

namespace tool {

void warn(const std::string &what)
{
    std::fprintf(stderr, "devcrypt: warning: %s\n", what.c_str());
}

} // namespace tool

namespace {

// One line on standard error. Messages name what the user typed as typed
// and never hold key material or plaintext: no value of a key option and no
// read text goes into one.
void print_error(const std::string &what)
{
    // Line breaks become spaces because a library's message may span several lines and a caller is
    // promised one. The trailing blanks this can leave are cut below. The text goes through %s, so
    // a percent sign in something the user typed is printed as it is.
    std::string line = what;
    for (char &c : line) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    std::fprintf(stderr, "devcrypt: %s\n", line.c_str());
}

// What went to standard output through stdio (the help, the version) is
// flushed and checked: a failed write is a failure of the command.
int finish_stdout(int code)
{
    // std::cout goes first, since it may still hand its text to stdio, whose buffer the fflush
    // then empties.
    std::cout.flush();
    const int flushed = std::fflush(stdout);
    if (flushed != 0 || std::ferror(stdout) != 0 || !std::cout) {
        // errno is saved before the message is built, as building the strings may change it.
        const int err = errno;
        print_error(std::string("standard output: cannot write") +
                    (err != 0 ? std::string(": ") + std::strerror(err) : std::string()));
        // A command that already failed keeps its own code, so a write error turns success into
        // failure but does not hide, say, a usage error.
        return code == tool::kExitOk ? tool::kExitFailure : code;
    }
    return code;
}

// The edit distance of two short names.
std::size_t distance(const std::string &a, const std::string &b)
{
    // One row of the usual table is enough: after round i, row[j] is the distance between the
    // first i letters of a and the first j letters of b. It starts as 0, 1, 2 and so on, the cost
    // of building b from nothing. Swapped neighbours cost 2: "sotre" to "store" gives 2.
    std::vector<std::size_t> row(b.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            // The three candidates are dropping a letter of a, adding a letter of b, and keeping
            // or changing one. diag holds the old row[j - 1], which this round has already
            // overwritten.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// For a word after the one input file of a command that writes to -o, the
// cp habit: "'out': one input file only; the output file is given with -o
// (devcrypt decrypt in -o out)". Empty for any other command.
std::string second_file(CLI::App &cmd, const std::string &chain, const std::string &word)
{
    if (cmd.get_option_no_throw("-o") == nullptr) {
        return {};
    }
    for (const CLI::Option *opt : cmd.get_options()) {
        if (opt->get_positional() && opt->count() == 1) {
            std::string msg = "'" + word + "': one input file only; the output file is given ";
            msg.append("with -o (").append(chain).append(" ").append(opt->results().front());
            msg.append(" -o ").append(word).append(") (see ").append(chain).append(" --help)");
            return msg;
        }
    }
    return {};
}

// For a word where a subcommand was expected: "unknown command 'x'", with the
// nearest subcommand of the command chosen so far (one it starts, or one a
// few letters away); for an option no command knows, "unknown option". Empty
// when the parse stopped elsewhere.
std::string unknown_command(CLI::App &app)
{
    CLI::App *cur = &app;
    std::string chain = "devcrypt";
    for (;;) {
        const auto chosen = cur->get_subcommands();
        if (chosen.empty()) {
            break;
        }
        cur = chosen.front();
        chain += " " + cur->get_name();
    }
    const auto extra = app.remaining();
    // Subcommands by name: option groups are nameless subcommands to CLI11.
    const auto subs =
        cur->get_subcommands([](const CLI::App *sub) { return !sub->get_name().empty(); });
    if (extra.empty() || extra.front().empty()) {
        return {};
    }
    if (extra.front()[0] == '-' && extra.front() != "-") {
        return "'" + extra.front() + "': unknown option (see " + chain + " --help)";
    }
    if (subs.empty()) {
        return second_file(*cur, chain, extra.front());
    }
    const std::string &word = extra.front();
    std::string best;
    std::size_t best_d = word.size() / 2 + 1;
    for (const CLI::App *sub : subs) {
        const std::string &name = sub->get_name();
        const std::size_t d = name.rfind(word, 0) == 0 ? 1 : distance(word, name);
        if (d < best_d || (d == best_d && best.empty())) {
            best = name;
            best_d = d;
        }
    }
    std::string msg = "'" + chain + " " + word + "': unknown command";
    if (!best.empty() && best_d <= std::max<std::size_t>(2, word.size() / 3)) {
        msg += "; did you mean '" + chain + " " + best + "'?";
    }
    return msg + " (see " + chain + " --help)";
}

// "devcrypt help [COMMAND...]" is "devcrypt [COMMAND...] --help".
std::vector<std::string> arguments(int argc, char **argv)
{
    // The program's name stays in front here and is taken off by run_main(). Only the second word
    // is looked at, so "devcrypt help rsa genkey" becomes "devcrypt rsa genkey --help", while a
    // later "help" is an ordinary argument.
    std::vector<std::string> args(argv, argv + argc);
    if (args.size() >= 2 && args[1] == "help") {
        args.erase(args.begin() + 1);
        args.emplace_back("--help");
    }
    return args;
}

constexpr const char *kFooter =
    "Examples:\n"
    "  devcrypt encrypt notes.txt -o notes.b64 --default-key    # development key only\n"
    "  devcrypt decrypt notes.b64 -o notes.txt --key-file device.key\n"
    "  devcrypt rsa genkey --bits 1024 -o peer.key\n"
    "  devcrypt --store /tmp/store store show\n\n"
    "Every subcommand has its own --help. Exit codes: 0 success, 1 the operation failed\n"
    "(wrong key, damaged file, invalid signature, a file that cannot be read or written),\n"
    "2 bad usage. '-' stands for standard input or output. The configuration store is\n"
    "the platform's: --store DIR only sets DEVCRYPT_STORE_DIR, the directory of the\n"
    "project's stand-in store.";

int run_main(int argc, char **argv)
{
    CLI::App app{"devcrypt - encrypted base64 files, RSA over hex text, AES-GCM, signatures and "
                 "text codecs of libdevcrypt"};
    app.name("devcrypt");
    app.set_version_flag("--version", std::string("devcrypt ") + DEVCRYPT_VERSION);
    app.set_help_all_flag("--help-all", "print the help of every subcommand");
    app.require_subcommand(1);
    app.fallthrough();
    app.footer(kFooter);
    std::string store;
    app.add_option("--store", store,
                   "for the project's stand-in store only: its directory (sets "
                   "DEVCRYPT_STORE_DIR); the device's store does not use it")
        ->type_name("DIR");
    bool quiet = false;
    app.add_flag("-q,--quiet", quiet, "no progress line");

    tool::Action action;
    try {
        tool::add_file_commands(app, action);
        tool::add_rsa_commands(app, action);
        tool::add_gcm_commands(app, action);
        tool::add_codec_commands(app, action);
        tool::add_store_commands(app, action);
        std::vector<std::string> args = arguments(argc, argv);
        args.erase(args.begin());
        std::reverse(args.begin(), args.end()); // CLI11 takes them last first
        app.parse(args);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            return app.exit(e); // help and version, checked by main
        }
        const std::string unknown = unknown_command(app);
        print_error(unknown.empty() ? std::string(e.what()) + " (see devcrypt --help)" : unknown);
        return tool::kExitUsage;
    } catch (const tool::Error &e) {
        print_error(e.what);
        return e.code;
    }
    tool::Progress::set_quiet(quiet);

    try {
        if (!store.empty() && ::setenv("DEVCRYPT_STORE_DIR", store.c_str(), 1) != 0) {
            tool::fail("--store: cannot set DEVCRYPT_STORE_DIR");
        }
        if (action) {
            action();
        }
    } catch (const tool::Error &e) {
        print_error(e.what);
        return e.code;
    } catch (const std::bad_alloc &) {
        print_error("out of memory");
        return tool::kExitFailure;
    } catch (const std::exception &e) {
        print_error(e.what());
        return tool::kExitFailure;
    }
    return tool::kExitOk;
}

} // namespace

namespace {

// What the command leaves in its stack when it ends: the frames of the work
// done are wiped, and the dynamic linker's lazy binding, which saves the
// vector registers (after a key's hex went through the string functions,
// pieces of it) on the stack, has nothing left to bind at exit: the streams
// the C++ library flushes then are flushed here first, in the same state.
[[gnu::noinline]] void wipe_stack_below()
{
    std::array<unsigned char, std::size_t{128} * 1024> below{};
    mbedtls_platform_zeroize(below.data(), below.size());
}

void leave_no_secret_behind()
{
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    std::wcout.flush();
    std::wcerr.flush();
    std::wclog.flush();
    wipe_stack_below();
}

} // namespace

int main(int argc, char **argv)
{
    int code = tool::kExitFailure;
    try {
        code = finish_stdout(run_main(argc, argv));
    } catch (...) {
        std::fputs("devcrypt: internal error\n", stderr);
    }
    leave_no_secret_behind();
    return code;
}
