#include "utils/platform.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <sys/file.h>

extern char** environ;

namespace orvanta::platform {
namespace {

using Clock = std::chrono::steady_clock;

// ---- small helpers ----

struct ReadOutcome {
  std::string data;
  int error = 0;  // errno of the failure, 0 on success
  int reads = 0;  // read calls that returned data
};

// Reads a whole (proc) file; /proc files report size 0, so read until end.
ReadOutcome read_file(const char* path) {
  ReadOutcome out;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  UniqueFd guard(fd);
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      ++out.reads;
      out.data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      out.error = errno;
      out.data.clear();
      break;
    }
  }
  return out;
}

std::string proc_path(std::uint32_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

bool valid_pid(std::uint32_t pid) { return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX); }

template <typename T>
bool parse_number(std::string_view text, T& value, int base = 10) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Splits a line into its fields, separated by runs of spaces or tabs.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::optional<ProcStat> parse_stat(std::uint32_t pid, std::string_view text) {
  // "pid (comm) S ppid ..."; comm may hold spaces and parentheses, so it ends at the last ')'.
  std::size_t open = text.find('(');
  std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat s;
  s.pid = pid;
  s.comm = std::string(text.substr(open + 1, close - open - 1));
  auto fields = split_fields(text.substr(close + 1));
  // fields[0] is stat field 3 (state); field 22 (starttime) is fields[19].
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  s.state = fields[0][0];
  std::int64_t ppid = 0, pgrp = 0, session = 0;
  if (!parse_number(fields[1], ppid) || !parse_number(fields[2], pgrp) || !parse_number(fields[3], session) ||
      !parse_number(fields[19], s.start_ticks)) {
    return std::nullopt;
  }
  s.ppid = static_cast<std::uint32_t>(std::max<std::int64_t>(ppid, 0));
  s.pgrp = static_cast<std::uint32_t>(std::max<std::int64_t>(pgrp, 0));
  s.session = static_cast<std::uint32_t>(std::max<std::int64_t>(session, 0));
  return s;
}

struct StatOutcome {
  std::optional<ProcStat> stat;
  int error = 0;  // ENOENT for an absent process, EACCES when hidden, EINVAL when unparsable
};

StatOutcome stat_of(std::uint32_t pid) {
  if (!valid_pid(pid)) return {std::nullopt, ENOENT};
  ReadOutcome r = read_file(proc_path(pid, "stat").c_str());
  if (r.error) return {std::nullopt, r.error == ESRCH ? ENOENT : r.error};
  auto s = parse_stat(pid, r.data);
  if (!s) return {std::nullopt, EINVAL};
  return {std::move(s), 0};
}

bool has_exited(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

std::optional<std::uint32_t> dir_entry_pid(const char* name) {
  std::uint32_t pid = 0;
  if (!parse_number(std::string_view(name), pid) || !valid_pid(pid)) return std::nullopt;
  return pid;
}

// Calls fn(pid) for every numeric entry of /proc, ascending (the order /proc lists them).
template <typename Fn>
void for_each_pid(Fn&& fn) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    if (auto pid = dir_entry_pid(e->d_name)) fn(*pid);
  }
  ::closedir(dir);
}

// The image name; on failure error holds the errno of the last attempt.
std::optional<std::string> read_name(std::uint32_t pid, int& error) {
  error = ENOENT;
  if (!valid_pid(pid)) return std::nullopt;
  char buf[4096];
  ssize_t n = ::readlink(proc_path(pid, "exe").c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) {
    std::string path(buf, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    std::size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!base.empty()) {
      error = 0;
      return base;
    }
  }
  // Kernel threads, zombies and other users' processes: fall back to the short command name.
  ReadOutcome comm = read_file(proc_path(pid, "comm").c_str());
  if (comm.error) {
    error = comm.error;
    return std::nullopt;
  }
  error = 0;
  if (!comm.data.empty() && comm.data.back() == '\n') comm.data.pop_back();
  return comm.data;
}

// ---- process handles for signalling ----

// A process pinned by a pidfd (when the kernel has them), so a signal never reaches a
// process that took over a recycled pid.
struct Pinned {
  std::uint32_t pid = 0;
  UniqueFd fd;
};

// Direct system calls: glibc 2.36 declares its pidfd wrappers without C linkage for C++.
int sys_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int sys_pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

// Opens a pidfd. Returns errno on failure; ENOSYS leaves the fd empty (plain kill() then).
int open_pidfd(std::uint32_t pid, UniqueFd& fd) {
  int r = sys_pidfd_open(static_cast<pid_t>(pid));
  if (r >= 0) {
    fd.reset(r);
    return 0;
  }
  return errno == ENOSYS ? 0 : errno;
}

int send_signal(const Pinned& p, int sig) {
  int r = p.fd ? sys_pidfd_send_signal(p.fd.get(), sig) : ::kill(static_cast<pid_t>(p.pid), sig);
  return r == 0 ? 0 : errno;
}

// Pins pid and checks that it is still the process with the given start time (or, when
// expected_start is empty, any live process). Returns the current stat on success.
std::optional<ProcStat> pin(std::uint32_t pid, std::optional<std::uint64_t> expected_start, Pinned& out,
                            int& error) {
  error = 0;
  out.pid = pid;
  int e = open_pidfd(pid, out.fd);
  if (e) {
    // ESRCH: gone; EINVAL: a thread id, not a process.
    if (e != ESRCH && e != EINVAL) error = e;
    return std::nullopt;
  }
  StatOutcome s = stat_of(pid);
  if (!s.stat) {
    if (s.error != ENOENT) error = s.error;
    return std::nullopt;
  }
  if (has_exited(s.stat->state)) return std::nullopt;
  if (expected_start && s.stat->start_ticks != *expected_start) return std::nullopt;
  return s.stat;
}

