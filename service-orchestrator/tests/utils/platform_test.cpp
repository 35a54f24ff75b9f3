/*
 * Exercises process, service, port, FIFO, lock and folder functions against a live Linux system:
 * real children, /proc, sockets, and python3 and ss where installed. Children come either from
 * spawn_or_die, which hands back a ScopedChild that ends its process with the test, or from run,
 * which collects a command's output and exit status. Since children run at their own pace, tests
 * wait for a printed line, a pidfd or a polled condition before they compare. Port tests bind
 * sockets in this process and match what the library reports with ss or with socket inodes. The
 * folder tests change environment variables, which their fixture saves and restores.
 */
#include "support/local.h"
#include "utils/platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include <fstream>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvanta::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Takes the first path that this user may execute, so the order of the candidates is the order of
// preference.
std::optional<std::string> find_program(std::initializer_list<const char*> candidates) {
  for (const char* c : candidates) {
    if (::access(c, X_OK) == 0) return std::string(c);
  }
  return std::nullopt;
}

// Looked up once, during static initialisation. Tests that dereference these optionals check them
// first and skip when the program is missing; ss_pids relies on its callers having done so for
// kSs.
const std::optional<std::string> kPython = find_program({"/usr/bin/python3"});
const std::optional<std::string> kSs = find_program({"/usr/bin/ss", "/usr/sbin/ss", "/sbin/ss", "/bin/ss"});

SpawnOptions command(std::string program, std::vector<std::string> args = {}) {
  SpawnOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  return o;
}

// Polls every 10 ms. The condition is tried before the clock, so it runs at least once even with a
// zero limit, and a condition that became true during the last sleep still counts. The limit does
// not interrupt a condition that is itself slow.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Reads from fd until a line feed (stop_at_line) or the end of the stream, bounded in time.
std::string read_from(int fd, bool stop_at_line, std::chrono::milliseconds limit = 10s) {
  std::string out;
  auto deadline = Clock::now() + limit;
  for (;;) {
    // The time left is worked out again for each round, so a child that keeps sending small pieces
    // cannot stretch the total beyond the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout and a poll error both end the read. The caller gets the text so far and has to
    // compare it to learn whether it is complete.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c[4096];
    // When a line is wanted, bytes are taken one at a time so that nothing after the line feed is
    // consumed: from "tick\ntick\n" the second line stays in the pipe for a later read.
    ssize_t n = ::read(fd, c, stop_at_line ? 1 : sizeof c);
    if (n <= 0) break;
    out.append(c, static_cast<std::size_t>(n));
    if (stop_at_line && c[0] == '\n') break;
  }
  return out;
}

struct Output {
  std::string out;
  std::string err;
  ExitStatus status;
};

// The program and arguments replace those in base, which serves to carry the environment and
// working directory. A failed spawn is recorded as a test failure and gives an empty Output.
Output run(const std::string& program, std::vector<std::string> args, SpawnOptions base = {}) {
  base.program = program;
  base.args = std::move(args);
  auto child = spawn_process(base);
  EXPECT_TRUE(child.ok()) << child.error().to_string();
  if (!child) return {};
  UniqueFd out = child->take_stdout();
  UniqueFd err = child->take_stderr();
  Output result;
  // The pipes are read before wait because a child blocked on a full pipe would not exit.
  result.out = read_from(out.get(), false);
  result.err = read_from(err.get(), false);
  auto status = child->wait();
  EXPECT_TRUE(status.ok());
  if (status) result.status = *status;
  return result;
}

std::set<std::uint32_t> ss_pids(std::vector<std::string> args) {
  Output o = run(*kSs, std::move(args));
  std::set<std::uint32_t> pids;
  // Process entries read like users:(("python3",pid=123,fd=3),...).
  for (std::size_t at = o.out.find("pid="); at != std::string::npos; at = o.out.find("pid=", at + 4)) {
    // stoul stops at the first non-digit, so "123,fd=3" gives 123. The set merges the entries of a
    // process that holds the socket through several descriptors.
    pids.insert(static_cast<std::uint32_t>(std::stoul(o.out.substr(at + 4))));
  }
  return pids;
}

