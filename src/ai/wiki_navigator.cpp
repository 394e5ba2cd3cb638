/*
 * Hands out a running server connection for a linked folder, starting one when the stored one is
 * dead or was made under another signature. The reference points into the map, so it lasts only as
 * long as its entry.
 */
#include "ai/wiki_navigator.h"

namespace parlova {

McpConnection& choose_wiki_connection(std::map<std::filesystem::path, WikiSession>& sessions,
                                      const WikiProjectPaths& paths, const std::string& signature,
                                      const std::filesystem::path& trust_store) {
  const auto& key = paths.linked_folder;
  if (auto it = sessions.find(key); it != sessions.end()) {
    if (it->second.signature == signature && mcp_connection_alive(*it->second.connection)) {
      return *it->second.connection;
    }
    sessions.erase(it);  // ends its server
  }
  // The map is ordered by path, so this drops the smallest path, not the oldest session.
  if (sessions.size() >= kMaxWikiSessions) sessions.erase(sessions.begin());
  // Started before the map is touched: if it throws, no entry with a null connection is left for
  // the liveness check to dereference.
  auto conn = start_mcp_connection(paths, trust_store);
  auto& stored = sessions[key];
  stored.connection = std::move(conn);
  stored.signature = signature;
  return *stored.connection;
}

}  // namespace parlova
