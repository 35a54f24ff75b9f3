/*
 * Lets one copy of the program own a lock file and a Unix socket, and lets later copies wake it.
 * acquire tries the lock: the winner binds the socket, a loser connects to it and returns a guard
 * that is not primary. After that, listen attaches the socket to the GLib main loop, where drain
 * turns incoming connections into callbacks.
 */
#include "single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace orvanta::desktop {
namespace {

bool socket_address(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminating zero has to fit too: with Linux's 108-byte field the longest path is 107
  // bytes.
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Tells the running copy; it may still be setting up its socket, so try for a short while.
void notify_primary(const std::filesystem::path& path) {
  sockaddr_un address{};
  if (!socket_address(path, address)) return;
  // 20 tries with 100 ms between them give the first copy about 2 seconds.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // The connection itself is the message; drain closes it without reading the text.
    bool sent = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && write(fd, "show\n", 5) == 5;
    close(fd);
    if (sent) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

gboolean on_connection(gint, GIOCondition, gpointer data) {
  static_cast<SingleInstance*>(data)->drain();
  return G_SOURCE_CONTINUE;
}

}  // namespace

Result<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(const std::filesystem::path& dir,
                                                                              const std::string& name) {
  std::unique_ptr<SingleInstance> guard(new SingleInstance());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto lock_path = dir / (name + ".lock");
  guard->socket_path_ = dir / (name + ".sock");
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot open " + lock_path.string() + ": " + os_error_text(errno);
  // The kernel drops this lock when its holder ends, even after a crash, so a leftover lock file
  // does not block a new start.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno.
    int error = errno;
    close(fd);
    if (error != EWOULDBLOCK) return "cannot lock " + lock_path.string() + ": " + os_error_text(error);
    notify_primary(guard->socket_path_);
    return guard;  // not primary
  }
  // From here on primary() is true, and an early error return releases the lock through the
  // guard's destructor.
  guard->lock_fd_ = fd;

  sockaddr_un address{};
  if (!socket_address(guard->socket_path_, address)) return "socket path too long: " + guard->socket_path_.string();
  unlink(guard->socket_path_.c_str());  // left over by a copy that did not end cleanly; we hold the lock
  // Non-blocking, so the accept loop in drain ends once no connection is waiting.
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return "cannot create the instance socket: " + os_error_text(errno);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 8) != 0) {
    int error = errno;
    close(s);
    return "cannot listen on " + guard->socket_path_.string() + ": " + os_error_text(error);
  }
  guard->listen_fd_ = s;
  return guard;
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::listen(std::function<void()> on_second_instance) {
  on_second_ = std::move(on_second_instance);
  // Connections made before this call wait in the backlog and are reported once the loop runs.
  // Calling again only replaces the callback.
  if (listen_fd_ >= 0 && watch_ == 0) watch_ = g_unix_fd_add(listen_fd_, G_IO_IN, on_connection, this);
}

int SingleInstance::drain() {
  int count = 0;
  while (listen_fd_ >= 0) {
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) break;
    close(c);
    ++count;
  }
  for (int i = 0; i < count; ++i) {
    if (on_second_) on_second_();
  }
  return count;
}

// The order matters: the watch goes before its descriptor is closed, and the socket file is
// removed while the lock is still held, so a successor's new socket cannot be deleted. A guard
// that is not primary has no listening descriptor and leaves the file alone. Repeated calls do
// nothing.
void SingleInstance::release() {
  if (watch_ != 0) {
    g_source_remove(watch_);
    watch_ = 0;
  }
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) {
    close(lock_fd_);
    lock_fd_ = -1;
  }
}

}  // namespace orvanta::desktop
