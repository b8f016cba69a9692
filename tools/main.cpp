// devcrypt: the command-line face of libdevcrypt.
#include "commands.h"
#include "tool_io.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

namespace {

// One line on standard error. Runs of 16 or more hex digits are cut out, so
// that a key given in the wrong place never comes back in a message.
void print_error(const std::string &what)
{
    std::string line;
    for (std::size_t i = 0; i < what.size();) {
        std::size_t j = i;
        while (j < what.size() && std::isxdigit(static_cast<unsigned char>(what[j])) != 0) {
            ++j;
        }
        if (j - i >= 16) {
            line += "<hex>";
        } else {
            line.append(what, i, std::max(j - i, std::size_t{1}));
        }
        i = std::max(j, i + 1);
    }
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

constexpr const char *kFooter =
    "Examples:\n"
    "  devcrypt encrypt notes.txt -o notes.b64 --default-key    # development key only\n"
    "  devcrypt decrypt notes.b64 -o notes.txt --key-file device.key\n"
    "  devcrypt rsa genkey --bits 1024 -o peer.key\n"
    "  devcrypt --store /tmp/store store show\n\n"
    "Every subcommand has its own --help. Exit codes: 0 success, 1 the operation failed\n"
    "(wrong key, damaged file, invalid signature), 2 bad usage. '-' stands for standard\n"
    "input or output. The configuration store is the directory of DEVCRYPT_STORE_DIR\n"
    "(default ${XDG_STATE_HOME:-~/.local/state}/devcrypt/store); --store DIR sets it.";

int run_main(int argc, char **argv)
{
    CLI::App app{"devcrypt - encrypted base64 files, RSA over hex text, AES-GCM, signatures and "
                 "text codecs of libdevcrypt"};
    app.name("devcrypt");
    app.set_version_flag("--version", std::string("devcrypt ") + DEVCRYPT_VERSION);
    app.require_subcommand(1);
    app.fallthrough();
    app.footer(kFooter);
    std::string store;
    app.add_option("--store", store,
                   "directory of the configuration store (sets DEVCRYPT_STORE_DIR)")
        ->type_name("DIR");

    tool::Action action;
    try {
        tool::add_aes_commands(app, action);
        tool::add_rsa_commands(app, action);
        tool::add_misc_commands(app, action);
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::fputs(app.help().c_str(), stdout);
        return tool::kExitOk;
    } catch (const CLI::CallForAllHelp &) {
        std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
        return tool::kExitOk;
    } catch (const CLI::CallForVersion &) {
        std::printf("devcrypt %s\n", DEVCRYPT_VERSION);
        return tool::kExitOk;
    } catch (const CLI::ParseError &e) {
        print_error(std::string(e.what()) + " (see devcrypt --help)");
        return tool::kExitUsage;
    } catch (const tool::Error &e) {
        print_error(e.what);
        return e.code;
    }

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

int main(int argc, char **argv)
{
    try {
        return run_main(argc, argv);
    } catch (...) {
        std::fputs("devcrypt: internal error\n", stderr);
        return tool::kExitFailure;
    }
}
