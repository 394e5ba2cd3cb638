#pragma once
// The folder assistant: the user's language model files a recording into a folder, or
// reorganises folders on a request in plain words through three tools over the folder tree.
// Suggesting changes nothing; organising changes the database one tool call at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ai/providers/chat.h"
#include "folders.h"
#include "util/json.h"

namespace parlova {
class Db;
}

namespace parlova::ai {

using ProviderFactory = std::function<std::shared_ptr<const ChatProvider>()>;

// How one model call of the assistant runs: its time limit and the worker it streams on.
struct AssistantRun {
  std::chrono::milliseconds limit{60000};
  std::function<void(std::function<void()>)> spawn;  // a detached thread when not given
};

struct ModelReply {
  bool ok = false;
  std::string text;   // the whole reply, trimmed, when ok (may be empty)
  std::string error;  // "timeout", the stream's failure text, or the text of an error event
};

// Runs the provider's stream and gathers its pieces into one reply, through a channel of 64
// slots. A failure of the stream itself wins over an error event the collector saw.
ModelReply collect_provider_reply(std::shared_ptr<const ChatProvider> provider, ChatRequest request,
                                  const AssistantRun& run);
// The one model call of the assistant: the reply with white space removed at both ends.
ModelReply ask_folder_model(std::shared_ptr<const ChatProvider> provider, std::string system, std::string user,
                            std::uint32_t max_tokens, float temperature, const AssistantRun& run);

// [{"id","parentId","path"},...] compactly, in the order given; "" if it cannot be written.
std::string folders_to_json(const std::vector<Folder>& folders);

struct FolderSuggestion {
  std::optional<std::string> folder_id;
  std::string folder_path;
  std::optional<std::string> new_folder_name;
  std::optional<std::string> parent_id;
  bool operator==(const FolderSuggestion&) const = default;
};
Json to_json(const FolderSuggestion& s);

// The folder a reply names (checked against `folders`), or nothing when the reply is unusable.
std::optional<FolderSuggestion> parse_folder_suggestion(std::string_view reply, const std::vector<Folder>& folders);

// "English" or "Spanish", after the process-wide prompt language.
std::string assistant_answer_language();
std::string suggestion_system_text(const std::string& language);
std::string organizer_system_text(const std::string& language);

// A folder for a recording that has none, or nothing (no such recording, already filed, no
// transcript, or no usable answer). Throws CommandError with database and provider failures.
std::optional<FolderSuggestion> suggest_recording_folder(Db& db, const ProviderFactory& make_provider,
                                                         const std::string& recording_id, const AssistantRun& run = {});

// ---- the organiser -------------------------------------------------------------------

struct ListFolders {
  bool operator==(const ListFolders&) const = default;
};
struct CreateFolder {
  std::string name;
  std::optional<std::string> parent_id;
  bool operator==(const CreateFolder&) const = default;
};
struct MoveRecordings {
  std::vector<std::string> ids;
  std::optional<std::string> folder_id;
  bool operator==(const MoveRecordings&) const = default;
};
using FolderToolCall = std::variant<ListFolders, CreateFolder, MoveRecordings>;

std::optional<FolderToolCall> parse_folder_tool_call(std::string_view reply);
std::string tool_name(const FolderToolCall& call);

struct ToolOutcome {
  std::string text;
  bool changed = false;
};

// The recordings the model may act on: the ids of the listing it was shown.
struct ShownRecordings {
  std::string text;                // the compact JSON list sent to the model
  std::vector<std::string> ids;    // the ids in it
};
// The 300 newest recordings as [{"date","folderId","id","title"},...]; "[]" when they cannot be read.
ShownRecordings recordings_for_assistant(Db& db);

// Executes a call under the database lock; throws CommandError on failure. A move only
// touches recordings in `shown`.
ToolOutcome apply_folder_tool_call(Db& db, const FolderToolCall& call, const std::vector<std::string>& shown);
// As apply_folder_tool_call, with a failure turned into {"error": text} and no change.
ToolOutcome run_folder_tool_call(Db& db, const FolderToolCall& call, const std::vector<std::string>& shown);

struct OrganizeStep {
  std::string tool;
  std::string summary;
};
struct OrganizeResult {
  std::string message;
  std::vector<OrganizeStep> steps;
  bool changed = false;
};
Json to_json(const OrganizeResult& r);

inline constexpr int kOrganizerTurns = 6;

// Lets the model carry out `request` with the tools, at most six turns. Throws CommandError
// with the model call's failure or "empty response"; changes made before stay.
OrganizeResult assistant_organize(Db& db, const ProviderFactory& make_provider, const std::string& request,
                                  const AssistantRun& run = {});

}  // namespace parlova::ai
