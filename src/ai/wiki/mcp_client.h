#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/wiki/project.h"
#include "platform/process.h"
#include "util/json.h"

namespace parlova {

// A failure talking to the companion tool's server; the text is shown as is.
struct McpError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A response line over kMcpMaxLine. The rest of the line was read and dropped, so the
// connection stays usable and the caller may go on without that one answer.
struct McpOversized : McpError {
  using McpError::McpError;
};

// The protocol versions this client speaks, newest first; the first is the one offered.
extern const std::vector<std::string> kMcpProtocolVersions;

// The last lines the server wrote on its standard error, kept for the error the user sees.
struct McpStderrTail {
  std::mutex mutex;
  std::condition_variable ended_cv;
  std::vector<std::string> lines;
  std::string partial;
  bool ended = false;
  // "; the server said: a | b" with at most the last few lines, or "" when it said nothing.
  // Waits up to `wait` for the stream to end, since a dying server's last words come late.
  std::string suffix(std::chrono::milliseconds wait);
};

constexpr std::size_t kMcpMaxLine = 2 * 1024 * 1024;

// One live server speaking MCP over its standard streams, one JSON object per line.
struct McpConnection {
  std::unique_ptr<platform::PipedChild> child;
  std::string read_buffer;   // bytes read from stdout past the line being assembled
  std::string pending_line;  // the current line, until its line feed arrives
  // Set when a request was abandoned half-way (time out, cancel, broken pipe): the server's
  // input or output may hold half a message, so the connection is never used again.
  bool broken = false;
  std::chrono::milliseconds request_timeout{12000};
  // The tools the server offered at the start, as it named them.
  std::vector<std::string> tools;
  // The protocol version the server answered with.
  std::string protocol_version;
  std::shared_ptr<McpStderrTail> stderr_tail;
};

// No outer deadline: a request waits its own time limit only.
constexpr std::chrono::steady_clock::time_point kMcpNoDeadline = std::chrono::steady_clock::time_point::max();

// Starts the project's server with Node.js and completes the handshake. The project must
// have been trusted (trust_store); an untrusted one fails before anything is run. A cancel
// or the caller's deadline (`until`) during the handshake ends the server. "initialize" is
// request 0 of the session; the pages of "tools/list" take their ids from `next_request_id`
// (null: the process's own counter), so that no id repeats within a session. A failure
// after the server started carries the last lines of its standard error.
std::unique_ptr<McpConnection> start_mcp_connection(const WikiProjectPaths& paths,
                                                    const std::filesystem::path& trust_store,
                                                    const std::atomic<bool>* cancelled = nullptr,
                                                    std::chrono::steady_clock::time_point until = kMcpNoDeadline,
                                                    std::atomic<std::uint64_t>* next_request_id = nullptr,
                                                    const std::vector<std::string>& required_tools = {"wiki_find",
                                                                                                      "wiki_read"});

// One request; its result, or McpError. `cancelled`, when given, is checked while waiting
// ("cancelled"); the wait ends at the request's own limit or at `until`, whichever comes
// first ("Timeout esperando respuesta MCP"). Only a message without "method" is a response;
// the server's own requests met meanwhile are answered at once ("ping" with an empty
// result, any other with "method not found") and its notifications are skipped.
Json mcp_request(McpConnection& conn, std::uint64_t id, const std::string& method, const Json& params,
                 const std::atomic<bool>* cancelled = nullptr,
                 std::chrono::steady_clock::time_point until = kMcpNoDeadline);

// A call of one of the allowed tools, numbered from `next_request_id`.
Json mcp_call_tool(McpConnection& conn, std::atomic<std::uint64_t>& next_request_id, const std::string& tool,
                   const Json& arguments, const std::atomic<bool>* cancelled = nullptr,
                   std::chrono::steady_clock::time_point until = kMcpNoDeadline);

// The tool's answer: the JSON inside the first text item of a call's result.
Json parse_mcp_tool_result(const Json& result);

// True while the server runs and the connection is usable.
bool mcp_connection_alive(McpConnection& conn);

// The environment the project's server starts with: from ours (`ours`, "NAME=value" as in
// environ) what Node.js and the user's network need (PATH, HOME, LANG, TMPDIR, the proxy
// settings in both cases, NODE_PATH and NODE_OPTIONS, the XDG folders), then
// MORVANE_PROJECT_DIR set to `root`. Nothing else: the program's own secrets (the device
// token, API keys) stay out.
std::vector<std::string> mcp_server_environment(const std::filesystem::path& root,
                                                const std::vector<std::string>& ours);

// The absolute path of `node` on PATH. Once found it is kept for the process; while it is
// not found, every call looks again. Thread-safe.
std::optional<std::filesystem::path> node_program();

}  // namespace parlova
