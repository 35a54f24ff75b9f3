// The Linux platform layer: facts about processes, sockets and per-user folders read from /proc
// and the environment, and the two process operations the orchestrator performs: spawning a
// service (argument vector only, never a shell) and killing a service's process tree.
//
// Promises:
// - Every descriptor opened here is close-on-exec; a spawned child receives exactly stdin
//   (/dev/null), stdout and stderr (pipes), leads a new session, starts with an empty signal mask
//   and default signal dispositions except SIGPIPE, which stays ignored so a service outlives the
//   orchestrator's end of its pipes.
// - pid 0 and pids above INT_MAX never name a process: they are Ended and are never signalled.
// - A kill never reaches pid 1, this process, its ancestors, its process group or its session,
//   nor a process whose start time says it is not the one that was meant (a reused pid).
// - A service is the session its leader was spawned into: the leader (recorded pid and start
//   time), every process of its session or process group that started no earlier, their
//   descendants, and any process carrying the service's instance token in its environment (which
//   catches children that left the session). Interpreters, wrapper scripts and renamed programs
//   are services like any binary: no image name is compared.
// - All functions are thread-safe and blocking (callers on an event loop hand them to a pool).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace orvanta::platform {

// ---- Host facts -------------------------------------------------------------------------------

// "linux".
std::string current_os();
// The build's architecture in Go style: "amd64", "arm64", "386", "arm", ...
std::string current_arch();

// ---- Descriptors ------------------------------------------------------------------------------

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// ---- Processes --------------------------------------------------------------------------------

enum class ProcessState {
  Running,  // exists and has not exited (also stopped or sleeping)
  Ended,    // absent, zombie or dead; also pid 0 and pids above INT_MAX
  Unknown,  // exists but may not be inspected
};

// One process as /proc/<pid>/stat describes it.
struct ProcStat {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint32_t pgrp = 0;
  std::uint32_t session = 0;
  char state = '?';                 // the kernel's state letter (R, S, D, T, Z, X, ...)
  std::uint64_t start_ticks = 0;    // clock ticks after boot; with pid, a process's identity
  std::string comm;                 // the kernel's short command name (at most 15 bytes)
};

ProcessState process_state(std::uint32_t pid);

// Whether a process with this pid exists and has not exited: zombies count as ended, pid 0 and
// pids above INT_MAX are never alive. Never fails: a probe that cannot read the process says no.
bool is_process_alive(std::uint32_t pid);

// The stat record, or nothing when the process does not exist or may not be read.
std::optional<ProcStat> read_proc_stat(std::uint32_t pid);

// When the process started, as a UTC instant (boot time + start ticks); for identity checks
// against a recorded start (a reused pid has a later start time).
std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid);

// The process's image name: the file name of its executable (without the kernel's " (deleted)"
// mark), else its short command name. Nothing when neither can be read; no name matches nothing.
std::optional<std::string> process_name(std::uint32_t pid);

// Every process visible in /proc, in ascending pid order.
std::vector<ProcStat> list_processes();

// Direct children of pid, ascending.
std::vector<std::uint32_t> child_pids(std::uint32_t pid);

// Every descendant of pid (children, their children, ...), pid itself excluded, nearest first.
std::vector<std::uint32_t> descendant_pids(std::uint32_t pid);

// ---- Killing a process tree -------------------------------------------------------------------

enum class KillOutcome {
  Killed,      // the tree was sent SIGKILL
  NotRunning,  // no such process (or already exited): nothing to do
};

struct KillReport {
  KillOutcome outcome = KillOutcome::NotRunning;
  // Every pid sent SIGKILL, the root first.
  std::vector<std::uint32_t> killed;
};

// Ends pid and every process it started, forcefully and at once. The tree is the root, its
// descendants and, when the root leads its own session or process group, every member of it
// with their descendants (this catches daemonised grandchildren). Every member is stopped
// (SIGSTOP) before any is killed so none can fork a new child after the tree was read, and each
// is signalled through a pidfd opened and checked against the scanned identity, so a recycled
// pid is never hit. Meant for a process this program has just spawned (its pid cannot have been
// reused); a recorded service is ended with terminate_service.
// Waits up to exit_wait for the killed processes to exit (sockets and pipes are closed then).
// Errors (ServiceControl): "Failed to kill process N: <reason>" for a refused target (this
// process, an ancestor, its process group or session) or a signal the system refused.
Result<KillReport> kill_process_tree(std::uint32_t pid, std::chrono::milliseconds exit_wait = std::chrono::seconds(2));

