#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/wiki_project.h"
#include "platform/process.h"
#include "util/json.h"

namespace parlova {

// A failure talking to the companion tool's server; the text is shown as is.
struct McpError : std::runtime_error {
  using std::runtime_error::runtime_error;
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
};

// No outer deadline: a request waits its own time limit only.
constexpr std::chrono::steady_clock::time_point kMcpNoDeadline = std::chrono::steady_clock::time_point::max();

// Starts the project's server with Node.js and completes the handshake. The project must
// have been trusted (trust_store); an untrusted one fails before anything is run. A cancel
// or the caller's deadline (`until`) during the handshake ends the server.
std::unique_ptr<McpConnection> start_mcp_connection(const WikiProjectPaths& paths,
                                                    const std::filesystem::path& trust_store,
                                                    const std::atomic<bool>* cancelled = nullptr,
                                                    std::chrono::steady_clock::time_point until = kMcpNoDeadline);

// One request; its result, or McpError. `cancelled`, when given, is checked while waiting
// ("cancelled"); the wait ends at the request's own limit or at `until`, whichever comes
// first ("Timeout esperando respuesta MCP").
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

// The absolute path of `node`, looked up on PATH once per process.
const std::optional<std::filesystem::path>& node_program();

}  // namespace parlova
