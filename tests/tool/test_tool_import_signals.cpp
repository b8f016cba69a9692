// SPDX-License-Identifier: Apache-2.0

// store import --force ended by a signal at a random moment: whatever signal
// (any catchable one whose default ends the process) and whenever it comes,
// the store holds the earlier pair or the imported one, never texts of both.
// A loop bounded for CI (DEVCRYPT_RACE_RUNS sets a full measure).
#include "swapper.h"
#include "test_support.h"
#include "tool_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Sends a signal to a forced store import after a random delay, then checks that the store's three
// entries still make up one complete pair. The fixture spawns the command directly, so the pid it
// returns is the command's own and no shell stands between it and the signal. The test first
// records what each of two pairs looks like in the store, then times one undisturbed import to
// bound the delays. Each trial imports the pair the store does not hold, so a finished import, an
// untouched store and a mixture can be told apart.
extern char **environ;

namespace {

using namespace tooltest;

// The catchable signals whose default ends the process, as kill sends them.
std::vector<int> ending_signals()
{
    std::vector<int> sigs = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                             SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                             SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGSYS};
#ifdef SIGSTKFLT
    sigs.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
    sigs.push_back(SIGPWR);
#endif
    // The C library may reserve some real-time signals and fix SIGRTMIN only at run time, so this
    // range is walked here instead of being listed above.
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
        sigs.push_back(sig);
    }
    return sigs;
}

class ToolImportSignals : public ToolTest {
protected:
    void SetUp() override
    {
        if (*DEVCRYPT_TOOL_EMULATOR != '\0') {
            GTEST_SKIP() << "the signal must reach the command itself, not an emulator";
        }
        ASSERT_EQ(::mkdir(path("store").c_str(), 0700), 0);
        // No core files from the signals that dump one.
        const rlimit none{0, 0};
        // Resource limits are inherited, so setting this one in the test process covers the
        // commands it spawns.
        ASSERT_EQ(::setrlimit(RLIMIT_CORE, &none), 0);
    }
    std::string stored() const
    {
        // The slash is no hex digit, so joined texts are equal only when all three entries are.
        return get("store/419") + "/" + get("store/420") + "/" + get("store/421");
    }
    // Starts store import --force of the key file; its pid.
    pid_t start_import(const std::string &key_file) const
    {
        const std::string store = "DEVCRYPT_STORE_DIR=" + path("store");
        std::vector<std::string> args = {DEVCRYPT_TOOL_PATH, "-q",         "store", "import",
                                         "--force",          "--key-file", key_file};
        std::vector<char *> argv;
        for (std::string &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> env_texts = {store};
        for (char **e = environ; *e != nullptr; ++e) {
            // An inherited store setting is dropped, so the child sees one value for the name, the
            // one placed first in env_texts.
            if (std::string(*e).rfind("DEVCRYPT_STORE_DIR=", 0) != 0) {
                env_texts.emplace_back(*e);
            }
        }
        std::vector<char *> envp;
        // Pointers are taken only once env_texts is complete: a later emplace_back could move the
        // strings and leave envp dangling. Both vectors of strings must also outlive the spawn
        // call.
        for (std::string &e : env_texts) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&files);
        // posix_spawn returns its error number instead of setting errno. Callers must check for -1
        // before they signal, as kill with pid -1 addresses every process the user may signal.
        return rc == 0 ? pid : -1;
    }
};

TEST_F(ToolImportSignals, StoreHoldsOnePairWhole)
{
    if (IsSkipped()) {
        return;
    }
    const std::array<std::string, 2> keys = {path("a.key"), path("b.key")};
    std::array<std::string, 2> texts;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        genkey(i == 0 ? "a.key" : "b.key", 512);
        ASSERT_EQ(run("store import --force --key-file " + shell_quote(keys[i])).status, 0);
        texts[i] = stored();
    }
    ASSERT_NE(texts[0], texts[1]);
    // An unsignalled import, timed: the signals come within that time.
    const auto t0 = std::chrono::steady_clock::now();
    int status = 0;
    // The loop above left the second pair stored. Importing the first one again times a real
    // replacement and makes held = 0 true for the trials.
    const pid_t first = start_import(keys[0]);
    ASSERT_GT(first, 0);
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - t0);
    ASSERT_EQ(stored(), texts[0]);

    const std::vector<int> sigs = ending_signals();
    // The fixed seed repeats the same delays and signal choices on each run with the same span;
    // the scheduling still varies.
    std::mt19937 rng(20270103);
    std::uniform_int_distribution<long> delay(0, span.count());
    std::uniform_int_distribution<std::size_t> pick(0, sigs.size() - 1);
    const long runs = dctest::race_runs();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(dctest::race_seconds());
    long done = 0;
    long ended = 0;
    long mixed = 0;
    std::size_t held = 0; // the pair the store holds
    for (; done < runs && std::chrono::steady_clock::now() < deadline; ++done) {
        const std::size_t next = 1 - held;
        const pid_t pid = start_import(keys[next]);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
        ::kill(pid, sigs[pick(rng)]);
        // Until this wait the child stays at least a zombie, so its pid cannot be reused and the
        // signal cannot hit another process, even if the import had already finished.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ended += WIFSIGNALED(status) ? 1 : 0;
        const std::string now = stored();
        if (now == texts[next]) {
            held = next;
        } else if (now != texts[held]) {
            // A mixture is counted and then overwritten with the held pair, so that the next trial
            // starts from a known state and one failure is not counted again.
            ++mixed;
            ASSERT_EQ(run("store import --force --key-file " + shell_quote(keys[held])).status, 0);
        }
    }
    std::printf("signalled imports: %ld trials, %ld ended by the signal, %ld mixed stores "
                "(import of %lld us)\n",
                done, ended, mixed, static_cast<long long>(span.count()));
    // If every import finished before its signal, a count of no mixed stores would prove nothing.
    EXPECT_GT(ended, 0);
    EXPECT_EQ(mixed, 0) << "of " << done << " trials";
}

} // namespace