// This process and every ancestor up to init.
std::unordered_set<std::uint32_t> own_lineage() {
  std::unordered_set<std::uint32_t> lineage;
  std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  for (int i = 0; i < 4096 && valid_pid(pid) && lineage.insert(pid).second; ++i) {
    auto s = stat_of(pid).stat;
    if (!s) break;
    pid = s->ppid;
  }
  lineage.insert(1);
  return lineage;
}

OrchestratorError kill_error(std::uint32_t pid, const std::string& reason) {
  return OrchestratorError::service_control("Failed to kill process " + std::to_string(pid) + ": " + reason);
}

// Waits until every pinned process has exited or the time is up.
void wait_for_exits(const std::vector<Pinned>& members, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::vector<const Pinned*> pending;
  for (const auto& m : members) pending.push_back(&m);
  while (!pending.empty()) {
    std::erase_if(pending, [](const Pinned* m) {
      if (m->fd) {
        pollfd p{m->fd.get(), POLLIN, 0};
        return ::poll(&p, 1, 0) != 0;
      }
      return process_state(m->pid) == ProcessState::Ended;
    });
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (pending.empty() || left.count() <= 0) break;
    if (pending.front()->fd) {
      pollfd p{pending.front()->fd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

// ---- sockets ----

struct TableSource {
  const char* path;
  SocketProtocol protocol;
  bool ipv6;
};

constexpr TableSource kSocketTables[] = {
    {"/proc/net/tcp", SocketProtocol::Tcp, false},
    {"/proc/net/udp", SocketProtocol::Udp, false},
    {"/proc/net/tcp6", SocketProtocol::Tcp, true},
    {"/proc/net/udp6", SocketProtocol::Udp, true},
};

// Calls fn(local_port, state, inode) for every well-formed socket line of one table's text.
template <typename Fn>
void for_each_socket(std::string_view text, Fn&& fn) {
  std::size_t line_start = text.find('\n');  // the first line is the header
  while (line_start != std::string_view::npos && line_start + 1 < text.size()) {
    std::size_t line_end = text.find('\n', line_start + 1);
    std::string_view line = text.substr(
        line_start + 1, line_end == std::string_view::npos ? std::string_view::npos : line_end - line_start - 1);
    line_start = line_end;
    auto f = split_fields(line);
    if (f.size() < 10) continue;
    std::size_t colon = f[1].rfind(':');
    std::uint16_t local_port = 0;
    int state = 0;
    std::uint64_t inode = 0;
    if (colon == std::string_view::npos || !parse_number(f[1].substr(colon + 1), local_port, 16)) continue;
    if (!parse_number(f[3], state, 16) || !parse_number(f[9], inode)) continue;
    fn(local_port, state, inode);
  }
}

constexpr int kTcpListen = 10;

// Appends (port, inode) of the held sockets (inode not 0) of one /proc/net table; with
// listening_only, TCP sockets only when they listen. Returns 0 or the errno of the read.
int add_proc_sockets(const TableSource& source, bool listening_only,
                     std::vector<std::pair<std::uint16_t, std::uint64_t>>& out) {
  ReadOutcome r = read_file(source.path);
  if (r.error) return r.error;
  const bool only_listeners = listening_only && source.protocol == SocketProtocol::Tcp;
  for_each_socket(r.data, [&](std::uint16_t port, int state, std::uint64_t inode) {
    if (inode != 0 && (!only_listeners || state == kTcpListen)) out.emplace_back(port, inode);
  });
  return 0;
}

// One sock_diag dump of the sockets of a family and protocol in the given states, on a netlink
// socket that has no other request open: appends (port, inode) of the held ones. Returns 0 or an
// errno; after a failure the socket may hold the rest of the answer and must not be asked again.
int add_diag_sockets(int fd, const TableSource& source, std::vector<std::pair<std::uint16_t, std::uint64_t>>& out) {
  const bool tcp = source.protocol == SocketProtocol::Tcp;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = source.ipv6 ? AF_INET6 : AF_INET;
  message.request.sdiag_protocol = tcp ? IPPROTO_TCP : IPPROTO_UDP;
  // Asking for listeners alone is what spares the kernel the walk over every connection slot.
  message.request.idiag_states = tcp ? (1u << kTcpListen) : ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return errno;
  }
  // The kernel fills a dump part up to the size of the buffer it was last given (16 KiB at most
  // here), so no part is ever cut.
  std::vector<std::uint32_t> buffer(4096);
  const std::size_t before = out.size();
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size() * sizeof(std::uint32_t), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.resize(before);
      return errno;
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return 0;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        out.resize(before);
        return h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && failure->error < 0 ? -failure->error : EPROTO;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (socket->idiag_inode != 0) out.emplace_back(ntohs(socket->id.idiag_sport), socket->idiag_inode);
    }
    if (n == 0) {
      out.resize(before);
      return EPROTO;
    }
  }
}

// Appends the rows of one table's text whose local port is port. A socket already in seen is
// left out; rows nobody holds (inode 0) are taken from the first pass only.
void parse_table(std::string_view text, const TableSource& table, std::uint16_t port, bool first_pass,
                 std::unordered_set<std::uint64_t>& seen, std::vector<SocketRow>& rows) {
  for_each_socket(text, [&](std::uint16_t local_port, int state, std::uint64_t inode) {
    if (local_port != port) return;
    if (inode == 0 ? !first_pass : !seen.insert(inode).second) return;
    SocketRow row;
    row.protocol = table.protocol;
    row.ipv6 = table.ipv6;
    row.local_port = local_port;
    row.state = state;
    row.inode = inode;
    rows.push_back(std::move(row));
  });
}

// Rows of the four tables with the given local port, owners not yet resolved.
Result<std::vector<SocketRow>> read_rows(std::uint16_t port) {
  std::vector<SocketRow> rows;
  for (const auto& table : kSocketTables) {
    ReadOutcome r = read_file(table.path);
    if (r.error) {
      // A kernel without IPv6 has no tcp6/udp6 tables: no IPv6 sockets then.
      if (table.ipv6 && r.error == ENOENT) continue;
      return OrchestratorError::process("Failed to get sockets: " + os_error_text(r.error));
    }
    std::unordered_set<std::uint64_t> seen;
    parse_table(r.data, table, port, true, seen, rows);
    // The kernel hands a table out a page per read and resumes by position, so sockets opened or
    // closed in between can make a long table repeat a row (dropped above) or skip one. A second
    // pass over a long table finds a socket that the first one skipped.
    if (r.reads > 1) {
      ReadOutcome again = read_file(table.path);
      if (!again.error) parse_table(again.data, table, port, false, seen, rows);
    }
  }
  return rows;
}

// Calls fn(inode) for every socket descriptor of the process until fn returns false. Processes
// that are gone or belong to another user have none that can be seen.
template <typename Fn>
void for_each_socket_fd(std::uint32_t pid, Fn&& fn) {
  int dfd = ::open(proc_path(pid, "fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* dir = ::fdopendir(dfd);
  if (!dir) {
    ::close(dfd);
    return;
  }
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char link[64];
    ssize_t n = ::readlinkat(dfd, e->d_name, link, sizeof link - 1);
    if (n <= 9) continue;
    std::string_view target(link, static_cast<std::size_t>(n));
    if (target.substr(0, 8) != "socket:[" || target.back() != ']') continue;
    std::uint64_t inode = 0;
    if (parse_number(target.substr(8, target.size() - 9), inode) && !fn(inode)) break;
  }
  ::closedir(dir);
}

// Fills each row's owners from the socket descriptors in /proc/*/fd.
void resolve_owners(std::vector<SocketRow>& rows) {
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> owners;
  for (const auto& row : rows) {
    if (row.inode != 0) owners.emplace(row.inode, std::vector<std::uint32_t>{});
  }
  if (owners.empty()) return;
  for_each_pid([&](std::uint32_t pid) {
    for_each_socket_fd(pid, [&](std::uint64_t inode) {
      auto it = owners.find(inode);
      if (it != owners.end() && (it->second.empty() || it->second.back() != pid)) it->second.push_back(pid);
      return true;
    });
  });
  for (auto& row : rows) {
    if (row.inode != 0) row.owners = owners[row.inode];
  }
}

struct PortUse {
  bool in_use = false;
  std::optional<std::uint32_t> owner;
};

Result<PortUse> port_use(std::uint16_t port) {
  auto rows = socket_rows_for_port(port);
  if (!rows) return std::move(rows).error();
  PortUse use;
  for (const auto& row : *rows) {
    if (row.inode == 0) continue;
    use.in_use = true;
    if (!use.owner && !row.owners.empty()) use.owner = row.owners.front();
  }
  return use;
}

// ---- spawning ----

// A pipe whose two ends are close-on-exec and above the standard descriptors, so the child's
// dup2 onto 0..2 can never clobber one of them.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return OrchestratorError::io(errno);
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (auto& end : ends) {
    if (end.get() < 3) {
      int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return OrchestratorError::io(errno);
      end.reset(moved);
    }
  }
  return std::pair{std::move(ends[0]), std::move(ends[1])};
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

ExitStatus decode_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnResources() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnResources() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnResources(const SpawnResources&) = delete;
  SpawnResources& operator=(const SpawnResources&) = delete;
};

std::optional<std::filesystem::path> absolute_env_dir(const char* name) {
  const char* v = std::getenv(name);
  if (v && v[0] == '/') return std::filesystem::path(v);
  return std::nullopt;
}

}  // namespace