// ---- Services: a session leader and everything it started --------------------------------------

// The environment variable every service process carries: "<instance namespace>/<service name>".
inline constexpr char kInstanceVariable[] = "ORVANTA_INSTANCE";

// What identifies one running instance of a service.
struct ServiceIdentity {
  std::uint32_t leader = 0;  // the recorded pid: the leader of the service's session
  // When the leader was started, as recorded; nothing: take the live leader's own start time.
  std::optional<std::chrono::system_clock::time_point> started_at;
  std::chrono::nanoseconds tolerance = std::chrono::seconds(5);
  // The instance token (value of kInstanceVariable); empty: token carriers are not looked for.
  std::string token;
};

enum class LeaderState {
  Running,  // the recorded leader runs and started when recorded
  Ended,    // no such process, or it has exited
  Reused,   // a process with that pid runs, but started at another time: not the service
  Unknown,  // it exists but may not be inspected
};

LeaderState leader_state(const ServiceIdentity& identity);

// Every live process of the service, ascending: the leader (when its start time matches), the
// members of its session and process group that started no earlier than it, their descendants
// and, with with_token_carriers, every process whose environment carries the token. Never pid 1,
// this process, its ancestors or a member of its own group or session.
std::vector<std::uint32_t> service_processes(const ServiceIdentity& identity, bool with_token_carriers);
// The same, judged from a snapshot of list_processes(), so many services cost one scan.
std::vector<std::uint32_t> service_processes(const ServiceIdentity& identity, bool with_token_carriers,
                                             const std::vector<ProcStat>& snapshot);

struct TerminateReport {
  std::vector<std::uint32_t> signalled;  // sent SIGTERM
  std::vector<std::uint32_t> killed;     // still there after the grace period: sent SIGKILL
  std::vector<std::uint32_t> survivors;  // still there after SIGKILL and its wait
};

// Ends a whole service: SIGTERM (and SIGCONT, so a stopped process can act on it) to every
// process of the service, a wait of up to grace for all of them to exit (processes that appear
// meanwhile are signalled too), then rounds of SIGSTOP over the rest until none is new, SIGKILL to
// all and a wait of up to kill_wait. Each process is signalled through a pidfd checked against its
// scanned start time.
TerminateReport terminate_service(const ServiceIdentity& identity, std::chrono::milliseconds grace,
                                  std::chrono::milliseconds kill_wait = std::chrono::seconds(2));

// Processes whose environment carries kInstanceVariable with a value that starts with prefix:
// pid and the whole value, ascending by pid. Only processes this user may inspect are seen.
std::vector<std::pair<std::uint32_t, std::string>> processes_with_token(std::string_view prefix);

// Whether the process's environment carries exactly this token.
bool carries_token(std::uint32_t pid, std::string_view token);

// A pidfd of the leader when it still is the recorded process; invalid otherwise.
UniqueFd leader_pidfd(const ServiceIdentity& identity);

// The start time of a process given in clock ticks after boot (ProcStat::start_ticks).
std::chrono::system_clock::time_point start_time_from_ticks(std::uint64_t start_ticks);

// ---- Ports ------------------------------------------------------------------------------------

enum class SocketProtocol { Tcp, Udp };

// One socket row of /proc/net/{tcp,udp,tcp6,udp6} with its owners.
struct SocketRow {
  SocketProtocol protocol = SocketProtocol::Tcp;
  bool ipv6 = false;
  std::uint16_t local_port = 0;
  int state = 0;                        // the kernel's TCP state number (10 = LISTEN, 6 = TIME_WAIT)
  std::uint64_t inode = 0;              // 0: no process holds it (TIME_WAIT, orphaned)
  std::vector<std::uint32_t> owners;    // pids holding a descriptor of it, ascending
};

