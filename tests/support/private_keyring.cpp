/*
 * Builds a desktop session for a test and takes it down again: a temporary folder, a private bus,
 * a keyring daemon on that bus, and the environment variable that leads this process to it. The
 * constructor starts them in that order, since each needs the one before, and changes the
 * environment once the keyring has shown a default collection. lock() and hold_prompts() then work
 * over the bus. stop() serves the destructor and a failing constructor alike, so it checks for
 * each part whether it is there.
 */
#include "support/private_keyring.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/desktop_bus.h"

namespace parlova::testing {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Starts `argv` with exactly `env`, its standard input and output on pipes handed back.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* in, int* out) {
  int in_pipe[2], out_pipe[2];
  // dup2 does not pass O_CLOEXEC on, so the started program keeps the copies at 0 and 1 and loses
  // the pipe's own ends. Without that it would hold the write end of its own input and never see
  // that input end.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return -1;
  }
  // Built before the fork, because a child of a process with several threads must not allocate
  // memory before execve. The pointers lead into argv and env, which outlive the call.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  *in = in_pipe[1];
  *out = out_pipe[0];
  return pid;
}

// Asks the process to end, waits up to 250 times 20 ms, or about 5 seconds, and then kills it.
// Either way the child is reaped and pid becomes -1, so a second call does nothing.
void end_process(pid_t& pid) {
  // kill() takes 0 and -1 as whole groups of processes, so they must not reach it.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 250; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Makes one blocking call, limited to 10 seconds. The caller owns the reply and must unref it; on
// an error the result is null. A floating `args`, as g_variant_new returns, is taken over by the
// call.
GVariant* call(GDBusConnection* c, const char* dest, const char* path, const char* iface, const char* method,
               GVariant* args, std::string* error_text = nullptr) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(c, dest, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                10000, nullptr, &error);
  if (error) {
    if (error_text) *error_text = error->message;
    g_error_free(error);
  }
  return reply;
}

// The keyring's default collection once it has one, else "".
std::string default_collection(GDBusConnection* c) {
  GVariant* reply = call(c, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                         "ReadAlias", g_variant_new("(s)", "default"));
  // A failed call counts as "no collection yet", so the constructor can ask again while the daemon
  // is still starting.
  if (!reply) return "";
  const gchar* path = nullptr;
  // "&o" lends the string out of the reply, so it is copied before the reply is released.
  g_variant_get(reply, "(&o)", &path);
  // The path "/" is how the Secret Service says that no collection has this alias.
  std::string out = path && std::string(path) != "/" ? path : "";
  g_variant_unref(reply);
  return out;
}

// The handlers can be null because hold_prompts() directs the calls to a context that does not
// run.
const GDBusInterfaceVTable kNoAnswer = {nullptr, nullptr, nullptr, {nullptr}};

const GDBusInterfaceVTable* dispatch_to_nobody(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                               const gchar*, gpointer*, gpointer) {
  return &kNoAnswer;
}

}  // namespace

