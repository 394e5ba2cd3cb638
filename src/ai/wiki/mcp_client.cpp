/*
 * Runs the wiki's server as a child process and exchanges JSON-RPC messages with it, one per line,
 * over its standard input and output. start_mcp_connection checks trust, starts the child and does
 * the handshake; then mcp_call_tool sends calls through mcp_request, and parse_mcp_tool_result
 * unpacks their answers. The connection keeps unread bytes and a half-read line between calls, and
 * serves one request at a time. A failure that leaves the exchange in an unknown state marks it
 * broken, and mcp_request refuses it from then on.
 */
#include "ai/wiki/mcp_client.h"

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
#include <mutex>
#include <string_view>
#include <thread>

namespace parlova {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// mcp_call_tool checks this list before it sends anything, so a tool missing here is refused even
// when the server offers it.
constexpr std::array<const char*, 6> kAllowedTools = {"wiki_find",  "wiki_read",  "wiki_grep",
                                                      "wiki_tree", "wiki_stats", "wiki_domain_bundle"};

// Thrown inside a request for the texts that get the "Error reading MCP: " prefix.
struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// These three carry no text and do not derive from std::exception, so a handler for that type lets
// them through. Whoever calls the reading and writing helpers must catch them by name and turn
// them into an McpError.
struct Timeout {};
struct Cancelled {};
struct Oversized {};

// Together with the next limit this keeps the server's last words to roughly 50 times 400 bytes,
// about 20 kB, however much it prints. A longer line loses its end.
constexpr std::size_t kStderrKeptLines = 50;
constexpr std::size_t kStderrLineMax = 400;
constexpr int kMaxToolPages = 20;

// Members in ascending key order, compact, one line.
std::string message_line(const Json& object) {
  nlohmann::json sorted = nlohmann::json::parse(object.dump());  // std::map-backed: keys sorted
  // Line feeds inside strings are written as escapes, so the one the caller appends is the sole
  // one and marks the end of the message. Invalid UTF-8 throws instead of being sent.
  return sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// Waits for `fd` to be ready in slices, so that a cancel is seen within a short time.
void wait_fd(int fd, short events, Clock::time_point deadline, const std::atomic<bool>* cancelled) {
  for (;;) {
    // The cancel is tested before the time, so when both apply the caller sees a cancel.
    if (cancelled && cancelled->load()) throw Cancelled{};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw Timeout{};
    pollfd p{fd, events, 0};
    // With 250 ms left the slices are 100, 100 and 50 ms.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    // A closed or failed descriptor counts as ready too; the read or write that follows finds out
    // which it was.
    if (r > 0) return;
    if (r < 0 && errno != EINTR) throw ReadError(std::strerror(errno));
  }
}

// A pipe may take just a part: if 4096 of 10000 bytes went out, the next round goes on at 4096. An
// exception can leave half a message in the pipe, after which the connection must not be used for
// another.
void write_all(int fd, const std::string& bytes, Clock::time_point deadline, const std::atomic<bool>* cancelled) {
  if (fd < 0) throw ReadError("the server's input is closed");
  std::size_t done = 0;
  while (done < bytes.size()) {
    wait_fd(fd, POLLOUT, deadline, cancelled);
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw ReadError(std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string exit_suffix(McpConnection& conn) {
  // The process usually ends right after closing its output; give it a moment.
  std::optional<int> status;
  // Up to 100 waits of 10 ms, so about one second, on top of the request's own deadline; it ends
  // as soon as the status is known.
  for (int i = 0; i < 100 && !(status = conn.child->exit_status()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!status) return "";
  if (WIFEXITED(*status)) return " (exit code: " + std::to_string(WEXITSTATUS(*status)) + ")";
  if (WIFSIGNALED(*status)) return " (signal: " + std::to_string(WTERMSIG(*status)) + ")";
  return "";
}

// Reads one line. Returns nothing when the output ended with nothing gathered.
std::optional<std::string> read_line(McpConnection& conn, Clock::time_point deadline,
                                     const std::atomic<bool>* cancelled) {
  // `pending_line` holds the start of the current line, `read_buffer` the bytes not yet looked at.
  // Both live in the connection, so what follows the line feed serves the next call: from "a\nb"
  // this returns "a" and keeps "b".
  for (;;) {
    auto nl = conn.read_buffer.find('\n');
    std::size_t take = nl == std::string::npos ? conn.read_buffer.size() : nl;
    // Checked before appending, so `pending_line` cannot outgrow the limit; a line of exactly
    // kMcpMaxLine bytes still passes.
    if (conn.pending_line.size() + take > kMcpMaxLine) {
      // Drop the rest of the line, so that the next message starts clean.
      conn.pending_line.clear();
      for (;;) {
        auto end = conn.read_buffer.find('\n');
        if (end != std::string::npos) {
          conn.read_buffer.erase(0, end + 1);
          // Thrown once the line feed has been consumed, which is why the caller may keep the
          // connection after this error.
          throw Oversized{};
        }
        conn.read_buffer.clear();
        wait_fd(conn.child->stdout_fd(), POLLIN, deadline, cancelled);
        char buf[8192];
        ssize_t n = ::read(conn.child->stdout_fd(), buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) throw ReadError("MCP response line exceeds size limit");
        conn.read_buffer.assign(buf, static_cast<std::size_t>(n));
      }
    }
    conn.pending_line.append(conn.read_buffer, 0, take);
    if (nl != std::string::npos) {
      conn.read_buffer.erase(0, nl + 1);
      std::string line = std::move(conn.pending_line);
      conn.pending_line.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // These bytes are in `pending_line` now. Left here, they would be appended a second time when
    // the read below is interrupted and the loop starts over.
    conn.read_buffer.clear();
    wait_fd(conn.child->stdout_fd(), POLLIN, deadline, cancelled);
    char buf[8192];
    ssize_t n = ::read(conn.child->stdout_fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw ReadError(std::strerror(errno));
    }
    if (n == 0) {
      // At the end of the output an unfinished line is still returned; the call after it finds
      // nothing gathered and reports the end.
      if (conn.pending_line.empty()) return std::nullopt;
      std::string line = std::move(conn.pending_line);
      conn.pending_line.clear();
      return line;
    }
    conn.read_buffer.assign(buf, static_cast<std::size_t>(n));
  }
}

// Reads standard error to its end, keeping only its last lines (bounded), so the server
// never blocks on it and a failed start can say why.
void drain_mcp_stderr(int fd, std::shared_ptr<McpStderrTail> tail) {
  // The thread is detached and may outlive the connection, so it shares ownership of `tail`
  // instead of referring to it. It also owns `fd` and closes it at the end.
  std::thread([fd, tail] {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Locked after the read, not around it: a silent server would otherwise keep suffix waiting
      // for the lock.
      std::lock_guard g(tail->mutex);
      for (ssize_t i = 0; i < n; ++i) {
        char c = buf[i];
        if (c == '\n') {
          tail->lines.push_back(std::move(tail->partial));
          tail->partial.clear();
          if (tail->lines.size() > kStderrKeptLines) tail->lines.erase(tail->lines.begin());
        } else if (tail->partial.size() < kStderrLineMax) {
          // Control characters become blanks, since the text ends up inside a one-line error
          // message.
          tail->partial += (static_cast<unsigned char>(c) < 0x20 && c != '\t') ? ' ' : c;
        }
      }
    }
    ::close(fd);
    std::lock_guard g(tail->mutex);
    if (!tail->partial.empty()) tail->lines.push_back(std::move(tail->partial));
    // Set after the last partial line was stored, so whoever waits for the end sees the complete
    // tail.
    tail->ended = true;
    tail->ended_cv.notify_all();
  }).detach();
}

void send_line(McpConnection& conn, const Json& message, Clock::time_point deadline, const std::atomic<bool>* cancelled) {
  write_all(conn.child->stdin_fd(), message_line(message) + "\n", deadline, cancelled);
}

// The server asked something of us while we wait for our answer: answer at once, so that
// neither side waits on the other.
void answer_server_request(McpConnection& conn, const Json& request, Clock::time_point deadline,
                           const std::atomic<bool>* cancelled) {
  // The id goes back as it came, text or number, because the server matches its answer by it. Both
  // "id" and "method" must be present, as indexing a const object does not add a missing member;
  // mcp_request checks them first.
  Json reply = {{"id", request["id"]}, {"jsonrpc", "2.0"}};
  const auto& method = request["method"];
  if (method.is_string() && method.get<std::string>() == "ping") {
    reply["result"] = Json::object();
  } else {
    reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
  }
  send_line(conn, reply, deadline, cancelled);
}

// What the server may see of our environment, by name.
bool passed_to_server(std::string_view name) {
  // A variable that is neither listed here nor of the XDG form below is withheld from the server.
  // That form needs something between "XDG_" and "_HOME", nine characters together, hence the
  // length test.
  static const std::string_view exact[] = {
      "PATH", "HOME", "LANG", "TMPDIR",
      // the user's proxies, in both spellings that tools read
      "http_proxy", "https_proxy", "no_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY",
      // Node.js's own
      "NODE_PATH", "NODE_OPTIONS",
      // the XDG base folders other than the *_HOME ones
      "XDG_RUNTIME_DIR", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS",
  };
  for (auto e : exact) {
    if (name == e) return true;
  }
  // XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME and any later one
  return name.size() > 9 && name.substr(0, 4) == "XDG_" && name.substr(name.size() - 5) == "_HOME";
}

}  // namespace

std::vector<std::string> mcp_server_environment(const fs::path& root, const std::vector<std::string>& ours) {
  std::vector<std::string> env;
  // Views into the strings of `ours`, valid because that list does not change during the loop.
  std::vector<std::string_view> taken;
  for (const auto& entry : ours) {
    const auto eq = entry.find('=');
    // Entries without "=" or with an empty name are dropped.
    if (eq == std::string::npos || eq == 0) continue;
    const std::string_view name(entry.data(), eq);
    // The first of a repeated name counts, as getenv reads it.
    if (!passed_to_server(name) || std::find(taken.begin(), taken.end(), name) != taken.end()) continue;
    taken.push_back(name);
    env.push_back(entry);
  }
  // This name is not among those passed on, so a value from our own environment cannot stand
  // beside this one.
  env.push_back("MORVANE_PROJECT_DIR=" + root.string());
  return env;
}

namespace {

std::vector<std::string> child_environment(const fs::path& root) {
  std::vector<std::string> ours;
  // The array ends with a null pointer, and `environ` itself may be null.
  for (char** e = environ; e && *e; ++e) ours.emplace_back(*e);
  return mcp_server_environment(root, ours);
}

}  // namespace

// The first entry is the one offered in the handshake; the server may answer with another of the
// list.
const std::vector<std::string> kMcpProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// Waits up to `wait` for the drain thread to reach the end, releasing the lock meanwhile; zero
// takes what is there. The result starts with its own separator, or is empty when nothing useful
// was printed, so callers can append it as it is.
std::string McpStderrTail::suffix(std::chrono::milliseconds wait) {
  std::unique_lock g(mutex);
  ended_cv.wait_for(g, wait, [&] { return ended; });
  std::vector<std::string> kept;
  auto all = lines;
  if (!partial.empty()) all.push_back(partial);
  for (const auto& l : all) {
    auto first = l.find_first_not_of(" \t");
    if (first == std::string::npos) continue;                     // blank
    if (l.compare(first, 3, "at ") == 0) continue;                // a stack frame
    if (l.rfind("Node.js v", 0) == 0) continue;                   // the runtime's signature
    kept.push_back(l.substr(first));
  }
  if (kept.empty()) return "";
  // Node prints the error's own line among its source excerpt and details; prefer it.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (it->find("Error") != std::string::npos) return "; the server said: " + *it;
  }
  std::string out;
  // Without an error line the last three are joined: from a, b, c, d comes "b | c | d".
  for (std::size_t i = kept.size() > 3 ? kept.size() - 3 : 0; i < kept.size(); ++i) {
    out += (out.empty() ? "" : " | ") + kept[i];
  }
  return "; the server said: " + out;
}

std::optional<fs::path> node_program() {
  // A path found is kept for the process; a failure is not, so that Node.js installed while
  // the program runs is found by the next wiki without a restart.
  static std::mutex lock;
  static std::optional<fs::path> node;
  std::lock_guard guard(lock);
  if (!node) {
    if (auto found = platform::find_program("node")) {
      std::error_code ec;
      auto c = fs::canonical(*found, ec);
      // When the link cannot be resolved, the path as found is used.
      node = ec ? *found : c;
    }
  }
  return node;
}

// Sends one request and reads until the answer with its id arrives, serving the server's own
// requests on the way. Not meant for two requests at once on a connection: answers with a
// different id are thrown away. Errors the server reports leave the connection usable; timeouts,
// cancels and read failures do not.
Json mcp_request(McpConnection& conn, std::uint64_t id, const std::string& method, const Json& params,
                 const std::atomic<bool>* cancelled, Clock::time_point until) {
  if (conn.broken) throw McpError("Error reading MCP: the connection was abandoned");
  Json request = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  std::string line;
  try {
    // Built before the sending starts, so parameters that cannot be written as JSON fail this
    // request without marking the connection broken.
    line = message_line(request) + "\n";
  } catch (const std::exception& e) {
    throw McpError(e.what());
  }
  auto now = Clock::now();
  // The earlier of the two limits: with `until` 5 s away and a timeout of 30 s, 5 s remain. It is
  // fixed once for the whole exchange, so notifications in between do not prolong it.
  auto deadline = until - now < conn.request_timeout ? until : now + conn.request_timeout;
  Json response;
  try {
    write_all(conn.child->stdin_fd(), line, deadline, cancelled);
    for (;;) {
      auto got = read_line(conn, deadline, cancelled);
      if (!got) {
        // Waiting for the exit status first also gives the drain thread time to collect the last
        // error lines.
        std::string why = "Morvane MCP closed stdout" + exit_suffix(conn);
        if (conn.stderr_tail) why += conn.stderr_tail->suffix(std::chrono::milliseconds(500));
        throw ReadError(why);
      }
      // A blank line from a server that is still talking carries nothing; wait for the next.
      if (got->empty()) continue;
      Json parsed;
      try {
        parsed = parse_json(*got);
      } catch (const std::exception& e) {
        // A line that is not JSON ends the connection through the ReadError handler below, whereas
        // valid JSON other than an object is merely skipped.
        throw ReadError(e.what());
      }
      if (!parsed.is_object()) continue;
      // Tested before the id, because the server numbers its own requests and one may carry the
      // same number as ours.
      if (parsed.contains("method")) {
        // The server's own request (with an id) or a notification (without).
        if (parsed.contains("id")) answer_server_request(conn, parsed, deadline, cancelled);
        continue;
      }
      auto it = parsed.find("id");
      // An id sent back as text does not match; the wait then goes on until the deadline.
      if (it != parsed.end() && it->is_number_unsigned() && it->get<std::uint64_t>() == id) {
        response = std::move(parsed);
        break;
      }
    }
  } catch (const Oversized&) {
    // `broken` stays unset, as read_line has already skipped to the next message. Should the long
    // line not have been our answer, the real one arrives later and is dropped for its id.
    throw McpOversized("Error reading MCP: MCP response line exceeds size limit");
  } catch (const Timeout&) {
    // The request may be half written or its answer half read, so the next one could not rely on a
    // clean start.
    conn.broken = true;
    throw McpError("Timeout esperando respuesta MCP");
  } catch (const Cancelled&) {
    conn.broken = true;
    throw McpError("cancelled");
  } catch (const ReadError& e) {
    conn.broken = true;
    throw McpError(std::string("Error reading MCP: ") + e.what());
  }
  // Looked at before "result", so an answer with both counts as an error.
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

namespace {

// Used when the caller brings no counter, and shared by the handshakes that do so.
std::atomic<std::uint64_t> g_handshake_ids{0};

bool speaks(const std::string& version) {
  return std::find(kMcpProtocolVersions.begin(), kMcpProtocolVersions.end(), version) != kMcpProtocolVersions.end();
}

// The handshake on a started server. Throws McpError with the texts for the user.
void mcp_handshake(McpConnection& conn, std::atomic<std::uint64_t>& ids, const std::vector<std::string>& required,
                   const std::atomic<bool>* cancelled, Clock::time_point until) {
  // No capabilities are announced, in keeping with answer_server_request, which turns down
  // everything but "ping".
  Json init_params = {{"capabilities", Json::object()},
                      {"clientInfo", {{"name", "parlova"}, {"version", PARLOVA_VERSION}}},
                      {"protocolVersion", kMcpProtocolVersions.front()}};
  Json init;
  try {
    // Id 0 is free for this step because the counters hand out the value after the increment, so
    // they begin at 1.
    init = mcp_request(conn, 0, "initialize", init_params, cancelled, until);
  } catch (const McpError& e) {
    throw McpError(std::string("MCP initialize: ") + e.what());
  }
  auto version = init.is_object() ? init.find("protocolVersion") : init.end();
  // The object test must come first: for other shapes `version` is just an end iterator and must
  // not be read.
  if (!init.is_object() || version == init.end() || !version->is_string() || !speaks(version->get<std::string>())) {
    throw McpError("The Morvane MCP server did not accept protocol " + kMcpProtocolVersions.front());
  }
  conn.protocol_version = version->get<std::string>();
  try {
    // The protocol wants this notice before normal requests. It has no id and gets no answer, so
    // it is written directly, with a deadline worked out here as mcp_request would do.
    Json note = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", Json::object()}};
    auto now = Clock::now();
    auto limit = until - now < conn.request_timeout ? until : now + conn.request_timeout;
    send_line(conn, note, limit, cancelled);
  } catch (const Timeout&) {
    // Unlike in mcp_request, `broken` is not set here; start_mcp_connection discards the
    // connection when the handshake throws.
    throw McpError("MCP initialized notification: Timeout sending MCP notification");
  } catch (const Cancelled&) {
    throw McpError("MCP initialized notification: cancelled");
  } catch (const std::exception& e) {
    throw McpError(std::string("MCP initialized notification: ") + e.what());
  }
  // The list may come in pages; a bounded number of them is followed.
  auto& names = conn.tools;
  Json params = Json::object();
  std::vector<std::string> cursors;
  for (int page = 0; page < kMaxToolPages; ++page) {
    Json tools;
    try {
      tools = mcp_request(conn, ids.fetch_add(1) + 1, "tools/list", params, cancelled, until);
    } catch (const McpError& e) {
      throw McpError(std::string("MCP tools/list: ") + e.what());
    }
    // An unexpected shape just ends the listing; the check of required tools below decides whether
    // the names gathered so far suffice.
    if (!tools.is_object()) break;
    auto list = tools.find("tools");
    if (list != tools.end() && list->is_array()) {
      for (const auto& t : *list) {
        if (t.is_object() && t.contains("name") && t["name"].is_string()) names.push_back(t["name"].get<std::string>());
      }
    }
    auto next = tools.find("nextCursor");
    if (next == tools.end() || !next->is_string()) break;
    auto cursor = next->get<std::string>();
    if (std::find(cursors.begin(), cursors.end(), cursor) != cursors.end()) break;  // a server going round
    cursors.push_back(cursor);
    params = {{"cursor", cursor}};
  }
  // A required tool that would come after the last page followed counts as missing.
  for (const auto& tool : required) {
    if (std::find(names.begin(), names.end(), tool) == names.end()) {
      throw McpError("The Morvane server does not expose the required tool " + tool);
    }
  }
}

}  // namespace

std::unique_ptr<McpConnection> start_mcp_connection(const WikiProjectPaths& paths, const fs::path& trust_store,
                                                    const std::atomic<bool>* cancelled, Clock::time_point until,
                                                    std::atomic<std::uint64_t>* next_request_id,
                                                    const std::vector<std::string>& required_tools) {
  // Comes before the launch, so that if it throws, no process has been started.
  require_wiki_trust(paths, trust_store);
  ::signal(SIGPIPE, SIG_IGN);  // a server that died must give a write error, not end us
  fs::path launcher = strip_verbatim_prefix(paths.launcher);
  fs::path root = strip_verbatim_prefix(paths.root);
  const auto node = node_program();
  if (!node) throw McpError("Could not start Morvane MCP with Node: node was not found on PATH");
  auto conn = std::make_unique<McpConnection>();
  auto command = wiki_server_command(paths, *node);
  try {
    // The first element of `command` is the program, which is passed on its own, so the arguments
    // begin at the second.
    conn->child = std::make_unique<platform::PipedChild>(
        *node, std::vector<std::string>(command.begin() + 1, command.end()), root, child_environment(root));
  } catch (const std::exception& e) {
    throw McpError(std::string("Could not start Morvane MCP with Node: ") + e.what());
  }
  int err = conn->child->take_stderr_fd();
  // Taking the descriptor makes us responsible for it, and the drain thread closes it. It starts
  // before the handshake, as a server stuck on a full error pipe would not answer.
  if (err >= 0) {
    conn->stderr_tail = std::make_shared<McpStderrTail>();
    drain_mcp_stderr(err, conn->stderr_tail);
  }
  try {
    mcp_handshake(*conn, next_request_id ? *next_request_id : g_handshake_ids, required_tools, cancelled, until);
  } catch (const McpError& e) {
    // mcp_request adds the server's words itself when the output was closed; the search below
    // keeps them from being quoted twice.
    std::string why = e.what();
    // A server that is still running had its say already; one that ended is given a moment.
    if (conn->stderr_tail && why.find("; the server said: ") == std::string::npos) {
      bool ended = conn->child->exit_status().has_value();
      why += conn->stderr_tail->suffix(std::chrono::milliseconds(ended ? 300 : 0));
    }
    throw McpError(why);
  }
  return conn;
}

Json mcp_call_tool(McpConnection& conn, std::atomic<std::uint64_t>& next_request_id, const std::string& tool,
                   const Json& arguments, const std::atomic<bool>* cancelled, Clock::time_point until) {
  if (std::find(kAllowedTools.begin(), kAllowedTools.end(), tool) == kAllowedTools.end()) {
    throw McpError("Herramienta MCP fuera de allowlist");
  }
  // fetch_add returns the old value: a counter at 7 yields id 8 and stands at 8 afterwards, so
  // threads sharing it get different ids.
  std::uint64_t id = next_request_id.fetch_add(1) + 1;
  return mcp_request(conn, id, "tools/call", {{"arguments", arguments}, {"name", tool}}, cancelled, until);
}

// Gives the JSON held as text in the first item of type "text": content
// [{"type":"text","text":"{\"a\":1}"}] yields {"a":1}. Later items are not looked at.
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
        // A text item without its text ends the search and leads to the error at the bottom.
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

// True just for this moment: the server may end right afterwards, so the next request can still
// fail and its McpError must be handled.
bool mcp_connection_alive(McpConnection& conn) {
  return !conn.broken && conn.child && !conn.child->exit_status();
}

}  // namespace parlova