std::set<std::string> fd_names(std::uint32_t pid) {
  std::set<std::string> names;
  std::error_code ec;
  // With the error_code, a process folder that is gone or may not be opened gives an empty set
  // instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

std::string status_field(std::uint32_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon is part of the match, so a key does not match a longer field name that starts with
    // it. The value keeps the tab that follows the colon.
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

std::uint64_t status_mask(std::uint32_t pid, const std::string& key) {
  // The kernel prints these masks in hex without a prefix, hence base 16; stoull skips the leading
  // tab. A missing field leaves an empty string, on which stoull throws, so the test fails instead
  // of comparing with 0.
  return std::stoull(status_field(pid, key), nullptr, 16);
}

// A child that is killed (and reaped) when the test ends, whatever happened.
struct ScopedChild {
  explicit ScopedChild(ChildProcess c) : child(std::move(c)) {}
  ~ScopedChild() {
    auto state = child.try_wait();
    // An empty optional inside a successful result means the child is still running. A child
    // already known to have ended is not signalled, as its number may belong to another process by
    // then.
    if (state.ok() && !*state) {
      ::kill(static_cast<pid_t>(child.pid()), SIGKILL);
      (void)child.wait();
    }
  }
  ChildProcess child;
};

using orvanta::test::TempDir;

ScopedChild spawn_or_die(SpawnOptions options) {
  auto c = spawn_process(options);
  if (!c) {
    ADD_FAILURE() << c.error().to_string();
    // ASSERT macros return void and cannot be used in a function with a result, and there is no
    // child to hand back, so the whole run stops here.
    std::abort();
  }
  // Returned as an unnamed value, so the object is built directly in the caller's variable. A
  // temporary in between would run the destructor, which kills the child.
  return ScopedChild(std::move(c).value());
}

// ---- host facts ----

TEST(PlatformHostTest, OsAndArch) {
  EXPECT_EQ(current_os(), "linux");
  const std::set<std::string> known{"amd64", "arm64", "386", "arm", "riscv64", "ppc64le", "s390x"};
  EXPECT_TRUE(known.contains(current_arch())) << current_arch();
#if defined(__x86_64__)
  EXPECT_EQ(current_arch(), "amd64");
#endif
}

// ---- process facts ----

TEST(ProcessStateTest, PidsThatNameNoProcessAreEnded) {
  // Numbers that go wrong when cast to pid_t: 4294967295 becomes -1 and INT_MAX + 1 becomes
  // negative, while kill reads 0 as the caller's own group and -1 as every process it may signal.
  // INT_MAX stays positive but lies above the highest pid Linux gives out.
  for (std::uint32_t pid : {0u, 4294967295u, static_cast<std::uint32_t>(INT_MAX) + 1u,
                            static_cast<std::uint32_t>(INT_MAX)}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(process_state(pid), ProcessState::Ended);
    EXPECT_FALSE(is_process_alive(pid));
    EXPECT_FALSE(process_start_time(pid));
    EXPECT_FALSE(process_name(pid));
    EXPECT_TRUE(child_pids(pid).empty());
  }
}

TEST(ProcessStateTest, OwnProcess) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  EXPECT_EQ(process_state(self), ProcessState::Running);
  EXPECT_TRUE(is_process_alive(self));
  // The full 19 characters are expected here, while the comm field below is cut to
  // "test_utils_plat". The name therefore cannot come from comm alone, and renaming the test
  // binary breaks both checks.
  EXPECT_EQ(process_name(self), "test_utils_platform");
  auto stat = read_proc_stat(self);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->ppid, static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(stat->comm, "test_utils_plat");  // the kernel keeps 15 bytes
  auto started = process_start_time(self);
  ASSERT_TRUE(started);
  auto age = std::chrono::system_clock::now() - *started;
  EXPECT_GT(age, -3s);  // boot time is whole seconds
  // This bound also limits how long the binary may have been running before the test is reached.
  EXPECT_LT(age, 5min);
}

TEST(ProcessStateTest, ZombieIsEndedUntilReaped) {
  auto c = spawn_or_die(command("/usr/bin/true"));
  // A pidfd becomes readable when the process exits, without reaping it. That holds the child in
  // the zombie state for the checks that follow; waiting on it here would remove its /proc entry.
  pollfd p{c.child.pidfd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);  // exited, not yet reaped
  auto stat = read_proc_stat(c.child.pid());
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->state, 'Z');
  EXPECT_EQ(process_state(c.child.pid()), ProcessState::Ended);
  EXPECT_FALSE(is_process_alive(c.child.pid()));
  auto status = c.child.wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(process_state(c.child.pid()), ProcessState::Ended);
}

// ---- spawning ----

TEST(SpawnTest, ChildHasOnlyStdioNewSessionAndIgnoresSigpipe) {
  // A descriptor without close-on-exec must still not reach the child.
  UniqueFd leak(::dup(STDERR_FILENO));
  ASSERT_TRUE(leak);
  auto c = spawn_or_die(command("/usr/bin/sleep", {"30"}));
  const auto pid = c.child.pid();
  // Compared as an exact set, so an extra descriptor such as the dup above fails just as a missing
  // one does.
  EXPECT_TRUE(eventually([&] { return fd_names(pid) == std::set<std::string>{"0", "1", "2"}; }))
      << ::testing::PrintToString(fd_names(pid));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
  for (const char* fd : {"1", "2"}) {
    // The link reads like "pipe:[12345]" and the number varies, so the prefix alone is compared.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + fd).string().rfind("pipe:", 0), 0u);
  }
  auto stat = read_proc_stat(pid);
  ASSERT_TRUE(stat);
  // A session and group number equal to the pid make the child leader of both, which is what lets
  // its later descendants be found by session.
  EXPECT_EQ(stat->session, pid);
  EXPECT_EQ(stat->pgrp, pid);
  // Blocked and ignored signals survive exec, so whatever this process has blocked must be cleared
  // for the child.
  EXPECT_EQ(status_mask(pid, "SigBlk"), 0u);
  // SIGPIPE is 13, so its bit is 1 << 12, or 0x1000. Equality also shows that no other signal is
  // ignored.
  EXPECT_EQ(status_mask(pid, "SigIgn"), 1u << (SIGPIPE - 1));
  EXPECT_EQ(process_name(pid), "sleep");
  // The pidfd must not occupy one of the standard stream numbers 0 to 2.
  EXPECT_GT(c.child.pidfd(), 2);
  EXPECT_FALSE(c.child.try_wait().value());
}

TEST(SpawnTest, SurvivesTheEndOfItsPipes) {
  auto c = spawn_or_die(
      command("/bin/sh", {"-c", "while :; do echo tick; echo tock >&2; sleep 0.02; done"}));
  UniqueFd out = c.child.take_stdout();
  UniqueFd err = c.child.take_stderr();
  // Waiting for the first line makes sure the loop is running before its pipes are closed.
  EXPECT_EQ(read_from(out.get(), true), "tick\n");
  out.reset();
  err.reset();
  // At 20 ms a round this leaves time for about fifteen rounds of two writes. Because the child
  // starts with SIGPIPE ignored, echo gets an error and the shell carries on; with the default
  // action the first such write would kill it.
  std::this_thread::sleep_for(300ms);  // many writes into closed pipes
  EXPECT_EQ(process_state(c.child.pid()), ProcessState::Running);
  EXPECT_FALSE(c.child.try_wait().value());
}