// Rows whose local port is port, in the order TCP/IPv4, UDP/IPv4, TCP/IPv6, UDP/IPv6 and
// within a table as the kernel lists them, with owners resolved through /proc/*/fd.
// Fails (Process, "Failed to get sockets: <os error>") only when a table cannot be read.
Result<std::vector<SocketRow>> socket_rows_for_port(std::uint16_t port);

// The owner of a port: the first owner of the first row (in the order above) that has one.
Result<std::optional<std::uint32_t>> find_port_owner(std::uint16_t port);

// Every pid holding a socket on the port, first-seen order, without repeats.
Result<std::vector<std::uint32_t>> port_owner_pids(std::uint16_t port);

// Whether any live socket (TCP in any state but the orphaned ones, or UDP) has the local port.
// A socket nobody holds any more (TIME_WAIT) leaves the port free. Sockets of processes we may
// not inspect count as in use, even though their owner is unknown.
Result<bool> is_port_in_use(std::uint16_t port);

struct PortReleaseResult {
  bool released = false;
  std::optional<std::uint32_t> last_owner;       // owner seen by the last lookup, when known
  std::optional<OrchestratorError> last_error;   // error of the last lookup, when it failed
};

// Polls until the port is no longer in use. The first lookup is immediate; after each lookup
// that finds the port in use, the wait ends when more than timeout has elapsed, else it sleeps
// interval and looks again. Lookup errors keep the polling going.
PortReleaseResult wait_for_port_release(std::uint16_t port, std::chrono::milliseconds timeout,
                                        std::chrono::milliseconds interval = std::chrono::milliseconds(100));

// One read of the socket tables: the socket inodes bound to a port, for questions about many
// ports or processes without reading /proc/net again.
class SocketTable {
 public:
  // Reads /proc/net/{tcp,udp,tcp6,udp6}. Fails (Process, "Failed to get sockets: <os error>")
  // only when a table cannot be read.
  static Result<SocketTable> read();
  // The sockets that make a port a server's: TCP listeners and every UDP socket. Asked of the
  // kernel through sock_diag, which walks only the listening sockets, where /proc/net/tcp walks
  // every connection slot of the machine; a table netlink cannot give is read from /proc/net.
  // Fails as read() does.
  static Result<SocketTable> read_listening();
  // The live sockets (inode not 0) with this local port.
  std::vector<std::uint64_t> inodes_for_port(std::uint16_t port) const;
  bool port_in_use(std::uint16_t port) const { return !inodes_for_port(port).empty(); }

 private:
  std::vector<std::pair<std::uint16_t, std::uint64_t>> sockets_;  // (port, inode)
};

// The first of pids (in the order given) that holds a descriptor of one of the sockets; `held`,
// when given, receives the inode of the socket it holds.
std::optional<std::uint32_t> socket_holder(const std::vector<std::uint32_t>& pids,
                                           const std::vector<std::uint64_t>& inodes, std::uint64_t* held = nullptr);

// ---- Spawning ---------------------------------------------------------------------------------

struct SpawnOptions {
  // Executable path; relative paths are resolved against working_dir (the change of directory
  // happens first). No PATH search, no shell.
  std::filesystem::path program;
  std::vector<std::string> args;  // arguments after argv[0] (argv[0] is the program path)
  // Added to this process's environment at spawn time; an entry replaces an inherited variable
  // of the same name. Names must be non-empty without '=' or NUL, values without NUL.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> working_dir;  // none: this process's directory
  // Descriptors the child gets as stdout and stderr (the caller keeps them); -1: a new pipe whose
  // read end the ChildProcess hands out.
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Signals the child starts with blocked (none: a service starts with every signal open). For a
  // program of ours that takes them with sigwait: one sent right after the spawn waits for it.
  std::vector<int> blocked_signals;
};

struct ExitStatus {
  std::optional<int> code;    // exit code when the process exited
  std::optional<int> signal;  // signal number when a signal ended it
  bool success() const { return code == 0; }
  // "exited with code 3", "killed by signal 9".
  std::string describe() const;
};