// ---- Host facts ----

std::string current_os() { return "linux"; }

std::string current_arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

// ---- Descriptors ----

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// ---- Processes ----

ProcessState process_state(std::uint32_t pid) {
  StatOutcome s = stat_of(pid);
  if (s.stat) return has_exited(s.stat->state) ? ProcessState::Ended : ProcessState::Running;
  return s.error == ENOENT ? ProcessState::Ended : ProcessState::Unknown;
}

bool is_process_alive(std::uint32_t pid) { return process_state(pid) == ProcessState::Running; }

std::optional<ProcStat> read_proc_stat(std::uint32_t pid) { return stat_of(pid).stat; }

std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid) {
  auto s = stat_of(pid).stat;
  if (!s) return std::nullopt;
  return start_time_from_ticks(s->start_ticks);
}

std::chrono::system_clock::time_point start_time_from_ticks(std::uint64_t start_ticks) {
  // btime (boot time in seconds since the epoch) changes only when the clock is set; reading it
  // once every few seconds keeps identity checks cheap.
  static std::mutex mutex;
  static std::int64_t btime = 0;
  static Clock::time_point read_at{};
  std::int64_t boot = 0;
  {
    std::lock_guard lock(mutex);
    if (btime == 0 || Clock::now() - read_at > std::chrono::seconds(10)) {
      ReadOutcome r = read_file("/proc/stat");
      std::size_t at = r.data.find("\nbtime ");
      if (!r.error && at != std::string::npos) {
        std::size_t start = at + 7;
        std::size_t end = r.data.find('\n', start);
        std::int64_t value = 0;
        if (parse_number(std::string_view(r.data).substr(start, end - start), value)) {
          btime = value;
          read_at = Clock::now();
        }
      }
    }
    boot = btime;
  }
  static const long hz = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? v : 100;
  }();
  const auto uhz = static_cast<std::uint64_t>(hz);
  auto since_boot = std::chrono::nanoseconds(static_cast<std::int64_t>(start_ticks / uhz) * 1'000'000'000 +
                                             static_cast<std::int64_t>(start_ticks % uhz) * 1'000'000'000 / hz);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(boot) + since_boot));
}