TEST(SpawnTest, ArgumentsEnvironmentAndWorkingDirectory) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/orvanta-spawn-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const std::filesystem::path dir = tmpl;
  ::setenv("ORVANTA_TEST_INHERITED", "old", 1);
  ::setenv("ORVANTA_TEST_KEPT", "kept", 1);
  SpawnOptions options;
  // One variable overrides an inherited value, one is new and has "=" and a space in its value.
  // ORVANTA_TEST_KEPT is left out on purpose, to show that the rest of the environment is still
  // inherited.
  options.env = {{"ORVANTA_TEST_INHERITED", "new value"}, {"ORVANTA_TEST_ADDED", "a=b c"}};
  options.working_dir = dir;
  // After -c and the script, "sh" becomes $0 and the next argument $1. That argument must come
  // back unchanged, which shows that no further shell has interpreted its semicolon or its $(...).
  Output o = run("/bin/sh",
                 {"-c", "pwd; printf '%s|%s|%s|%s\\n' \"$ORVANTA_TEST_INHERITED\" \"$ORVANTA_TEST_KEPT\" "
                        "\"$ORVANTA_TEST_ADDED\" \"$1\"; echo err >&2",
                  "sh", "one arg; $(not run)"},
                 options);
  EXPECT_EQ(o.out, dir.string() + "\nnew value|kept|a=b c|one arg; $(not run)\n");
  EXPECT_EQ(o.err, "err\n");
  EXPECT_EQ(o.status.code, 0);
  ::unsetenv("ORVANTA_TEST_INHERITED");
  ::unsetenv("ORVANTA_TEST_KEPT");
  std::filesystem::remove_all(dir);
}

TEST(SpawnTest, ExitStatus) {
  EXPECT_EQ(run("/bin/sh", {"-c", "exit 3"}).status.code, 3);
  ExitStatus killed = run("/bin/sh", {"-c", "kill -TERM $$"}).status;
  // A child ended by a signal has a signal number and no exit code, so the two must not be folded
  // into one number.
  EXPECT_FALSE(killed.code);
  EXPECT_EQ(killed.signal, SIGTERM);
  EXPECT_FALSE(killed.success());
}

TEST(SpawnTest, BadInputIsAClearError) {
  struct Case {
    SpawnOptions options;
    OrchestratorError::Kind kind;
    std::string message;
  };
  // The two helpers start from a command that works, so the folder or the variable name is the one
  // thing wrong in their cases.
  auto in_dir = [](std::filesystem::path dir) {
    SpawnOptions o = command("/usr/bin/true");
    o.working_dir = std::move(dir);
    return o;
  };
  auto with_env = [](std::string name) {
    SpawnOptions o = command("/usr/bin/true");
    o.env = {{std::move(name), "x"}};
    return o;
  };
  // The Io cases carry the system's own error text. The Process cases are input that exec cannot
  // represent: a variable named "A=B" would arrive as A with the value "B=x", and the argument
  // "a\0b" would end after "a". The explicit length 3 keeps the NUL inside the string.
  const Case cases[] = {
      {command("/nonexistent/orvanta-binary"), OrchestratorError::Kind::Io, "No such file or directory (os error 2)"},
      {command("/etc/passwd"), OrchestratorError::Kind::Io, "Permission denied (os error 13)"},
      {in_dir("/nonexistent/dir"), OrchestratorError::Kind::Io,
       "No such file or directory (os error 2)"},
      {with_env("A=B"), OrchestratorError::Kind::Process,
       "invalid environment variable name 'A=B'"},
      {with_env(""), OrchestratorError::Kind::Process,
       "invalid environment variable name ''"},
      {command("/usr/bin/true", {std::string("a\0b", 3)}), OrchestratorError::Kind::Process,
       "argument contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = spawn_process(c.options);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().kind(), c.kind) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// ---- process tree kill ----

// A service that binds a TCP port, forks a child and a daemonised grandchild (which leaves the
// tree but stays in the session), then prints its port.
constexpr const char* kTreeService = R"(
import os, socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.bind(("127.0.0.1", 0))
s.listen()
if os.fork() == 0:
    time.sleep(60)
    os._exit(0)
mid = os.fork()
if mid == 0:
    if os.fork() == 0:
        time.sleep(60)
        os._exit(0)
    os._exit(0)
os.waitpid(mid, 0)
print(s.getsockname()[1], flush=True)
time.sleep(60)
)";

std::vector<ProcStat> live_session_members(std::uint32_t session) {
  std::vector<ProcStat> out;
  for (auto& p : list_processes()) {
    // Zombies (Z) and dead entries (X) may still be listed after a kill but run no code and hold
    // no sockets, so they do not count as members.
    if (p.session == session && p.state != 'Z' && p.state != 'X') out.push_back(p);
  }
  return out;
}

TEST(KillTreeTest, KillsTheWholeTreeAndFreesItsPort) {
  if (!kPython || !kSs) GTEST_SKIP() << "python3 or ss missing";
  auto c = spawn_or_die(command(*kPython, {"-c", kTreeService}));
  const auto root = c.child.pid();
  UniqueFd out = c.child.take_stdout();
  // The script prints its port after both forks and after reaping the middle process, so once the
  // line arrives the tree is complete and the counts below need no polling.
  const std::string line = read_from(out.get(), true);
  ASSERT_FALSE(line.empty());
  const auto port = static_cast<std::uint16_t>(std::stoul(line));

  // Root, its sleeping child and the daemonised grandchild all hold the listening socket.
  auto members = live_session_members(root);
  ASSERT_EQ(members.size(), 3u);
  auto owners = port_owner_pids(port);
  ASSERT_TRUE(owners.ok());
  std::set<std::uint32_t> owner_set(owners->begin(), owners->end());
  // The filter limits ss to sockets whose local port is this one, in numeric form and with their
  // processes.
  EXPECT_EQ(owner_set, ss_pids({"-Htanp", "sport = :" + std::to_string(port)}));
  EXPECT_EQ(owner_set.size(), 3u);
  EXPECT_EQ(child_pids(root).size(), 1u);  // the grandchild was reparented away
  // Following parent links from the root reaches one process of the other two. A kill based on
  // those links alone would leave the grandchild holding the port.
  EXPECT_EQ(descendant_pids(root), child_pids(root));
  // Three processes share the socket, yet the root has to be the one named.
  EXPECT_EQ(find_port_owner(port).value(), root);

  auto report = kill_process_tree(root);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->outcome, KillOutcome::Killed);
  ASSERT_FALSE(report->killed.empty());
  // The root comes first; the order of the rest is left open, so the next check compares sets.
  EXPECT_EQ(report->killed.front(), root);
  EXPECT_EQ(std::set<std::uint32_t>(report->killed.begin(), report->killed.end()), owner_set);

  EXPECT_TRUE(live_session_members(root).empty());
  EXPECT_EQ(is_port_in_use(port).value(), false);
  EXPECT_EQ(find_port_owner(port).value(), std::nullopt);
  // With a zero timeout the port has to be free at once: kill_process_tree may not return while a
  // member still holds the socket.
  EXPECT_TRUE(wait_for_port_release(port, 0ms).released);
  // The root is this process's own child, so it can still be waited for after the kill, and its
  // status shows the signal.
  auto status = c.child.wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(KillTreeTest, TargetsThatMustNotBeKilled) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto parent = static_cast<std::uint32_t>(::getppid());
  struct Case {
    std::uint32_t pid;
    // True expects an error that says the kill was refused; false expects success with NotRunning,
    // for a number that names no process.
    bool refused;
  };
  std::vector<Case> cases = {
      {0, false},
      {4294967295u, false},
      {static_cast<std::uint32_t>(INT_MAX) + 1u, false},
      {self, true},
      {1, true},
  };
  // Inside a pid namespace the parent, group leader or session leader may
  // live outside it; the kernel then reports 0 for them.
  for (const auto pid : {static_cast<std::uint32_t>(parent), static_cast<std::uint32_t>(::getpgrp()),
                         static_cast<std::uint32_t>(::getsid(0))}) {
    // A 0 is left out because it is in the table already with the opposite expectation. Parent,
    // group leader and session leader may be the same process, in which case a row just repeats.
    if (pid != 0) cases.push_back({pid, true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    {
      auto r = kill_process_tree(c.pid);
      if (c.refused) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), OrchestratorError::Kind::ServiceControl);
        // Compared as a prefix, so the reason after "refusing" may differ between targets.
        EXPECT_EQ(r.error().message().rfind("Failed to kill process " + std::to_string(c.pid) + ": refusing", 0), 0u)
            << r.error().message();
      } else {
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->outcome, KillOutcome::NotRunning);
        EXPECT_TRUE(r->killed.empty());
      }
    }
  }
  // Besides the returned errors, checks that nothing was actually killed.
  EXPECT_EQ(process_state(self), ProcessState::Running);
  if (parent != 0) {
    EXPECT_EQ(process_state(parent), ProcessState::Running);
  }
}