PrivateKeyring::PrivateKeyring() {
  std::string tmpl = (fs::temp_directory_path() / "parlova-keyring-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("no temporary folder for the keyring");
  // Set once the folder exists, so that stop() removes nothing but the folder made here.
  dir_ = tmpl;
  fs::create_directories(dir_ / "home");
  fs::create_directories(dir_ / "data");
  fs::create_directories(dir_ / "run");
  ::chmod((dir_ / "run").c_str(), 0700);
  // spawn passes on nothing of this process's environment, so PATH has to be handed over by name.
  const std::string path_env = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  bus_ = std::make_unique<PrivateBus>();
  if (address().empty()) {
    // A constructor that throws gets no destructor call, so what was started is ended here first.
    stop();
    throw std::runtime_error("dbus-daemon did not start (is the dbus-daemon package installed?)");
  }

  int in = -1, out = -1;
  keyring_pid_ = spawn({"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                       {path_env, "HOME=" + (dir_ / "home").string(), "XDG_DATA_HOME=" + (dir_ / "data").string(),
                        "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "DBUS_SESSION_BUS_ADDRESS=" + address()},
                       &in, &out);
  if (keyring_pid_ > 0) {
    // --unlock reads the password up to the end of its input.
    std::string password = kPassword;
    (void)!::write(in, password.data(), password.size());
    ::close(in);
    ::close(out);
  }

  std::string why;
  connection_ = connect_to(address(), &why);
  bool ready = false;
  // Asks every 20 ms for up to 30 seconds whether the keyring has a default collection. Without a
  // connection or a daemon the loop does not run and the failure below follows at once.
  for (auto until = Clock::now() + std::chrono::seconds(30); connection_ && keyring_pid_ > 0 && Clock::now() < until;) {
    if (!default_collection(connection_).empty()) {
      ready = true;
      break;
    }
    if (::waitpid(keyring_pid_, nullptr, WNOHANG) == keyring_pid_) {
      // waitpid has reaped the daemon, and its number may go to another process; -1 keeps stop()
      // from signalling it.
      keyring_pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ready) {
    stop();
    throw std::runtime_error("gnome-keyring-daemon did not offer its keyring (is gnome-keyring installed?)" +
                             (why.empty() ? std::string() : ": " + why));
  }
  // Stays empty when the variable was not set, which tells stop() to unset it instead of restoring
  // a value.
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_address_ = old;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address().c_str(), 1);
}

PrivateKeyring::~PrivateKeyring() { stop(); }

const std::string& PrivateKeyring::address() const { return bus_->address(); }

void PrivateKeyring::stop() {
  const char* now = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The variable is put back just when it still names the private bus. After a constructor that
  // failed before changing it, or a later change by someone else, it stays as it is. bus_ is
  // tested first because address() reads through it.
  if (bus_ && !address().empty() && now && address() == now) {
    if (saved_address_) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_address_->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  // The connections are closed while the bus still runs; then the keyring ends, and last the bus
  // it is on.
  if (prompter_) {
    g_dbus_connection_close_sync(prompter_, nullptr, nullptr);
    g_object_unref(prompter_);
    prompter_ = nullptr;
  }
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
  }
  end_process(keyring_pid_);
  bus_.reset();
  if (never_run_) {
    g_main_context_unref(never_run_);
    never_run_ = nullptr;
  }
  // With an error code remove_all reports a failed deletion there instead of throwing, which
  // matters since the destructor comes through here.
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
  dir_.clear();
}

void PrivateKeyring::lock() {
  const std::string login = default_collection(connection_);
  std::string error;
  // Lock takes a list of object paths; this one has a single entry, the default collection.
  GVariantBuilder collections;
  g_variant_builder_init(&collections, G_VARIANT_TYPE("ao"));
  g_variant_builder_add(&collections, "o", login.c_str());
  GVariant* reply = call(connection_, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                         "org.freedesktop.Secret.Service", "Lock", g_variant_new("(ao)", &collections), &error);
  if (!reply) throw std::runtime_error("the keyring did not lock: " + error);
  g_variant_unref(reply);
}

void PrivateKeyring::hold_prompts() {
  std::string why;
  prompter_ = connect_to(address(), &why);
  if (!prompter_) throw std::runtime_error("no connection for the prompter: " + why);
  GError* error = nullptr;
  // Calls to the prompter are handed to a main context nobody runs: they are never answered.
  never_run_ = g_main_context_new();
  // GDBus delivers calls for a registered object to the context that was the thread's default at
  // registration. It is therefore pushed for the registration alone and popped right after, which
  // leaves the thread's other work on its usual context.
  g_main_context_push_thread_default(never_run_);
  static const GDBusSubtreeVTable subtree = {nullptr, nullptr, dispatch_to_nobody, {nullptr}};
  // The subtree lists no child nodes, so the flag is needed to have calls to paths below it
  // dispatched at all.
  guint id = g_dbus_connection_register_subtree(prompter_, "/org/gnome/keyring/Prompter", &subtree,
                                                G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES, nullptr,
                                                nullptr, &error);
  g_main_context_pop_thread_default(never_run_);
  if (id == 0) {
    std::string reason = error ? error->message : "unknown";
    if (error) g_error_free(error);
    throw std::runtime_error("the prompter's object could not be registered: " + reason);
  }
  // The name comes last, so whoever finds the prompter by it also finds the object registered.
  if (!own_name(prompter_, "org.gnome.keyring.SystemPrompter", &why)) {
    throw std::runtime_error("the prompter's name could not be taken: " + why);
  }
}

}  // namespace parlova::testing