std::optional<std::string> process_name(std::uint32_t pid) {
  int error = 0;
  return read_name(pid, error);
}

std::vector<ProcStat> list_processes() {
  std::vector<ProcStat> out;
  for_each_pid([&](std::uint32_t pid) {
    if (auto s = stat_of(pid).stat) out.push_back(std::move(*s));
  });
  return out;
}

std::vector<std::uint32_t> child_pids(std::uint32_t pid) {
  std::vector<std::uint32_t> out;
  if (!valid_pid(pid)) return out;
  for (const auto& p : list_processes()) {
    if (p.ppid == pid) out.push_back(p.pid);
  }
  return out;
}

std::vector<std::uint32_t> descendant_pids(std::uint32_t pid) {
  std::vector<std::uint32_t> out;
  if (!valid_pid(pid)) return out;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
  for (const auto& p : list_processes()) children[p.ppid].push_back(p.pid);
  std::unordered_set<std::uint32_t> seen{pid};
  std::vector<std::uint32_t> frontier{pid};
  while (!frontier.empty()) {
    std::vector<std::uint32_t> next;
    for (auto parent : frontier) {
      for (auto child : children[parent]) {
        if (seen.insert(child).second) {
          out.push_back(child);
          next.push_back(child);
        }
      }
    }
    frontier = std::move(next);
  }
  return out;
}

// ---- Killing a process tree ----

Result<KillReport> kill_process_tree(std::uint32_t pid, std::chrono::milliseconds exit_wait) {
  KillReport report;
  if (!valid_pid(pid)) return report;

  const auto lineage = own_lineage();
  const auto own_group = static_cast<std::uint32_t>(::getpgrp());
  const auto own_session = static_cast<std::uint32_t>(::getsid(0));
  if (lineage.contains(pid) || pid == own_group || pid == own_session) {
    return kill_error(pid, "refusing to kill the orchestrator, its parent processes, process group or session");
  }

  std::vector<Pinned> members(1);
  int error = 0;
  auto root = pin(pid, std::nullopt, members[0], error);
  if (!root) {
    if (error == 0) return report;
    return kill_error(pid, os_error_text(error));
  }

  // Freeze the root, then keep reading the process table and freezing every new member until a
  // read finds none: frozen processes cannot fork, so the tree is then complete.
  if (int e = send_signal(members[0], SIGSTOP)) {
    if (e == ESRCH) return report;
    return kill_error(pid, os_error_text(e));
  }
  const bool leads_session = root->session == pid && pid != own_session;
  const bool leads_group = root->pgrp == pid && pid != own_group;
  int first_error = 0;
  std::unordered_set<std::uint32_t> member_pids{pid};
  for (int round = 0; round < 100; ++round) {
    std::vector<ProcStat> found;
    for (auto& p : list_processes()) {
      if (member_pids.contains(p.pid) || lineage.contains(p.pid) || has_exited(p.state)) continue;
      if (member_pids.contains(p.ppid) || (leads_session && p.session == pid) || (leads_group && p.pgrp == pid)) {
        found.push_back(std::move(p));
      }
    }
    if (found.empty()) break;
    for (const auto& p : found) {
      member_pids.insert(p.pid);
      Pinned m;
      int e = 0;
      if (!pin(p.pid, p.start_ticks, m, e)) {
        if (e && !first_error) first_error = e;
        continue;
      }
      if (int s = send_signal(m, SIGSTOP); s && s != ESRCH && !first_error) first_error = s;
      members.push_back(std::move(m));
    }
  }

  for (const auto& m : members) {
    int e = send_signal(m, SIGKILL);
    if (e == 0) {
      report.killed.push_back(m.pid);
    } else if (e != ESRCH && !first_error) {
      first_error = e;
    }
  }
  wait_for_exits(members, exit_wait);
  if (first_error) return kill_error(pid, os_error_text(first_error));
  report.outcome = KillOutcome::Killed;
  return report;
}

// ---- Services ----

