/*
 * Runs the project's wiki server as a Node child and exchanges newline-delimited JSON with it over
 * pipes. start_mcp_connection checks trust, spawns the child and completes the handshake; later
 * calls go through mcp_call_tool into mcp_request, and parse_mcp_tool_result unwraps the reply.
 * Each request writes one line, then reads lines until one carries its id. Bytes read ahead stay
 * in the connection between requests, and nothing here locks it, so calls on one connection must
 * not overlap. Time outs, cancels and stream errors mark it broken; an error the server answers
 * with does not.
 */
#include "ai/mcp_client.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace parlova {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Sent in the handshake and required back unchanged. The refusal text in start_mcp_connection
// spells the same version out, so change both together.
constexpr const char* kProtocol = "2024-11-05";
// Keep the array size equal to the number of names: a larger size would leave null pointers at the
// end, which the std::string comparison in mcp_call_tool must not meet.
constexpr std::array<const char*, 6> kAllowedTools = {"wiki_find",  "wiki_read",  "wiki_grep",
                                                      "wiki_tree", "wiki_stats", "wiki_domain_bundle"};

// Thrown inside a request for the texts that get the "Error reading MCP: " prefix.
struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Timeout and Cancelled do not derive from std::exception, so a general handler misses them. Each
// caller of write_all or read_line needs its own catch for both, and words the failure there.
struct Timeout {};
struct Cancelled {};

// Members in ascending key order, compact, one line.
std::string message_line(const Json& object) {
  // Copying through text also rejects strings that are not valid UTF-8: dump throws, and the
  // callers turn that into an McpError.
  nlohmann::json sorted = nlohmann::json::parse(object.dump());  // std::map-backed: keys sorted
  return sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// Waits for `fd` to be ready in slices, so that a cancel is seen within a short time.
void wait_fd(int fd, short events, Clock::time_point deadline, const std::atomic<bool>* cancelled) {
  // A slice that ends without an event, or a signal, only starts another round. With 250 ms left
  // the slices are about 100, 100 and 50 ms. Cancel is tested before the deadline, so it wins when
  // both apply. Less than a whole millisecond left rounds down to 0 and counts as a time out.
  for (;;) {
    if (cancelled && cancelled->load()) throw Cancelled{};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw Timeout{};
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    // Also returns on a hang-up or an error on the descriptor; the read or write that follows
    // reports which it was.
    if (r > 0) return;
    if (r < 0 && errno != EINTR) throw ReadError(std::strerror(errno));
  }
}

void write_all(int fd, const std::string& bytes, Clock::time_point deadline, const std::atomic<bool>* cancelled) {
  // poll ignores a negative descriptor, so without this test a closed input would show up as a
  // time out instead of an error.
  if (fd < 0) throw ReadError("the server's input is closed");
  std::size_t done = 0;
  while (done < bytes.size()) {
    wait_fd(fd, POLLOUT, deadline, cancelled);
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw ReadError(std::strerror(errno));
    }
    // A pipe may accept only part of the bytes. The loop goes on from `done` under the same
    // deadline, so slow progress does not extend the wait.
    done += static_cast<std::size_t>(n);
  }
}

