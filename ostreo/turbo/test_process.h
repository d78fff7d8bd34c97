#pragma once

// Runs the part of a test that needs a process of its own (a resource limit,
// a kill at a random moment, a second lock holder) in a fresh run of this test
// binary, started with posix_spawn and limited to the current test. Forking
// the test process instead can hand the child a lock that one of its threads
// held at that moment (the allocator's, a loop's), and the child hangs.
// Test code only; use it from the test's own thread.
//
//   TEST_F(CacheTest, WritesUnderALimit) {
//       if (TestProcess::isChild()) {  // the fresh run
//           ... work under TestProcess::value("root") ...
//           ::_exit(ok ? TestProcess::kChildDone : 1);
//       }
//       TestProcess child({{"root", root}});
//       int status = child.wait();
//   }
//
// A test that starts many such processes runs a small executable of its own
// instead (HelperProcess): a run of a whole test binary starts slowly.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace turbo::testkit {

// A child process of a test: killed and reaped when it goes out of scope.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            wait();
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return _pid > 0; }
    pid_t pid() const { return _pid; }
    bool kill(int signal = SIGKILL) { return _pid > 0 && ::kill(_pid, signal) == 0; }
    // The child's wait status; -1 when it never started or was reaped before.
    int wait() {
        if (_pid <= 0) return -1;
        int status = 0;
        pid_t got;
        do {
            got = ::waitpid(_pid, &status, 0);
        } while (got < 0 && errno == EINTR);
        _pid = -1;
        return got > 0 ? status : -1;
    }

protected:
    // closeInChild: descriptors of the parent that the child must not keep
    // (the parent's end of a pipe). Output goes to /dev/null unless keepOutput.
    void spawn(const char* path, char* const argv[], char* const envp[], const std::vector<int>& closeInChild,
               bool keepOutput) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd : closeInChild) posix_spawn_file_actions_addclose(&actions, fd);
        if (!keepOutput) {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        }
        if (::posix_spawn(&_pid, path, &actions, nullptr, argv, envp) != 0) _pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

private:
    pid_t _pid = -1;
};

// Runs a small executable built beside the test binary for the part of a
// test that needs a process of its own. It starts far faster than a fresh
// run of a whole test binary, which matters when a test starts hundreds.
//
//   HelperProcess writer("dl_index_crash_writer", {root, std::to_string(fd)}, {otherEnd});
class HelperProcess : public ChildProcess {
public:
    // The path of `name` in the folder of the running executable.
    static std::string pathBesideSelf(const std::string& name) {
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return name;
        std::string dir(self, static_cast<size_t>(n));
        return dir.substr(0, dir.rfind('/') + 1) + name;
    }

    // Starts `name`, found beside this executable, with these arguments and
    // this process's environment.
    HelperProcess(const std::string& name, std::vector<std::string> args, const std::vector<int>& closeInChild = {},
                  bool keepOutput = false) {
        const std::string path = pathBesideSelf(name);
        args.insert(args.begin(), name);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        spawn(path.c_str(), argv.data(), environ, closeInChild, keepOutput);
    }
};

class TestProcess : public ChildProcess {
public:
    // The exit code of a child that did its part: a run whose filter
    // selected no test exits with 0.
    static constexpr int kChildDone = 100;

    // True in a run started by a TestProcess.
    static bool isChild() { return std::getenv(kMarker) != nullptr; }
    // A value the parent handed over; empty when there is none.
    static std::string value(const std::string& name) {
        const char* v = std::getenv((std::string(kMarker) + "_" + name).c_str());
        return v != nullptr ? std::string(v) : std::string();
    }
    static int intValue(const std::string& name, int fallback = -1) {
        const std::string v = value(name);
        return v.empty() ? fallback : std::atoi(v.c_str());
    }

    // Starts the run of the current test. closeInChild: descriptors of the
    // parent that the child must not keep (the parent's end of a pipe). The
    // child's output goes to /dev/null unless keepOutput.
    explicit TestProcess(const std::map<std::string, std::string>& values, const std::vector<int>& closeInChild = {},
                         bool keepOutput = false) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            // Shard settings could leave the one selected test out.
            if (!std::string(*e).starts_with("GTEST_")) env.emplace_back(*e);
        }
        env.push_back(std::string(kMarker) + "=1");
        for (const auto& [name, v] : values) env.push_back(std::string(kMarker) + "_" + name + "=" + v);
        std::vector<char*> envp;
        for (auto& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);

        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string filter = "--gtest_filter=";
        if (info != nullptr) filter += std::string(info->test_suite_name()) + "." + info->name();
        char name[] = "test_process";
        char* argv[] = {name, filter.data(), nullptr};
        if (info != nullptr) spawn("/proc/self/exe", argv, envp.data(), closeInChild, keepOutput);
    }

private:
    static constexpr char kMarker[] = "TESTKIT_CHILD";
};

}  // namespace turbo::testkit