namespace {

// Processes that must never be signalled on behalf of a service.
struct Protected {
  std::unordered_set<std::uint32_t> lineage = own_lineage();
  std::uint32_t group = static_cast<std::uint32_t>(::getpgrp());
  std::uint32_t session = static_cast<std::uint32_t>(::getsid(0));

  bool covers(const ProcStat& p) const {
    return p.pid <= 1 || lineage.contains(p.pid) || p.pgrp == group || p.session == session;
  }
};

bool start_matches(std::chrono::system_clock::time_point actual, std::chrono::system_clock::time_point recorded,
                   std::chrono::nanoseconds tolerance) {
  auto gap = actual > recorded ? actual - recorded : recorded - actual;
  return gap <= tolerance;
}

// The value of kInstanceVariable in a process's environment, if it has one we may read.
std::optional<std::string> instance_token_of(std::uint32_t pid) {
  ReadOutcome r = read_file(proc_path(pid, "environ").c_str());
  if (r.error) return std::nullopt;
  constexpr std::string_view kKey = "ORVANTA_INSTANCE=";
  std::string_view env = r.data;
  while (!env.empty()) {
    std::size_t end = env.find('\0');
    std::string_view entry = env.substr(0, end);
    if (entry.starts_with(kKey)) return std::string(entry.substr(kKey.size()));
    if (end == std::string_view::npos) break;
    env.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// The processes of a service as one scan of /proc finds them, with the stat read for pinning.
std::vector<ProcStat> scan_service(const ServiceIdentity& identity, bool with_token_carriers, const Protected& guard,
                                   const std::vector<ProcStat>& all) {
  std::optional<std::chrono::system_clock::time_point> leader_start = identity.started_at;
  const ProcStat* leader = nullptr;
  bool reused = false;
  for (const auto& p : all) {
    if (p.pid == identity.leader && !has_exited(p.state)) leader = &p;
  }
  if (leader) {
    auto actual = start_time_from_ticks(leader->start_ticks);
    if (identity.started_at && !start_matches(actual, *identity.started_at, identity.tolerance)) {
      // A reused pid: the system hands out a pid only when no session or group bears it any more,
      // so a session of that number is the newcomer's, not the service's.
      leader = nullptr;
      reused = true;
    } else {
      leader_start = actual;
    }
  }
  // A session outlives its leader, and its number stays taken while a member lives: members of a
  // dead leader's session are still the service's.
  const bool members_known = valid_pid(identity.leader) && leader_start.has_value() && !reused;
  const auto earliest = leader_start ? *leader_start - identity.tolerance : std::chrono::system_clock::time_point{};

  std::unordered_set<std::uint32_t> members;
  std::unordered_map<std::uint32_t, std::vector<const ProcStat*>> children;
  for (const auto& p : all) {
    if (has_exited(p.state) || guard.covers(p)) continue;
    children[p.ppid].push_back(&p);
    if (leader && p.pid == leader->pid) {
      members.insert(p.pid);
    } else if (members_known && (p.session == identity.leader || p.pgrp == identity.leader) &&
               start_time_from_ticks(p.start_ticks) >= earliest) {
      members.insert(p.pid);
    } else if (with_token_carriers && !identity.token.empty() &&
               (!leader_start || start_time_from_ticks(p.start_ticks) >= earliest)) {
      // Only a process started after the instance can carry its token: older ones are not read.
      if (auto token = instance_token_of(p.pid); token && *token == identity.token) members.insert(p.pid);
    }
  }
  // Descendants of members: children that moved to a session of their own still belong.
  std::vector<std::uint32_t> frontier(members.begin(), members.end());
  while (!frontier.empty()) {
    std::uint32_t parent = frontier.back();
    frontier.pop_back();
    for (const ProcStat* child : children[parent]) {
      if (members.insert(child->pid).second) frontier.push_back(child->pid);
    }
  }
  std::vector<ProcStat> out;
  for (const auto& p : all) {
    if (members.contains(p.pid)) out.push_back(p);
  }
  return out;
}

// Pins and signals each process not yet in `signalled`; returns the newly pinned ones.
void signal_new(const std::vector<ProcStat>& found, int sig, std::unordered_map<std::uint32_t, Pinned>& pinned,
                std::vector<std::uint32_t>* report) {
  for (const auto& p : found) {
    if (pinned.contains(p.pid)) continue;
    Pinned m;
    int e = 0;
    if (!pin(p.pid, p.start_ticks, m, e)) continue;
    if (send_signal(m, sig) == 0 && report) report->push_back(p.pid);
    if (sig == SIGTERM) (void)send_signal(m, SIGCONT);
    pinned.emplace(p.pid, std::move(m));
  }
}

bool pinned_alive(const Pinned& m) {
  if (m.fd) {
    pollfd p{m.fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) return false;
  }
  auto s = stat_of(m.pid).stat;
  return s && !has_exited(s->state);
}

}  // namespace

LeaderState leader_state(const ServiceIdentity& identity) {
  StatOutcome s = stat_of(identity.leader);
  if (!s.stat) return s.error == ENOENT ? LeaderState::Ended : LeaderState::Unknown;
  if (has_exited(s.stat->state)) return LeaderState::Ended;
  if (identity.started_at &&
      !start_matches(start_time_from_ticks(s.stat->start_ticks), *identity.started_at, identity.tolerance)) {
    return LeaderState::Reused;
  }
  return LeaderState::Running;
}

std::vector<std::uint32_t> service_processes(const ServiceIdentity& identity, bool with_token_carriers) {
  return service_processes(identity, with_token_carriers, list_processes());
}

std::vector<std::uint32_t> service_processes(const ServiceIdentity& identity, bool with_token_carriers,
                                             const std::vector<ProcStat>& snapshot) {
  Protected guard;
  std::vector<std::uint32_t> out;
  for (const auto& p : scan_service(identity, with_token_carriers, guard, snapshot)) out.push_back(p.pid);
  return out;
}

TerminateReport terminate_service(const ServiceIdentity& identity, std::chrono::milliseconds grace,
                                  std::chrono::milliseconds kill_wait) {
  TerminateReport report;
  Protected guard;
  std::unordered_map<std::uint32_t, Pinned> pinned;
  auto live = [&] {
    std::vector<std::uint32_t> out;
    for (const auto& [pid, m] : pinned) {
      if (pinned_alive(m)) out.push_back(pid);
    }
    std::sort(out.begin(), out.end());
    return out;
  };

  // Polite first: every process may clean up, and those forked meanwhile are told as well.
  const auto deadline = Clock::now() + grace;
  signal_new(scan_service(identity, true, guard, list_processes()), SIGTERM, pinned, &report.signalled);
  while (!live().empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    signal_new(scan_service(identity, false, guard, list_processes()), SIGTERM, pinned, &report.signalled);
  }

  // Then by force: freeze everything that is left until a scan finds nothing new (a frozen
  // process cannot fork), and kill it all.
  std::unordered_map<std::uint32_t, Pinned> frozen;
  for (int round = 0; round < 100; ++round) {
    std::vector<ProcStat> found = scan_service(identity, round == 0, guard, list_processes());
    std::erase_if(found, [&](const ProcStat& p) { return frozen.contains(p.pid); });
    if (found.empty()) break;
    signal_new(found, SIGSTOP, frozen, nullptr);
  }
  for (auto& [pid, m] : pinned) {
    if (!frozen.contains(pid) && pinned_alive(m)) {
      (void)send_signal(m, SIGSTOP);
      frozen.emplace(pid, std::move(m));
    }
  }
  std::vector<Pinned> doomed;
  for (auto& [pid, m] : frozen) {
    if (send_signal(m, SIGKILL) == 0) report.killed.push_back(pid);
    doomed.push_back(std::move(m));
  }
  std::sort(report.killed.begin(), report.killed.end());
  wait_for_exits(doomed, kill_wait);
  for (const auto& m : doomed) {
    if (pinned_alive(m)) report.survivors.push_back(m.pid);
  }
  std::sort(report.survivors.begin(), report.survivors.end());
  return report;
}

std::vector<std::pair<std::uint32_t, std::string>> processes_with_token(std::string_view prefix) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  const auto self = static_cast<std::uint32_t>(::getpid());
  for_each_pid([&](std::uint32_t pid) {
    if (pid == self) return;
    auto token = instance_token_of(pid);
    if (token && token->starts_with(prefix)) out.emplace_back(pid, std::move(*token));
  });
  return out;
}

bool carries_token(std::uint32_t pid, std::string_view token) {
  if (!valid_pid(pid) || token.empty()) return false;
  auto found = instance_token_of(pid);
  return found && *found == token;
}

UniqueFd leader_pidfd(const ServiceIdentity& identity) {
  Pinned m;
  int error = 0;
  auto s = pin(identity.leader, std::nullopt, m, error);
  if (!s || !m.fd) return {};
  if (identity.started_at &&
      !start_matches(start_time_from_ticks(s->start_ticks), *identity.started_at, identity.tolerance)) {
    return {};
  }
  return std::move(m.fd);
}

// ---- Socket table ----

Result<SocketTable> SocketTable::read() {
  SocketTable table;
  for (const auto& source : kSocketTables) {
    if (int e = add_proc_sockets(source, false, table.sockets_); e != 0) {
      if (source.ipv6 && e == ENOENT) continue;
      return OrchestratorError::process("Failed to get sockets: " + os_error_text(e));
    }
  }
  return table;
}

Result<SocketTable> SocketTable::read_listening() {
  SocketTable table;
  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  for (const auto& source : kSocketTables) {
    if (diag) {
      if (add_diag_sockets(diag.get(), source, table.sockets_) == 0) continue;
      diag.reset();  // what is left of that answer would confuse the next request
    }
    if (int e = add_proc_sockets(source, true, table.sockets_); e != 0) {
      if (source.ipv6 && e == ENOENT) continue;
      return OrchestratorError::process("Failed to get sockets: " + os_error_text(e));
    }
  }
  return table;
}

std::vector<std::uint64_t> SocketTable::inodes_for_port(std::uint16_t port) const {
  std::vector<std::uint64_t> out;
  for (const auto& [p, inode] : sockets_) {
    if (p == port) out.push_back(inode);
  }
  return out;
}

std::optional<std::uint32_t> socket_holder(const std::vector<std::uint32_t>& pids,
                                           const std::vector<std::uint64_t>& inodes, std::uint64_t* held) {
  if (inodes.empty()) return std::nullopt;
  std::unordered_set<std::uint64_t> wanted(inodes.begin(), inodes.end());
  for (auto pid : pids) {
    bool holds = false;
    for_each_socket_fd(pid, [&](std::uint64_t inode) {
      holds = wanted.contains(inode);
      if (holds && held) *held = inode;
      return !holds;
    });
    if (holds) return pid;
  }
  return std::nullopt;
}

// ---- Files ----

Result<UniqueFd> open_fifo(const std::filesystem::path& path, bool nonblocking) {
  if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) return OrchestratorError::io(errno);
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (nonblocking ? O_NONBLOCK : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return OrchestratorError::io(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return OrchestratorError::io(errno);
  if (!S_ISFIFO(st.st_mode)) return OrchestratorError::io(EINVAL);
  return fd;
}

Result<FileLock> lock_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return OrchestratorError::io(errno);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return OrchestratorError::io(errno);
    char buf[32] = {};
    ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
    std::string holder;
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) holder += buf[i];
    return OrchestratorError::state(holder);
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0) {
    return OrchestratorError::io(errno);
  }
  FileLock lock;
  lock.fd_ = std::move(fd);
  return lock;
}