// ---- services: a session and everything it started ----

// A service spawned as real ones are, with its instance token in its environment.
struct ServiceShape {
  // The label also goes into the token, and processes are counted by token, so two shapes must not
  // share one.
  const char* label;
  std::string script;  // run by /bin/sh -c
  std::size_t processes;  // how many processes it settles into
  // True when SIGTERM is not enough and the report must list killed processes.
  bool ignores_term;
};

// Call this before the child is reaped: the start time comes from the running process or its
// zombie, and together with the pid it tells the service from a later process with the same
// number.
ServiceIdentity identity_for(const ChildProcess& child, const std::string& token) {
  ServiceIdentity identity;
  identity.leader = child.pid();
  identity.started_at = process_start_time(child.pid());
  identity.token = token;
  return identity;
}

// The pid of this binary keeps two test runs on one machine from finding each other's processes.
std::string unique_token(const char* label) {
  return "test-" + std::to_string(::getpid()) + "/" + label;
}

TEST(ServiceProcessesTest, EveryShapeIsFoundAndEndedWhole) {
  if (!kPython) GTEST_SKIP() << "python3 is not installed";
  const std::string sleeper = *kPython + " -c 'import time; time.sleep(300)'";
  // With exec the shell is replaced, so one process is left; without it the shell stays as the
  // parent, which makes two. In "double-fork" the subshell ends and its sleep is reparented. In
  // "left-the-session" setsid moves one sleep to a session of its own, out of reach of a search by
  // session. The ignored SIGTERM is inherited by the sleep, so both processes of the last shape
  // withstand it.
  const std::vector<ServiceShape> shapes = {
      {"plain-binary", "exec sleep 300", 1, false},
      {"exec-python", "exec " + sleeper, 1, false},
      {"wrapper-with-grandchild", sleeper + "; echo done", 2, false},
      {"double-fork", "(sleep 300 &); exec sleep 301", 2, false},
      {"left-the-session", "setsid sleep 302 & exec sleep 303", 2, false},
      {"ignores-sigterm", "trap '' TERM; sleep 304 & wait", 2, true},
  };
  // A process without a token and in its own session; it must outlive the termination of all the
  // shapes.
  auto bystander = spawn_or_die(command("/usr/bin/sleep", {"300"}));
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.label);
    const std::string token = unique_token(shape.label);
    SpawnOptions options = command("/bin/sh", {"-c", shape.script});
    // Children inherit the environment, so the token marks descendants even after they have left
    // the session or lost their parent.
    options.env = {{kInstanceVariable, token}};
    auto c = spawn_or_die(options);
    ServiceIdentity identity = identity_for(c.child, token);
    // Polled because the shell needs a moment to start its children.
    ASSERT_TRUE(eventually([&] { return service_processes(identity, true).size() == shape.processes; }))
        << service_processes(identity, true).size();
    EXPECT_EQ(leader_state(identity), LeaderState::Running);
    // An environment read while a process replaces its program may come back empty: asked again.
    EXPECT_TRUE(eventually([&] { return processes_with_token(token).size() == shape.processes; }))
        << processes_with_token(token).size();

    TerminateReport report = terminate_service(identity, 1s);
    EXPECT_TRUE(report.survivors.empty());
    // Processes that end on SIGTERM within the grace second leave the killed list empty; the shape
    // that ignores it must fill it.
    EXPECT_EQ(report.killed.empty(), !shape.ignores_term);
    (void)c.child.wait();
    EXPECT_TRUE(eventually([&] { return processes_with_token(token).empty(); }));
    EXPECT_TRUE(service_processes(identity, true).empty());
  }
  EXPECT_EQ(process_state(bystander.child.pid()), ProcessState::Running);
}

