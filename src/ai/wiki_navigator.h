#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ai/mcp_client.h"
#include "ai/wiki_project.h"

namespace parlova {

// One live server for one linked folder, with the linked-folders signature of the knowledge
// project it was started under.
struct WikiSession {
  std::unique_ptr<McpConnection> connection;
  std::string signature;
};

constexpr std::size_t kMaxWikiSessions = 3;

// Servers of the companion tool by canonical linked folder. A navigation holds `mutex` from
// choosing its connection to its end, so each server has at most one request in flight.
struct WikiNavigatorState {
  std::timed_mutex mutex;
  std::map<std::filesystem::path, WikiSession> sessions;
  // Numbers the tool calls of the whole process; the first call gets 1.
  std::atomic<std::uint64_t> next_request_id{0};
};

// With `mutex` held: the live connection for the folder when its signature still holds,
// else a new one (replacing the old, and one other when three already run).
McpConnection& choose_wiki_connection(std::map<std::filesystem::path, WikiSession>& sessions,
                                      const WikiProjectPaths& paths, const std::string& signature,
                                      const std::filesystem::path& trust_store);

}  // namespace parlova