// A spawned child: pid, pidfd and the read ends of its output pipes. Dropping it closes the
// descriptors but never kills the process; whoever owns it should reap it (wait/try_wait), or
// the exited process stays a zombie until this process ends.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept = default;

  std::uint32_t pid() const { return pid_; }
  // Becomes readable (poll/epoll) when the process exits; wait for it, then try_wait().
  // -1 only on kernels without pidfds (before Linux 5.3).
  int pidfd() const { return pidfd_.get(); }
  // Read ends of stdout and stderr (blocking mode); empty once taken.
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Reaps the child when it has exited; nothing while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child exits and reaps it.
  Result<ExitStatus> wait();

 private:
  friend Result<ChildProcess> spawn_process(const SpawnOptions& options);
  ChildProcess() = default;

  std::uint32_t pid_ = 0;
  UniqueFd pidfd_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<ExitStatus> status_;
};

// Starts options.program in a new session with stdin from /dev/null and stdout/stderr to new
// pipes. Sets this process's SIGPIPE disposition to ignored (once), so the child inherits it;
// the orchestrator handles EPIPE on its own writes instead.
// Errors: Io with the system's text (program missing, not executable, descriptors exhausted),
// Process for arguments or environment entries that cannot be passed (NUL bytes, bad names).
Result<ChildProcess> spawn_process(const SpawnOptions& options);

// ---- Files -------------------------------------------------------------------------------------

// Opens (creating with mode 0600 when missing) a FIFO at path, read-write and close-on-exec. A
// read-write end never sees end-of-file nor EPIPE, whoever else has the FIFO open. Fails when
// something other than a FIFO is there.
Result<UniqueFd> open_fifo(const std::filesystem::path& path, bool nonblocking);

// An exclusive advisory lock on a file, held while the object lives.
class FileLock {
 public:
  FileLock() = default;
  bool held() const { return fd_.valid(); }
  void release() { fd_.reset(); }

 private:
  friend Result<FileLock> lock_file(const std::filesystem::path& path);
  UniqueFd fd_;
};

// Creates path (0600) when missing, takes an exclusive lock on it without waiting and writes this
// process's pid into it. Error State when another process holds it: the message is the holder's
// pid as text (empty when unknown), for the caller's own wording; Io for other failures.
Result<FileLock> lock_file(const std::filesystem::path& path);

// ---- Per-user folders -------------------------------------------------------------------------

// $HOME when set and non-empty, else the password database's home of this user.
std::optional<std::filesystem::path> home_dir();
// Roaming application data: $XDG_DATA_HOME when absolute, else <home>/.local/share.
std::optional<std::filesystem::path> roaming_data_dir();
// Local application data: $XDG_CACHE_HOME when absolute, else <home>/.cache.
std::optional<std::filesystem::path> local_data_dir();

// ---- LAN address ------------------------------------------------------------------------------

// The host's LAN IPv4 address in dotted form: the first IPv4 address of the interface that
// carries the default route (whatever it is, link-local included), else the local address the
// system chooses for a route to the internet (a UDP socket is connected, which sends nothing),
// else nothing. Never fails and never logs; nothing is cached, so a changed address is seen at
// the next call.
std::optional<std::string> detect_lan_ip();
// The same with the route table given as the text of /proc/net/route.
std::optional<std::string> detect_lan_ip_with_routes(std::string_view route_table);

// The interface of the default route in /proc/net/route text: among the routes that are up with
// destination and mask 0.0.0.0, the one with the lowest metric (the first of equals).
std::optional<std::string> parse_default_route_interface(std::string_view route_table);
// The same read from /proc/net/route.
std::optional<std::string> default_route_interface();

// The interface's IPv4 addresses (also those under alias labels "<name>:<n>") in the order the
// system lists them.
std::vector<std::string> interface_ipv4_addresses(std::string_view interface_name);

// The local IPv4 address the system picks for a route to remote (dotted IPv4 text), found by
// connecting a UDP socket bound to 0.0.0.0:0; no datagram is sent. Nothing when remote is not an
// IPv4 address or has no route.
std::optional<std::string> routed_local_ipv4(std::string_view remote);

}  // namespace orvanta::platform