std::string ExitStatus::describe() const {
  if (signal) return "killed by signal " + std::to_string(*signal);
  if (code) return "exited with code " + std::to_string(*code);
  return "exited";
}

// ---- Ports ----

Result<std::vector<SocketRow>> socket_rows_for_port(std::uint16_t port) {
  auto rows = read_rows(port);
  if (rows) resolve_owners(*rows);
  return rows;
}

Result<std::optional<std::uint32_t>> find_port_owner(std::uint16_t port) {
  auto rows = socket_rows_for_port(port);
  if (!rows) return std::move(rows).error();
  for (const auto& row : *rows) {
    if (!row.owners.empty()) return std::optional<std::uint32_t>(row.owners.front());
  }
  return std::optional<std::uint32_t>();
}

Result<std::vector<std::uint32_t>> port_owner_pids(std::uint16_t port) {
  auto rows = socket_rows_for_port(port);
  if (!rows) return std::move(rows).error();
  std::vector<std::uint32_t> pids;
  for (const auto& row : *rows) {
    for (auto pid : row.owners) {
      if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
    }
  }
  return pids;
}

Result<bool> is_port_in_use(std::uint16_t port) {
  auto rows = read_rows(port);
  if (!rows) return std::move(rows).error();
  return std::any_of(rows->begin(), rows->end(), [](const SocketRow& r) { return r.inode != 0; });
}