TEST(ServiceProcessesTest, AReusedPidIsNotTheService) {
  auto c = spawn_or_die(command("/bin/sh", {"-c", "sleep 300 & exec sleep 301"}));
  // The empty token leaves the pid, session and start time to identify the service.
  ServiceIdentity identity = identity_for(c.child, "");
  ASSERT_TRUE(eventually([&] { return service_processes(identity, false).size() == 2; }));
  // The same pid with a start time an hour away: another program that took the number.
  identity.started_at = *identity.started_at - std::chrono::hours(1);
  EXPECT_EQ(leader_state(identity), LeaderState::Reused);
  EXPECT_TRUE(service_processes(identity, false).empty());
  TerminateReport report = terminate_service(identity, 100ms);
  // A mismatched start time must stop the call before the first signal, since the session under
  // that number would belong to a stranger.
  EXPECT_TRUE(report.signalled.empty());
  EXPECT_TRUE(report.killed.empty());
  EXPECT_EQ(process_state(c.child.pid()), ProcessState::Running);
}

TEST(ServiceProcessesTest, ADeadLeadersSessionIsStillTheService) {
  // The leader exits at once and leaves a worker in its session.
  auto c = spawn_or_die(command("/bin/sh", {"-c", "sleep 300 & exit 0"}));
  ServiceIdentity identity = identity_for(c.child, "");
  // Works although the shell may have exited already: until it is reaped below, its zombie still
  // has a start time in /proc.
  ASSERT_TRUE(identity.started_at);
  (void)c.child.wait();
  // The kernel does not hand out a pid again while it is still in use as a session number, so the
  // worker can still be found through the dead leader's pid.
  EXPECT_EQ(leader_state(identity), LeaderState::Ended);
  ASSERT_TRUE(eventually([&] { return service_processes(identity, false).size() == 1; }));
  TerminateReport report = terminate_service(identity, 1s);
  EXPECT_EQ(report.signalled.size(), 1u);
  EXPECT_TRUE(eventually([&] { return service_processes(identity, false).empty(); }));
}

TEST(ServiceProcessesTest, PortHeldByAGrandchildBelongsToTheService) {
  if (!kPython) GTEST_SKIP() << "python3 is not installed";
  // The trailing "; true" keeps the shell from replacing itself with python, which some shells do
  // for a last command. The listener is thus held by a child of the recorded pid.
  const std::string server =
      *kPython + " -c \"import socket,sys,time; s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(); "
      "print(s.getsockname()[1], flush=True); time.sleep(300)\"; true";
  auto c = spawn_or_die(command("/bin/sh", {"-c", server}));
  UniqueFd out = c.child.take_stdout();
  // The port is printed after listen(), so the table read below already contains the socket.
  std::string line = read_from(out.get(), true);
  const auto port = static_cast<std::uint16_t>(std::stoi(line));
  ServiceIdentity identity = identity_for(c.child, "");
  auto table = SocketTable::read();
  ASSERT_TRUE(table.ok());
  auto inodes = table->inodes_for_port(port);
  ASSERT_FALSE(inodes.empty());
  auto members = service_processes(identity, false);
  // Ties a port to a process through the socket's inode: the table gives the inodes for the port,
  // and the members are searched for one that holds such an inode.
  auto holder = socket_holder(members, inodes);
  ASSERT_TRUE(holder);
  EXPECT_NE(*holder, c.child.pid());  // the wrapper's child, not the recorded pid
  // The same search among processes that do not hold the socket must find nothing, so a match
  // depends on the list passed in.
  EXPECT_FALSE(socket_holder({static_cast<std::uint32_t>(::getpid())}, inodes));
  terminate_service(identity, 1s);
  // The table is a snapshot, so each try reads it again.
  ASSERT_TRUE(eventually([&] { return !SocketTable::read()->port_in_use(port); }));
}

