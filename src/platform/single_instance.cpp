/*
 * Keeps one running copy per identifier, using an exclusive lock on a file and a Unix socket
 * beside it. acquire tries the lock first: the holder binds the socket and starts a listener
 * thread, while a later copy sends its working folder and arguments as JSON and gets null back.
 * The lock alone decides who is first; the socket only carries messages, so the guard is still
 * returned when the socket cannot be set up. The destructor ends the thread before it closes what
 * the thread uses.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "util/json.h"
#include "platform/paths.h"

namespace parlova::platform {
namespace {

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // The terminating null must fit too: with Linux's 108-byte sun_path, a path of 107 bytes passes
  // and one of 108 is refused.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Best effort: a failure to connect or send is dropped, and the caller ends either way. Closing
// the socket marks the end of the message for the reader.
void hand_over(const std::filesystem::path& socket_path, const std::vector<std::string>& args) {
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char cwd[4096];
    Json message = {{"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""}, {"args", args}};
    std::string text = to_json_text(message) + "\n";
    (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }
  ::close(fd);
}

}  // namespace

std::filesystem::path instance_dir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/') return xdg;
  // The temporary folder is shared with every user: a folder there that someone else made
  // first would let them hold our lock and read what a second launch hands over.
  auto dir = runtime_dir();
  // A folder left by an earlier run gives EEXIST, so it goes on to the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot create the runtime folder " + dir.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  // lstat looks at a symbolic link itself, so a link to a folder fails the folder check.
  if (::lstat(dir.c_str(), &st) != 0) {
    throw std::runtime_error("cannot read the runtime folder " + dir.string() + ": " + std::strerror(errno));
  }
  const std::string advice = "; remove it or set XDG_RUNTIME_DIR";
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error("the runtime folder " + dir.string() + " is not a folder" + advice);
  if (st.st_uid != ::getuid()) {
    throw std::runtime_error("the runtime folder " + dir.string() + " belongs to another user" + advice);
  }
  // Any permission for group or others refuses the folder: 0755 & 077 leaves 055, while 0700
  // leaves 0.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw std::runtime_error("the runtime folder " + dir.string() + " is open to other users (mode " + mode + ")" +
                             advice);
  }
  return dir;
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& identifier,
                                                        const std::vector<std::string>& args,
                                                        SecondLaunch on_second_launch) {
  auto dir = instance_dir();
  auto lock_path = dir / (identifier + ".lock");
  auto socket_path = dir / (identifier + ".sock");
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + lock_path.string() + ": " + std::strerror(errno));
  // The kernel drops this lock when the process ends, even by a crash, so a leftover lock file
  // blocks nobody.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    if (errno != EWOULDBLOCK) throw std::runtime_error("cannot lock " + lock_path.string() + ": " + std::strerror(errno));
    hand_over(socket_path, args);
    return nullptr;
  }
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->lock_fd_ = fd;
  self->socket_path_ = socket_path;
  self->on_second_launch_ = std::move(on_second_launch);
  sockaddr_un addr;
  if (fill_address(socket_path, addr)) {
    ::unlink(socket_path.c_str());  // left behind by a copy that ended without cleaning up
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 8) == 0) {
      ::chmod(socket_path.c_str(), 0600);
      self->socket_fd_ = s;
      // The listener sleeps until a copy connects or we end: no timer wakes it in between.
      if (::pipe2(self->wake_fds_, O_CLOEXEC) != 0) self->wake_fds_[0] = self->wake_fds_[1] = -1;
      // Started last, since the loop reads the descriptors and callback set above. The raw pointer
      // stays valid because the destructor joins the thread.
      self->listener_ = std::thread([raw = self.get()] { raw->listen_loop(); });
    } else if (s >= 0) {
      ::close(s);
    }
  }
  return self;
}

void SingleInstance::listen_loop() {
  while (!stopping_) {
    pollfd p[2] = {{socket_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    // Without the wake pipe, the wait is cut to 200 ms so that stopping_ is still noticed.
    int r = ::poll(p, wake_fds_[0] >= 0 ? 2 : 1, wake_fds_[0] >= 0 ? -1 : 200);
    if (r <= 0 || stopping_ || (p[0].revents & POLLIN) == 0) continue;
    int c = ::accept4(socket_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    bool same_user = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    std::string text;
    char buf[4096];
    timeval timeout{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Reads until the sender closes, a receive fails or one second passes without data. The size
    // is tested before each read, so the text can reach 65535 + 4096 bytes.
    while (same_user && text.size() < 65536) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(c);
    if (!same_user || !on_second_launch_) continue;
    try {
      Json message = parse_json(text);
      // Runs on the listener thread, so a slow callback delays the next hand-over and the
      // destructor's join.
      on_second_launch_(read_json<std::vector<std::string>>(message.at("args")), read_json<std::string>(message.at("cwd")));
    } catch (const std::exception&) {
      // A malformed hand-over changes nothing: the running copy ignores second launches anyway.
    }
  }
}

SingleInstance::~SingleInstance() {
  stopping_ = true;
  if (wake_fds_[1] >= 0) (void)!::write(wake_fds_[1], "x", 1);
  if (listener_.joinable()) listener_.join();
  for (int fd : wake_fds_)
    if (fd >= 0) ::close(fd);
  if (socket_fd_ >= 0) {
    ::close(socket_fd_);
    ::unlink(socket_path_.c_str());
  }
  // Released last: a new copy could otherwise bind its socket at this path before the unlink
  // above, and lose it.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace parlova::platform