PortReleaseResult wait_for_port_release(std::uint16_t port, std::chrono::milliseconds timeout,
                                        std::chrono::milliseconds interval) {
  const auto start = Clock::now();
  PortReleaseResult result;
  for (;;) {
    auto use = port_use(port);
    if (use && !use->in_use) {
      result = {true, std::nullopt, std::nullopt};
      return result;
    }
    if (use) {
      result.last_owner = use->owner;
      result.last_error.reset();
    } else {
      result.last_owner.reset();
      result.last_error = std::move(use).error();
    }
    if (Clock::now() - start > timeout) return result;
    std::this_thread::sleep_for(interval);
  }
}

// ---- Spawning ----

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return OrchestratorError::io(errno);
  if (r == 0) return std::optional<ExitStatus>();
  status_ = decode_status(status);
  return status_;
}

Result<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return OrchestratorError::io(errno);
  status_ = decode_status(status);
  return *status_;
}

Result<ChildProcess> spawn_process(const SpawnOptions& options) {
  const std::string& program = options.program.native();
  if (program.empty() || has_nul(program)) return OrchestratorError::process("invalid program path");
  for (const auto& arg : options.args) {
    if (has_nul(arg)) return OrchestratorError::process("argument contains a NUL byte");
  }
  if (options.working_dir && (options.working_dir->empty() || has_nul(options.working_dir->native()))) {
    return OrchestratorError::process("invalid working directory");
  }

  // The environment: ours, with the given entries replacing or extending it.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : options.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name)) {
      return OrchestratorError::process("invalid environment variable name '" + name + "'");
    }
    if (has_nul(value)) return OrchestratorError::process("environment variable '" + name + "' contains a NUL byte");
    std::string entry = name + "=" + value;
    auto same = std::find_if(env.begin(), env.end(), [&key = name](const std::string& e) {
      return e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=';
    });
    if (same != env.end()) {
      *same = std::move(entry);
    } else {
      env.push_back(std::move(entry));
    }
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::pair<UniqueFd, UniqueFd> out, err;
  for (auto [given, pipe] : {std::pair{options.stdout_fd, &out}, std::pair{options.stderr_fd, &err}}) {
    if (given >= 0) continue;
    auto made = make_pipe();
    if (!made) return std::move(made).error();
    *pipe = std::move(made).value();
  }
  const int child_out = options.stdout_fd >= 0 ? options.stdout_fd : out.second.get();
  const int child_err = options.stderr_fd >= 0 ? options.stderr_fd : err.second.get();

  // The child inherits an ignored SIGPIPE only from an ignored SIGPIPE here.
  static std::once_flag sigpipe_once;
  std::call_once(sigpipe_once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });

  SpawnResources res;
  int rc = 0;
  if (options.working_dir) rc = posix_spawn_file_actions_addchdir_np(&res.actions, options.working_dir->c_str());
  if (!rc) rc = posix_spawn_file_actions_addopen(&res.actions, 0, "/dev/null", O_RDONLY, 0);
  if (!rc) rc = posix_spawn_file_actions_adddup2(&res.actions, child_out, 1);
  if (!rc) rc = posix_spawn_file_actions_adddup2(&res.actions, child_err, 2);
  if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&res.actions, 3);
  sigset_t mask, defaults;
  sigemptyset(&mask);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGPIPE);