TEST(FifoTest, AReadWriteEndNeverBreaksAndOutputWaitsForTheNextReader) {
  TempDir tmp;
  const auto path = tmp.path() / "out.fifo";
  // Opened while no reader exists, which must neither block nor fail. A write-only end would block
  // here, or be refused in non-blocking mode.
  auto writer = open_fifo(path, false);
  ASSERT_TRUE(writer.ok()) << writer.error().to_string();
  // No reader at all: the write still succeeds and the bytes wait in the FIFO.
  ASSERT_EQ(::write(writer->get(), "first\n", 6), 6);
  UniqueFd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  EXPECT_EQ(read_from(reader.get(), true), "first\n");
  reader.reset();  // the reader goes away (a runner killed)
  // The writer's own descriptor also counts as a reader, so the FIFO still has one and the write
  // gets no EPIPE or SIGPIPE.
  ASSERT_EQ(::write(writer->get(), "second\n", 7), 7);
  UniqueFd next(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_EQ(read_from(next.get(), true), "second\n");
  // Something else under the name is refused.
  const auto file = tmp.path() / "plain";
  { std::ofstream(file) << "x"; }
  EXPECT_FALSE(open_fifo(file, false).ok());
}

TEST(FileLockTest, ASecondHolderIsRefusedWithTheFirstOnesPid) {
  TempDir tmp;
  auto first = lock_file(tmp.path() / "orvanta.lock");
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  // Both attempts come from this one process, so a lock owned per process would let the second one
  // through.
  auto second = lock_file(tmp.path() / "orvanta.lock");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), OrchestratorError::Kind::State);
  // The message is the holder's pid and nothing else, so a caller can use it as a number.
  EXPECT_EQ(second.error().message(), std::to_string(::getpid()));
  // Releasing is enough to free the lock; the first object still exists when the file is locked
  // again.
  first->release();
  EXPECT_TRUE(lock_file(tmp.path() / "orvanta.lock").ok());
}

TEST(KillTreeTest, ExitedProcessIsNotRunning) {
  auto c = spawn_or_die(command("/usr/bin/true"));
  pollfd p{c.child.pidfd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  // First as a zombie, whose pid still exists, and further down after reaping, when it does not.
  // Both must be reported as success with NotRunning.
  auto zombie = kill_process_tree(c.child.pid());
  ASSERT_TRUE(zombie.ok());
  EXPECT_EQ(zombie->outcome, KillOutcome::NotRunning);
  const auto pid = c.child.pid();
  ASSERT_TRUE(c.child.wait().ok());
  auto gone = kill_process_tree(pid);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->outcome, KillOutcome::NotRunning);
}

// ---- ports ----

struct BoundSocket {
  // Owns the socket: resetting it frees the port, while the number stays readable for the checks
  // made afterwards.
  UniqueFd fd;
  std::uint16_t port = 0;
};