std::string exit_suffix(McpConnection& conn) {
  // The process usually ends right after closing its output; give it a moment.
  std::optional<int> status;
  // Up to 100 checks with 10 ms between them, so about one second at most; neither the request's
  // deadline nor its cancel flag is looked at here.
  for (int i = 0; i < 100 && !(status = conn.child->exit_status()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!status) return "";
  // The status is in the form waitpid gives, so it needs the macros: a server that called exit(1)
  // yields " (exit code: 1)", one killed by signal 9 " (signal: 9)".
  if (WIFEXITED(*status)) return " (exit code: " + std::to_string(WEXITSTATUS(*status)) + ")";
  if (WIFSIGNALED(*status)) return " (signal: " + std::to_string(WTERMSIG(*status)) + ")";
  return "";
}

// Reads one line. Returns nothing when the output ended with nothing gathered.
std::optional<std::string> read_line(McpConnection& conn, Clock::time_point deadline,
                                     const std::atomic<bool>* cancelled) {
  for (;;) {
    // Bytes left over from the previous read are used before anything new is awaited. With
    // "ab\ncd" in read_buffer this call returns "ab" and keeps "cd", which the next call moves to
    // pending_line before it reads on.
    auto nl = conn.read_buffer.find('\n');
    std::size_t take = nl == std::string::npos ? conn.read_buffer.size() : nl;
    // Checked before appending, so pending_line never grows past kMcpMaxLine. A line of exactly
    // 2097152 bytes, its CR included, still passes.
    if (conn.pending_line.size() + take > kMcpMaxLine) throw ReadError("MCP response line exceeds size limit");
    conn.pending_line.append(conn.read_buffer, 0, take);
    if (nl != std::string::npos) {
      conn.read_buffer.erase(0, nl + 1);
      std::string line = std::move(conn.pending_line);
      conn.pending_line.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // All of it has moved to pending_line. Were it left here, a read that is retried after EINTR
    // or EAGAIN would append the same bytes twice.
    conn.read_buffer.clear();
    wait_fd(conn.child->stdout_fd(), POLLIN, deadline, cancelled);
    char buf[8192];
    ssize_t n = ::read(conn.child->stdout_fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw ReadError(std::strerror(errno));
    }
    // End of output. A last line without its line feed is still handed over; the next call then
    // finds nothing gathered and reports the end.
    if (n == 0) {
      if (conn.pending_line.empty()) return std::nullopt;
      std::string line = std::move(conn.pending_line);
      conn.pending_line.clear();
      return line;
    }
    conn.read_buffer.assign(buf, static_cast<std::size_t>(n));
  }
}

// Reads standard error to its end and throws it away, so the server never blocks on it.
void drain_mcp_stderr(int fd) {
  // Detached and holding only the descriptor, the thread may outlive the connection. It ends by
  // itself at end of file or on a read error other than EINTR.
  std::thread([fd] {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    ::close(fd);
  }).detach();
}

std::vector<std::string> child_environment(const fs::path& root) {
  std::vector<std::string> env;
  // A variable that is not set is left out rather than passed on empty.
  for (const char* name : {"PATH", "HOME", "LANG", "TMPDIR"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  env.push_back("MORVANE_PROJECT_DIR=" + root.string());
  return env;
}

}  // namespace

const std::optional<fs::path>& node_program() {
  // A failed lookup is remembered as well: if node is installed later, this process still finds
  // none until it restarts.
  static const std::optional<fs::path> node = [] () -> std::optional<fs::path> {
    auto found = platform::find_program("node");
    if (!found) return std::nullopt;
    std::error_code ec;
    auto c = fs::canonical(*found, ec);
    // Symbolic links are resolved when possible; if that fails, the path as found is used.
    return ec ? found : std::optional<fs::path>(c);
  }();
  return node;
}

// Sends one request and reads until its answer arrives. Failures up to the matching reply, except
// in building the line, set `broken`, because a late or partial message could otherwise be taken
// for part of the next exchange. Once a whole reply has been read, an error in it leaves the
// connection usable.
Json mcp_request(McpConnection& conn, std::uint64_t id, const std::string& method, const Json& params,
                 const std::atomic<bool>* cancelled, Clock::time_point until) {
  if (conn.broken) throw McpError("Error reading MCP: the connection was abandoned");
  Json request = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  std::string line;
  try {
    // Built completely before the first byte is sent, so a failure here leaves the stream
    // untouched and `broken` unset.
    line = message_line(request) + "\n";
  } catch (const std::exception& e) {
    throw McpError(e.what());
  }
  auto now = Clock::now();
  // Compared as a difference, because adding to `until` could overflow when it is kMcpNoDeadline.
  // With a limit of 12 s, an `until` 5 s away wins; with kMcpNoDeadline the deadline is now + 12
  // s. It is fixed once, so unrelated lines from the server do not prolong the wait.
  auto deadline = until - now < conn.request_timeout ? until : now + conn.request_timeout;
  Json response;
  try {
    write_all(conn.child->stdin_fd(), line, deadline, cancelled);
    for (;;) {
      auto got = read_line(conn, deadline, cancelled);
      if (!got) throw ReadError("Morvane MCP closed stdout" + exit_suffix(conn));
      // A blank line from a server that is still talking carries nothing; wait for the next.
      if (got->empty()) continue;
      Json parsed;
      try {
        parsed = parse_json(*got);
      } catch (const std::exception& e) {
        throw ReadError(e.what());
      }
      if (parsed.is_object()) {
        auto it = parsed.find("id");
        // Notifications and replies with another id are dropped and reading goes on. The id must
        // be an unsigned number: a reply with "7" as a string does not match request 7.
        if (it != parsed.end() && it->is_number_unsigned() && it->get<std::uint64_t>() == id) {
          response = std::move(parsed);
          break;
        }
      }
    }
  } catch (const Timeout&) {
    conn.broken = true;
    throw McpError("Timeout esperando respuesta MCP");
  } catch (const Cancelled&) {
    conn.broken = true;
    throw McpError("cancelled");
  } catch (const ReadError& e) {
    conn.broken = true;
    throw McpError(std::string("Error reading MCP: ") + e.what());
  }
  // Looked at before "result", and the presence of the key decides. The message is used only when
  // it is a string inside an object.
  if (auto err = response.find("error"); err != response.end()) {
    std::string message = "error desconocido";
    if (err->is_object()) {
      auto m = err->find("message");
      if (m != err->end() && m->is_string()) message = m->get<std::string>();
    }
    throw McpError("MCP returned an error: " + message);
  }
  if (auto result = response.find("result"); result != response.end()) return *result;
  throw McpError("MCP response without result");
}

std::unique_ptr<McpConnection> start_mcp_connection(const WikiProjectPaths& paths, const fs::path& trust_store,
                                                    const std::atomic<bool>* cancelled, Clock::time_point until) {
  // Must stay ahead of the spawn, since starting the child runs code from the project folder.
  require_wiki_trust(paths, trust_store);
  ::signal(SIGPIPE, SIG_IGN);  // a server that died must give a write error, not end us
  fs::path launcher = strip_verbatim_prefix(paths.launcher);
  fs::path root = strip_verbatim_prefix(paths.root);
  const auto& node = node_program();
  if (!node) throw McpError("Could not start Morvane MCP with Node: node was not found on PATH");
  // Owned from here on, so each throw below also destroys the connection and its child object.
  auto conn = std::make_unique<McpConnection>();
  try {
    conn->child = std::make_unique<platform::PipedChild>(*node, std::vector<std::string>{launcher.string(), "mcp/server.js"},
                                                         root, child_environment(root));
  } catch (const std::exception& e) {
    throw McpError(std::string("Could not start Morvane MCP with Node: ") + e.what());
  }
  // Done before the first request: a server that fills its standard error pipe during start-up
  // would block and never answer "initialize".
  int err = conn->child->take_stderr_fd();
  if (err >= 0) drain_mcp_stderr(err);

  Json init_params = {{"capabilities", Json::object()},
                      {"clientInfo", {{"name", "parlova"}, {"version", PARLOVA_VERSION}}},
                      {"protocolVersion", kProtocol}};
  Json init;
  try {
    init = mcp_request(*conn, 0, "initialize", init_params, cancelled, until);
  } catch (const McpError& e) {
    throw McpError(std::string("MCP initialize: ") + e.what());
  }
  auto version = init.is_object() ? init.find("protocolVersion") : init.end();
  // is_object comes first because the iterator is only meaningful for an object. A server that
  // answers with another version is refused; there is no fallback to it.
  if (!init.is_object() || version == init.end() || !version->is_string() || version->get<std::string>() != kProtocol) {
    throw McpError("The Morvane MCP server did not accept protocol 2024-11-05");
  }
  // A notification has no id and gets no reply, so it is written directly instead of through
  // mcp_request. `broken` is not set on failure because the connection is discarded by the throw.
  try {
    Json note = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", Json::object()}};
    auto now = Clock::now();
    auto limit = until - now < conn->request_timeout ? until : now + conn->request_timeout;
    write_all(conn->child->stdin_fd(), message_line(note) + "\n", limit, cancelled);
  } catch (const Timeout&) {
    throw McpError("MCP initialized notification: Timeout sending MCP notification");
  } catch (const Cancelled&) {
    throw McpError("MCP initialized notification: cancelled");
  } catch (const std::exception& e) {
    throw McpError(std::string("MCP initialized notification: ") + e.what());
  }
  Json tools;
  try {
    // Id 0 can be used again because the answer to "initialize" has already been read.
    // mcp_call_tool numbers its requests from 1 when its counter starts at 0.
    tools = mcp_request(*conn, 0, "tools/list", Json::object(), cancelled, until);
  } catch (const McpError& e) {
    throw McpError(std::string("MCP tools/list: ") + e.what());
  }
  auto& names = conn->tools;
  if (tools.is_object()) {
    auto list = tools.find("tools");
    if (list != tools.end() && list->is_array()) {
      for (const auto& t : *list) {
        // Entries without a string name are skipped, not treated as a failure.
        if (t.is_object() && t.contains("name") && t["name"].is_string()) names.push_back(t["name"].get<std::string>());
      }
    }
  }
  // Only these two are demanded; the other names in kAllowedTools may be absent from conn->tools.
  for (const char* required : {"wiki_find", "wiki_read"}) {
    if (std::find(names.begin(), names.end(), required) == names.end()) {
      throw McpError(std::string("The Morvane server does not expose the required tool ") + required);
    }
  }
  return conn;
}

Json mcp_call_tool(McpConnection& conn, std::atomic<std::uint64_t>& next_request_id, const std::string& tool,
                   const Json& arguments, const std::atomic<bool>* cancelled, Clock::time_point until) {
  // Tests the fixed list, not conn.tools: an allowed tool that this server lacks is still sent,
  // and the server's answer decides. A refused name uses up no id.
  if (std::find(kAllowedTools.begin(), kAllowedTools.end(), tool) == kAllowedTools.end()) {
    throw McpError("Herramienta MCP fuera de allowlist");
  }
  // fetch_add returns the value before the increment, so a counter at 0 gives id 1. Being atomic,
  // it gives concurrent callers distinct ids.
  std::uint64_t id = next_request_id.fetch_add(1) + 1;
  return mcp_request(conn, id, "tools/call", {{"arguments", arguments}, {"name", tool}}, cancelled, until);
}

// Takes the result of mcp_call_tool. Items that are not text are passed over: for an image
// followed by a text item holding {"a":1}, the parsed {"a":1} is returned. Later text items are
// not tried when the first one is unusable.
Json parse_mcp_tool_result(const Json& result) {
  if (result.is_object()) {
    auto is_error = result.find("isError");
    if (is_error != result.end() && is_error->is_boolean() && is_error->get<bool>()) {
      throw McpError("The Morvane tool returned an error");
    }
    auto content = result.find("content");
    if (content != result.end() && content->is_array()) {
      for (const auto& item : *content) {
        if (!item.is_object()) continue;
        auto type = item.find("type");
        if (type == item.end() || !type->is_string() || type->get<std::string>() != "text") continue;
        auto text = item.find("text");
        // A text item without a string ends the search and leads to the "without text content"
        // error below.
        if (text == item.end() || !text->is_string()) break;
        try {
          return parse_json(text->get<std::string>());
        } catch (const std::exception&) {
          throw McpError("The Morvane tool returned invalid JSON");
        }
      }
    }
  }
  throw McpError("MCP tool response without text content");
}

// A snapshot only: the server may exit right after this returns true, and the next request then
// fails with an McpError.
bool mcp_connection_alive(McpConnection& conn) {
  return !conn.broken && conn.child && !conn.child->exit_status();
}

}  // namespace parlova