#ifdef __GLIBC__
  // glibc reserves the signals below SIGRTMIN, leaves them out of sigfillset and ignores them in
  // a spawned child unless they are named here; the service should start with them at default.
  constexpr int kBits = 8 * sizeof(unsigned long);
  for (int sig = 32; sig < SIGRTMIN; ++sig) defaults.__val[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
#endif
  if (!rc) rc = posix_spawnattr_setflags(&res.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  for (int sig : options.blocked_signals) sigaddset(&mask, sig);
  if (!rc) rc = posix_spawnattr_setsigmask(&res.attr, &mask);
  if (!rc) rc = posix_spawnattr_setsigdefault(&res.attr, &defaults);
  if (rc) return OrchestratorError::io(rc);

  pid_t pid = 0;
  rc = ::posix_spawn(&pid, program.c_str(), &res.actions, &res.attr, argv.data(), envp.data());
  if (rc) return OrchestratorError::io(rc);

  ChildProcess child;
  child.pid_ = static_cast<std::uint32_t>(pid);
  child.stdout_ = std::move(out.first);
  child.stderr_ = std::move(err.first);
  if (int e = open_pidfd(child.pid_, child.pidfd_)) {
    // Nobody knows the child yet: end it rather than leave a process without a handle.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return OrchestratorError::io(e);
  }
  return child;
}

// ---- Per-user folders ----

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (found && found->pw_dir && *found->pw_dir) return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> roaming_data_dir() {
  if (auto dir = absolute_env_dir("XDG_DATA_HOME")) return dir;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::optional<std::filesystem::path> local_data_dir() {
  if (auto dir = absolute_env_dir("XDG_CACHE_HOME")) return dir;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".cache";
}


// ---- LAN address ----

namespace {

// Any public IPv4 address reached through the default route serves: a UDP connect only selects
// the route and the local address, and nothing is ever sent to it.
constexpr std::string_view kRouteProbeAddress = "1.1.1.1";
constexpr std::uint16_t kRouteProbePort = 80;
constexpr unsigned kRouteUp = 0x1;  // RTF_UP

std::optional<std::string> ipv4_text(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::optional<std::string> parse_default_route_interface(std::string_view route_table) {
  // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...; addresses and flags
  // in hexadecimal, the metric in decimal. The header line does not parse and is skipped.
  std::optional<std::string> best;
  std::uint64_t best_metric = 0;
  while (!route_table.empty()) {
    const std::size_t end = route_table.find('\n');
    const std::string_view line = route_table.substr(0, end);
    route_table.remove_prefix(end == std::string_view::npos ? route_table.size() : end + 1);
    const auto fields = split_fields(line);
    if (fields.size() < 8) continue;
    std::uint32_t destination = 1, mask = 1;
    unsigned flags = 0;
    std::uint64_t metric = 0;
    if (!parse_number(fields[1], destination, 16) || !parse_number(fields[3], flags, 16) ||
        !parse_number(fields[6], metric) || !parse_number(fields[7], mask, 16)) {
      continue;
    }
    if (destination != 0 || mask != 0 || (flags & kRouteUp) == 0) continue;
    if (!best || metric < best_metric) {
      best = std::string(fields[0]);
      best_metric = metric;
    }
  }
  return best;
}

std::optional<std::string> default_route_interface() {
  const ReadOutcome table = read_file("/proc/net/route");
  if (table.error != 0) return std::nullopt;
  return parse_default_route_interface(table.data);
}

std::vector<std::string> interface_ipv4_addresses(std::string_view interface_name) {
  std::vector<std::string> addresses;
  if (interface_name.empty()) return addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr) continue;
    // Secondary addresses may carry a label "<name>:<n>"; they belong to the same interface.
    const std::string_view name(entry->ifa_name);
    if (name != interface_name &&
        !(name.size() > interface_name.size() && name.starts_with(interface_name) && name[interface_name.size()] == ':')) {
      continue;
    }
    sockaddr_in address{};
    std::memcpy(&address, entry->ifa_addr, sizeof address);
    if (auto text = ipv4_text(address.sin_addr)) addresses.push_back(std::move(*text));
  }
  ::freeifaddrs(list);
  return addresses;
}

std::optional<std::string> routed_local_ipv4(std::string_view remote) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(kRouteProbePort);
  if (::inet_pton(AF_INET, std::string(remote).c_str(), &target.sin_addr) != 1) return std::nullopt;

  UniqueFd socket_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket_fd) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  if (::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_family != AF_INET || local.sin_addr.s_addr == htonl(INADDR_ANY)) {
    return std::nullopt;
  }
  return ipv4_text(local.sin_addr);
}

std::optional<std::string> detect_lan_ip_with_routes(std::string_view route_table) {
  if (auto interface_name = parse_default_route_interface(route_table)) {
    auto addresses = interface_ipv4_addresses(*interface_name);
    if (!addresses.empty()) return std::move(addresses.front());
  }
  return routed_local_ipv4(kRouteProbeAddress);
}

std::optional<std::string> detect_lan_ip() {
  // An unreadable route table counts as one without a default route.
  const ReadOutcome table = read_file("/proc/net/route");
  return detect_lan_ip_with_routes(table.error == 0 ? std::string_view(table.data) : std::string_view());
}

}  // namespace orvanta::platform