// With port 0 the kernel picks a free one, and getsockname then reads back which. The port is
// returned in host byte order.
BoundSocket bind_socket(int type, bool ipv6, std::uint16_t port = 0) {
  BoundSocket s;
  s.fd.reset(::socket(ipv6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(s.fd);
  if (ipv6) {
    // IPV6_V6ONLY keeps the socket out of the IPv4 port space, so that it stands for IPv6 alone.
    int one = 1;
    ::setsockopt(s.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    EXPECT_EQ(::bind(s.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    socklen_t len = sizeof a;
    ::getsockname(s.fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    s.port = ntohs(a.sin6_port);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::bind(s.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    socklen_t len = sizeof a;
    ::getsockname(s.fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    s.port = ntohs(a.sin_port);
  }
  // A UDP socket has no listening state; being bound is enough.
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(s.fd.get(), 16), 0);
  }
  return s;
}

TEST(PortTest, OwnersAgreeWithSs) {
  if (!kSs) GTEST_SKIP() << "ss missing";
  const auto self = static_cast<std::uint32_t>(::getpid());
  struct Case {
    int type;
    bool ipv6;
    const char* ss_flags;
  };
  const Case cases[] = {
      {SOCK_STREAM, false, "-Htanp"},
      {SOCK_DGRAM, false, "-Huanp"},
      {SOCK_STREAM, true, "-Htanp"},  // IPv6-only: listed in tcp6 alone
      {SOCK_DGRAM, true, "-Huanp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ss_flags) + (c.ipv6 ? " v6" : " v4"));
    BoundSocket s = bind_socket(c.type, c.ipv6);
    const auto protocol = c.type == SOCK_STREAM ? SocketProtocol::Tcp : SocketProtocol::Udp;
    auto rows = socket_rows_for_port(s.port);
    ASSERT_TRUE(rows.ok());
    // Other programs may use the same number in the other family or protocol; compare the
    // rows of ours with what ss reports for that family and protocol.
    std::set<std::uint32_t> owners;
    std::size_t ours = 0;
    for (const auto& row : *rows) {
      // An inode of 0 marks a row without a socket behind it, such as a connection in TIME_WAIT.
      if (row.protocol != protocol || row.ipv6 != c.ipv6 || row.inode == 0) continue;
      ++ours;
      owners.insert(row.owners.begin(), row.owners.end());
    }
    // The lambda runs on failure alone, so its dump of the rows and the extra ss call cost nothing
    // in a passing run.
    EXPECT_EQ(ours, 1u) << [&] {
      std::string d;
      for (const auto& r : *rows) {
        d += std::to_string(static_cast<int>(r.protocol)) + (r.ipv6 ? " v6" : " v4") + " st=" + std::to_string(r.state) +
             " ino=" + std::to_string(r.inode) + " owners=" + ::testing::PrintToString(r.owners) + "\n";
      }
      return d + run(*kSs, {"-Htanpe", "sport = :" + std::to_string(s.port)}).out;
    }();
    EXPECT_EQ(owners, std::set<std::uint32_t>{self});
    EXPECT_EQ(ss_pids({c.ss_flags, c.ipv6 ? "-6" : "-4", "sport = :" + std::to_string(s.port)}), owners);
    EXPECT_EQ(is_port_in_use(s.port).value(), true);
    // A single row means that no other program uses this number in another family or protocol;
    // otherwise the first owner might rightly be someone else.
    if (rows->size() == 1) {
      EXPECT_EQ(find_port_owner(s.port).value(), self);
    }
    s.fd.reset();
    auto after = port_owner_pids(s.port);
    ASSERT_TRUE(after.ok());
    // Another program may still hold the number, so the check is that this process has gone from
    // the owners, not that the list is empty.
    EXPECT_EQ(std::count(after->begin(), after->end(), self), 0);
    if (rows->size() == 1) {
      EXPECT_EQ(is_port_in_use(s.port).value(), false);
      EXPECT_EQ(find_port_owner(s.port).value(), std::nullopt);
    }
  }
}

// For a socket, fstat gives the same inode number that the kernel's socket tables list, which
// links a descriptor to its row.
std::uint64_t inode_of(const UniqueFd& fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd.get(), &st), 0);
  return st.st_ino;
}

// A failed read is recorded as a test failure and gives an empty set, so the caller's check goes
// on without touching a missing table.
std::set<std::uint64_t> inodes_on(const Result<SocketTable>& table, std::uint16_t port) {
  EXPECT_TRUE(table.ok());
  if (!table.ok()) return {};
  auto inodes = table->inodes_for_port(port);
  return {inodes.begin(), inodes.end()};
}

TEST(PortTest, TheListeningTableHasListenersAndUdpSocketsButNoConnections) {
  struct Case {
    int type;
    bool ipv6;
  };
  for (const Case c : {Case{SOCK_STREAM, false}, Case{SOCK_DGRAM, false}, Case{SOCK_STREAM, true}, Case{SOCK_DGRAM, true}}) {
    SCOPED_TRACE(std::string(c.type == SOCK_STREAM ? "tcp" : "udp") + (c.ipv6 ? " v6" : " v4"));
    BoundSocket s = bind_socket(c.type, c.ipv6);
    const std::uint64_t inode = inode_of(s.fd);
    EXPECT_TRUE(inodes_on(SocketTable::read_listening(), s.port).contains(inode));
    EXPECT_TRUE(inodes_on(SocketTable::read(), s.port).contains(inode));
    s.fd.reset();
    EXPECT_FALSE(inodes_on(SocketTable::read_listening(), s.port).contains(inode));
  }

  // Both ends of a connection: the accepted end shares the listener's port, the client's end has
  // a port of its own; only the listener makes its port a server's.
  BoundSocket listener = bind_socket(SOCK_STREAM, false);
  // Connecting completes against the listen backlog before accept is called, so one thread can
  // play both ends.
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(listener.port);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  UniqueFd accepted(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  socklen_t len = sizeof a;
  // The address used to connect is overwritten with the client's own, whose port the kernel chose.
  ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::uint16_t client_port = ntohs(a.sin_port);

  auto all = SocketTable::read();
  auto listening = SocketTable::read_listening();
  EXPECT_TRUE(inodes_on(all, listener.port).contains(inode_of(accepted)));
  EXPECT_TRUE(inodes_on(all, client_port).contains(inode_of(client)));
  // Equality rather than contains: the accepted socket has the same port and was found in the full
  // table above, but must be missing here.
  EXPECT_EQ(inodes_on(listening, listener.port), std::set<std::uint64_t>{inode_of(listener.fd)});
  EXPECT_FALSE(inodes_on(listening, client_port).contains(inode_of(client)));
}

// A TCP listener on 127.0.0.1 at a port the kernel never hands out by itself (below the
// ephemeral range), so no other program's connection can take the number over once it is free.
BoundSocket listen_below_ephemeral_range() {
  // Stays in force when the range file cannot be opened, as the read then leaves the variable
  // untouched.
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  // Seeding with the pid makes separate runs try different ports.
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int span = std::max(low - 1024, 1);
    // With low at 32768 the span is 31744, so the port lies between 1024 and 32767: below the
    // ephemeral range and above the privileged ports. The minimum span of 1 avoids a modulo by
    // zero.
    const auto port = static_cast<std::uint16_t>(low - 1 - static_cast<int>(rng() % static_cast<unsigned>(span)));
    BoundSocket s;
    s.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // On failure the socket is closed at the end of the round and another port is tried.
    if (::bind(s.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s.fd.get(), 16) == 0) {
      s.port = port;
      return s;
    }
  }
  ADD_FAILURE() << "no free port below " << low;
  return {};
}

TEST(PortTest, TimeWaitCountsAsFree) {
  if (!kSs) GTEST_SKIP() << "ss missing";
  BoundSocket listener = listen_below_ephemeral_range();
  ASSERT_TRUE(listener.fd);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(listener.port);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  UniqueFd accepted(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  // The side that closes first keeps the connection in TIME_WAIT on the listener's port.
  accepted.reset();
  // Gives the first close time to reach the client. If both ends closed at once, the client's side
  // could end up in TIME_WAIT as well.
  std::this_thread::sleep_for(20ms);
  client.reset();
  // With the listener gone, the connection in TIME_WAIT is what remains on this port.
  listener.fd.reset();
  const std::string port = std::to_string(listener.port);
  ASSERT_TRUE(eventually([&] {
    return run(*kSs, {"-Htan", "state", "time-wait", "sport = :" + port}).out.find(":" + port) != std::string::npos;
  }));
  auto rows = socket_rows_for_port(listener.port);
  ASSERT_TRUE(rows.ok());
  ASSERT_FALSE(rows->empty());
  for (const auto& row : *rows) {
    EXPECT_EQ(row.inode, 0u);
    EXPECT_TRUE(row.owners.empty());
  }
  // State 6 is TIME_WAIT in the kernel's numbering of TCP states.
  EXPECT_TRUE(std::any_of(rows->begin(), rows->end(), [](const SocketRow& r) { return r.state == 6; }));
  // The rows are still in the table, so the port must be judged by the state or owner of its rows
  // and not by their mere presence.
  EXPECT_EQ(is_port_in_use(listener.port).value(), false);
  EXPECT_EQ(find_port_owner(listener.port).value(), std::nullopt);
  EXPECT_TRUE(wait_for_port_release(listener.port, 0ms).released);
}

// The first owner follows the table order TCP/IPv4, UDP/IPv4, TCP/IPv6, UDP/IPv6.
TEST(PortTest, OwnerFollowsTableOrder) {
  if (!kPython) GTEST_SKIP() << "python3 missing";
  const auto self = static_cast<std::uint32_t>(::getpid());
  struct Case {
    const char* family;
    const char* address;
    bool child_first;
  };
  const Case cases[] = {
      {"AF_INET", "127.0.0.1", true},  // the child's TCP/IPv4 row comes before our UDP/IPv4 row
      {"AF_INET6", "::1", false},      // our UDP/IPv4 row comes before the child's TCP/IPv6 row
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    // Another program may hold the TCP port of the number our UDP socket got: try a new one.
    for (int attempt = 0; attempt < 5; ++attempt) {
      // Our UDP socket takes the number first, and the child then binds the same number for TCP,
      // so two processes own one port.
      BoundSocket udp = bind_socket(SOCK_DGRAM, false);
      std::string script = std::string("import socket, sys, time\ns = socket.socket(socket.") + c.family +
                           ")\nif s.family == socket.AF_INET6: s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)\n"
                           "s.bind(('" + c.address + "', " + std::to_string(udp.port) +
                           "))\ns.listen()\nprint('ready', flush=True)\ntime.sleep(30)\n";
      auto child = spawn_or_die(command(*kPython, {"-c", script}));
      UniqueFd out = child.child.take_stdout();
      // If the bind fails, python exits and the pipe closes without "ready"; the next attempt
      // starts with a fresh UDP port.
      if (read_from(out.get(), true) != "ready\n") continue;
      auto owner = find_port_owner(udp.port);
      ASSERT_TRUE(owner.ok());
      EXPECT_EQ(*owner, c.child_first ? child.child.pid() : self);
      auto all = port_owner_pids(udp.port);
      ASSERT_TRUE(all.ok());
      EXPECT_EQ(std::set<std::uint32_t>(all->begin(), all->end()),
                (std::set<std::uint32_t>{self, child.child.pid()}));
      break;
    }
  }
}

TEST(PortTest, WaitForRelease) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  BoundSocket held = bind_socket(SOCK_STREAM, false);

  auto start = Clock::now();
  // The port stays held throughout, so this call has to use up its 300 ms and name the holder it
  // last saw.
  PortReleaseResult timed_out = wait_for_port_release(held.port, 300ms, 50ms);
  auto waited = Clock::now() - start;
  EXPECT_FALSE(timed_out.released);
  EXPECT_EQ(timed_out.last_owner, self);
  EXPECT_FALSE(timed_out.last_error);
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 2s);

  std::thread closer([&] {
    std::this_thread::sleep_for(200ms);
    // Touches the descriptor alone; the main thread reads held.port meanwhile, which is a separate
    // member.
    held.fd.reset();
  });
  start = Clock::now();
  PortReleaseResult released = wait_for_port_release(held.port, 10s, 20ms);
  waited = Clock::now() - start;
  closer.join();
  EXPECT_TRUE(released.released);
  // Well below the 10 s timeout, which shows that the wait ended because of the release.
  EXPECT_LT(waited, 5s);

  start = Clock::now();
  // The poll interval is as long as the timeout, so even one sleep would take 30 s and break the
  // 10 s bound below.
  EXPECT_TRUE(wait_for_port_release(held.port, 30s, 30s).released);  // free: one lookup, no sleep
  EXPECT_LT(Clock::now() - start, 10s);
}

// ---- per-user folders ----

class KnownFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      const char* v = std::getenv(name);
      // An unset variable is stored as nullopt and so stays distinct from an empty one.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  // Runs after a failed or skipped test too, so later tests see the original environment.
  // Variables that were unset are removed again, not set to an empty string.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(KnownFoldersTest, XdgDirectoriesWhenAbsolute) {
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_DATA_HOME", "/data/roaming", 1);
  ::setenv("XDG_CACHE_HOME", "/data/local", 1);
  // These folders need not exist: the functions are expected to return the path without looking
  // for it on disk.
  EXPECT_EQ(home_dir(), std::filesystem::path("/home/someone"));
  EXPECT_EQ(roaming_data_dir(), std::filesystem::path("/data/roaming"));
  EXPECT_EQ(local_data_dir(), std::filesystem::path("/data/local"));

  // Relative or empty values are not valid XDG directories: the defaults under home apply.
  ::setenv("XDG_DATA_HOME", "relative/dir", 1);
  ::setenv("XDG_CACHE_HOME", "", 1);
  EXPECT_EQ(roaming_data_dir(), std::filesystem::path("/home/someone/.local/share"));
  EXPECT_EQ(local_data_dir(), std::filesystem::path("/home/someone/.cache"));
}

TEST_F(KnownFoldersTest, HomeFromPasswordDatabase) {
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CACHE_HOME");
  passwd* pw = ::getpwuid(::getuid());
  if (!pw || !pw->pw_dir || !*pw->pw_dir) GTEST_SKIP() << "no password entry";
  // Copied before home_dir() is called, because getpwuid returns static storage that a later
  // lookup may overwrite.
  const std::filesystem::path home = pw->pw_dir;
  EXPECT_EQ(home_dir(), home);
  EXPECT_EQ(roaming_data_dir(), home / ".local/share");
  EXPECT_EQ(local_data_dir(), home / ".cache");
}

}  // namespace
}  // namespace orvanta::platform
