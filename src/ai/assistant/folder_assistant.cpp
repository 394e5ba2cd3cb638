/*
 * Asks a chat model where recordings belong, either with one question that proposes a folder for a
 * single recording, or in a loop that carries out the model's JSON replies as folder tools on the
 * database. Both go through ask_folder_model, which has the provider stream on a worker and
 * gathers the text until a deadline. The JSON is cut out of any surrounding prose and checked
 * before use: a suggested folder id must be in the folder list, and only recordings listed to the
 * model can be moved. Model failures go to fail, while tool failures are handed back to the model
 * as text.
 */
#include "ai/assistant/folder_assistant.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "ai/providers/prompt_language.h"
#include "storage/database.h"
#include "storage/recordings_table.h"
#include "errors.h"
#include "util/text_util.h"

namespace parlova::ai {

namespace {

constexpr std::size_t kReplySlots = 64;
constexpr std::size_t kTranscriptExcerpt = 3000;
constexpr std::size_t kFolderNameLimit = 80;
constexpr std::size_t kShownRecordings = 300;
// These two limits bound what each organiser turn adds to the conversation, which is sent again in
// full on the next turn.
constexpr std::size_t kQuotedReply = 600;
constexpr std::size_t kQuotedResult = 6000;
constexpr std::size_t kStepSummary = 200;

// The limit counts code points, not bytes, so 80 accented letters stay 80 letters and no character
// is split. The text goes through lossy_utf8 first because model output need not be valid UTF-8.
std::string cut_chars(std::string_view text, std::size_t count) {
  std::string valid = lossy_utf8(text);
  return std::string(first_code_points(valid, count));
}

std::string trimmed(std::string_view text) {
  std::string valid = lossy_utf8(text);
  return std::string(trim_unicode_whitespace(valid));
}

// The text from the first "{" to the last "}", both included.
std::optional<std::string_view> object_span(std::string_view reply) {
  // Prose around the object is dropped, but two objects in one reply, as in {"a":1} or {"b":2},
  // give a single span covering both, which read_object then refuses as invalid JSON.
  auto open = reply.find('{');
  auto close = reply.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  return reply.substr(open, close - open + 1);
}

// Thrown from the parse callback to abandon a reply nested too deeply; read_object catches it, so
// it never reaches a caller.
struct TooDeep {};

// A JSON object read from a model's reply, with the keys that stood twice at its top level.
struct ReadObject {
  Json value;
  std::set<std::string> repeated;
};

// Repeated keys are noted during the parse because the finished object holds each key once and no
// longer shows them. Only depth 1 counts: {"a":{"a":0}} has no repeat.
std::optional<ReadObject> read_object(std::string_view text) {
  ReadObject out;
  std::set<std::string> seen;
  try {
    out.value = Json::parse(text.begin(), text.end(), [&](int depth, Json::parse_event_t event, Json& parsed) {
      // Throwing ends the parse at once, whereas returning false would only discard the value and
      // read on.
      if (depth > static_cast<int>(kMaxJsonDepth)) throw TooDeep{};
      if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!seen.insert(key).second) out.repeated.insert(key);
      }
      return true;
    });
  } catch (const Json::exception&) {
    return std::nullopt;
  } catch (const TooDeep&) {
    return std::nullopt;
  }
  if (!out.value.is_object()) return std::nullopt;
  return out;
}

// A key of a reply that is a text, null, or absent; anything else spoils the reply.
bool read_optional_text(const Json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  // The output is left untouched here, so a caller that starts with an empty optional sees absent
  // and null alike.
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The pointer refers into the given vector, so it holds only while that vector lives and is not
// changed; an unknown id gives null.
const Folder* folder_by_id(const std::vector<Folder>& folders, const std::string& id) {
  for (const auto& f : folders) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

// Without a spawn function the task runs on a detached thread that nobody joins, so it must own or
// share everything it uses and hold no reference to the caller's locals.
void spawn_worker(const AssistantRun& run, std::function<void()> task) {
  if (run.spawn) {
    run.spawn(std::move(task));
  } else {
    std::thread(std::move(task)).detach();
  }
}

}  // namespace

// ---- the model call ------------------------------------------------------------------

ModelReply collect_provider_reply(std::shared_ptr<const ChatProvider> provider, ChatRequest request,
                                  const AssistantRun& run) {
  // Shared between the caller and the worker through a shared_ptr, because after a timeout the
  // caller returns while the worker may still be running and will write its result here later.
  struct StreamEnd {
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
    ChatResult result;
  };
  auto end = std::make_shared<StreamEnd>();
  auto [sender, receiver] = make_chat_channel(kReplySlots);
  CancelSignal cancel;
  // One deadline covers both the streaming and the wait for the worker's end; it is not extended
  // when an event arrives.
  const auto deadline = std::chrono::steady_clock::now() + run.limit;

  spawn_worker(run, [provider, request = std::move(request), events = std::move(sender), wake = cancel.receiver(),
                     end]() mutable {
    ChatResult result;
    try {
      result = provider->stream_chat(std::move(request), std::move(events), wake);
    } catch (const std::exception& e) {
      result = std::string(e.what());
    }
    events.release();
    {
      // The result and the flag are set under one lock, so a waiter that sees finished also sees
      // the final result.
      std::lock_guard lock(end->mutex);
      end->result = std::move(result);
      end->finished = true;
    }
    end->cv.notify_all();
  });

  ModelReply out;
  std::optional<std::string> event_error;
  bool timed_out = false;
  for (;;) {
    auto event = receiver.recv_until(deadline, timed_out);
    // A missing event ends the loop just as Done does. Neither proves success yet: the worker's
    // own result is still awaited below.
    if (timed_out || !event || event->kind == ChatEvent::Kind::Done) break;
    if (event->kind == ChatEvent::Kind::Error) {
      event_error = std::move(event->text);
      break;
    }
    out.text += event->text;
  }
  // Whatever the stream still sends is not wanted; its sends must not wait for room.
  receiver.close();

  std::optional<std::string> stream_error;
  if (!timed_out) {
    std::unique_lock lock(end->mutex);
    // The predicate is tested before waiting, so a worker that finished earlier is not missed, and
    // a spurious wake-up does not count as the end.
    if (!end->cv.wait_until(lock, deadline, [&] { return end->finished; })) {
      timed_out = true;
    } else {
      stream_error = end->result;
    }
  }
  // After a timeout this signals the worker that may still be streaming; on the other path the
  // worker has already finished.
  cancel.fire();

  // The order sets which error is reported: a timeout first, then the worker's result, then an
  // error event from the stream. After any of them the partial text is dropped, so text is only
  // present when ok is true.
  if (timed_out) {
    out.error = "timeout";
  } else if (stream_error) {
    out.error = *stream_error;
  } else if (event_error) {
    out.error = *event_error;
  } else {
    out.ok = true;
  }
  if (!out.ok) out.text.clear();
  return out;
}

ModelReply ask_folder_model(std::shared_ptr<const ChatProvider> provider, std::string system, std::string user,
                            std::uint32_t max_tokens, float temperature, const AssistantRun& run) {
  auto reply = collect_provider_reply(std::move(provider),
                                      ChatRequest{std::move(system), std::move(user), max_tokens, temperature}, run);
  // A reply of nothing but whitespace becomes empty here and is still ok, so callers have to deal
  // with empty text themselves.
  if (reply.ok) reply.text = trimmed(reply.text);
  return reply;
}

// ---- folder list and suggestion ------------------------------------------------------

std::string folders_to_json(const std::vector<Folder>& folders) {
  // An exception while the list is built or written gives an empty text instead of failing the
  // caller, so the prompt then simply names no folders.
  try {
    Json list = Json::array();
    for (const auto& f : folders) {
      Json entry = Json::object();
      entry["id"] = f.id;
      entry["parentId"] = f.parent_id ? Json(*f.parent_id) : Json(nullptr);
      entry["path"] = folder_path_names(folders, f.id);
      list.push_back(std::move(entry));
    }
    return to_json_text(list);
  } catch (const std::exception&) {
    return "";
  }
}

Json to_json(const FolderSuggestion& s) {
  Json out = Json::object();
  out["folderId"] = s.folder_id ? Json(*s.folder_id) : Json(nullptr);
  out["folderPath"] = s.folder_path;
  out["newFolderName"] = s.new_folder_name ? Json(*s.new_folder_name) : Json(nullptr);
  out["parentId"] = s.parent_id ? Json(*s.parent_id) : Json(nullptr);
  return out;
}

std::optional<FolderSuggestion> parse_folder_suggestion(std::string_view reply, const std::vector<Folder>& folders) {
  auto span = object_span(reply);
  if (!span) return std::nullopt;
  auto read = read_object(*span);
  if (!read) return std::nullopt;
  // A key given twice leaves the model's choice ambiguous, so the whole reply is refused instead
  // of acting on one of the values. Repeats of other keys do not matter.
  for (const char* key : {"folderId", "newFolder", "parentId"}) {
    if (read->repeated.count(key)) return std::nullopt;
  }
  std::optional<std::string> folder_id, new_folder, parent_id;
  if (!read_optional_text(read->value, "folderId", folder_id) || !read_optional_text(read->value, "newFolder", new_folder) ||
      !read_optional_text(read->value, "parentId", parent_id)) {
    return std::nullopt;
  }

  // A known folder wins even if a new one is named as well. An unknown id is passed over, so the
  // reply can still count through newFolder; an empty object, the model's way of saying it is
  // unsure, ends as no suggestion.
  if (folder_id) {
    if (const Folder* f = folder_by_id(folders, *folder_id)) {
      return FolderSuggestion{f->id, folder_path_names(folders, f->id), std::nullopt, std::nullopt};
    }
  }
  if (!new_folder) return std::nullopt;
  // Trimming comes before the cut, so leading spaces do not use up the 80 characters, and a blank
  // name ends up empty and is refused.
  std::string name = cut_chars(trimmed(*new_folder), kFolderNameLimit);
  if (name.empty()) return std::nullopt;

  // An unknown parent turns the proposal into a top-level folder instead of spoiling it. With a
  // parent whose path is Clients, the name Acme gives Clients/Acme; without one, just Acme.
  if (parent_id && !folder_by_id(folders, *parent_id)) parent_id.reset();
  std::string path = parent_id ? folder_path_names(folders, *parent_id) + "/" + name : name;
  return FolderSuggestion{std::nullopt, std::move(path), std::move(name), std::move(parent_id)};
}

std::string assistant_answer_language() {
  return prompt_language() == PromptLanguage::Spanish ? "Spanish" : "English";
}

// The keys named in this text are those parse_folder_suggestion reads, so the two must change
// together.
std::string suggestion_system_text(const std::string& language) {
  return "You file call recordings into folders (projects). Reply with ONLY one JSON object: "
         "{\"folderId\":\"<existing id>\"} when an existing folder clearly fits, {\"newFolder\":\"<short name in " +
         language +
         ">\",\"parentId\":<existing id or null>} when a new folder would clearly help, or {} when unsure. "
         "Prefer existing folders. No prose.";
}

std::optional<FolderSuggestion> suggest_recording_folder(Db& db, const ProviderFactory& make_provider,
                                                         const std::string& recording_id, const AssistantRun& run) {
  auto recording = get_recording_by_id(db, recording_id);
  // An unknown recording, one already in a folder or one without a transcript returns before the
  // provider is made, so no model call is spent on it.
  if (!recording || recording->folder_id) return std::nullopt;
  std::string transcript = lossy_utf8(recording->transcription.value_or(""));
  if (trim_unicode_whitespace(transcript).empty()) return std::nullopt;

  // The same list goes into the prompt and into the parser, so the reply is judged against exactly
  // the folders the model was given.
  auto folders = folder_list_locked(db);
  auto provider = make_provider();
  std::string user = "Folders: " + folders_to_json(folders) + "\n\nTitle: " + lossy_utf8(recording->title) +
                     "\n\nTranscript (excerpt): " + std::string(first_code_points(transcript, kTranscriptExcerpt));
  auto reply = ask_folder_model(std::move(provider), suggestion_system_text(assistant_answer_language()),
                                std::move(user), 120, 0.0f, run);
  // A failed call is an error, whereas an answer that cannot be used is merely no suggestion.
  if (!reply.ok) fail(reply.error);
  return parse_folder_suggestion(reply.text, folders);
}

// ---- the organiser -------------------------------------------------------------------

std::string organizer_system_text(const std::string& language) {
  return "You organise a user's call recordings into folders (shown to the user as projects). To act, reply with "
         "ONLY one JSON object, no prose:\n"
         "{\"tool\":\"list_folders\"}\n"
         "{\"tool\":\"create_folder\",\"name\":\"Acme\",\"parentId\":null}\n"
         "{\"tool\":\"move_recordings\",\"ids\":[\"recording-id\"],\"folderId\":\"folder-id\"}  (folderId null = no "
         "folder)\n"
         "You get each tool result back and may call more tools. Use only recording ids from the list you are given "
         "and folder ids returned by the tools. Create a folder only when none fits. When finished, reply in " +
         language + " with a short plain-text summary of what you did (no JSON).";
}

std::optional<FolderToolCall> parse_folder_tool_call(std::string_view reply) {
  auto span = object_span(reply);
  if (!span) return std::nullopt;
  auto read = read_object(*span);
  if (!read) return std::nullopt;
  const Json& v = read->value;
  auto tool = v.find("tool");
  if (tool == v.end() || !tool->is_string()) return std::nullopt;
  const auto& name = tool->get_ref<const std::string&>();

  if (name == "list_folders") return ListFolders{};
  if (name == "create_folder") {
    auto n = v.find("name");
    if (n == v.end() || !n->is_string()) return std::nullopt;
    CreateFolder call{n->get<std::string>(), std::nullopt};
    if (!read_optional_text(v, "parentId", call.parent_id)) return std::nullopt;
    return call;
  }
  if (name == "move_recordings") {
    auto ids = v.find("ids");
    if (ids == v.end() || !ids->is_array()) return std::nullopt;
    MoveRecordings call;
    for (const auto& id : *ids) {
      // One id that is not a text refuses the whole call, so a malformed list never leads to a
      // partial move.
      if (!id.is_string()) return std::nullopt;
      call.ids.push_back(id.get<std::string>());
    }
    if (!read_optional_text(v, "folderId", call.folder_id)) return std::nullopt;
    return call;
  }
  return std::nullopt;
}

std::string tool_name(const FolderToolCall& call) {
  if (std::holds_alternative<ListFolders>(call)) return "list_folders";
  if (std::holds_alternative<CreateFolder>(call)) return "create_folder";
  // Whatever is not one of the two types above is reported as a move, so a new kind of call needs
  // its own test here.
  return "move_recordings";
}

// The text and the ids describe the same recordings: the text goes into the prompt, and the ids
// later limit what a move may touch.
ShownRecordings recordings_for_assistant(Db& db) {
  ShownRecordings out;
  Json list = Json::array();
  try {
    const auto rowids = recording_rowids_newest_first(db);
    std::vector<StoredRow> batch;
    // Rows come in batches, and next becomes the position read_stored_rows returns. The limit
    // counts listed recordings, so an unreadable row does not use up one of the 300 places.
    for (std::size_t next = 0; next < rowids.size() && out.ids.size() < kShownRecordings;) {
      batch.clear();
      next = read_stored_rows(db, rowids, next, batch, kListingBatch);
      for (const auto& row : batch) {
        if (out.ids.size() >= kShownRecordings) break;
        Recording r;
        try {
          r = recording_from_stored(row);
        } catch (const CommandError&) {
          continue;  // a row the library cannot read is not listed there either
        }
        Json entry = Json::object();
        entry["date"] = r.date;
        entry["folderId"] = r.folder_id ? Json(*r.folder_id) : Json(nullptr);
        entry["id"] = r.id;
        entry["title"] = r.title;
        list.push_back(std::move(entry));
        out.ids.push_back(r.id);
      }
    }
  } catch (const CommandError& e) {
    std::fprintf(stderr, "[assistant] the recordings could not be read: %s\n", e.what());
    // A failure partway drops what was gathered so far, leaving an empty list and no recording
    // that can be moved.
    out.ids.clear();
    list = Json::array();
  }
  try {
    out.text = to_json_text(list);
  } catch (const std::exception&) {
    out.text.clear();
    out.ids.clear();  // nothing was shown
  }
  return out;
}

ToolOutcome apply_folder_tool_call(Db& db, const FolderToolCall& call, const std::vector<std::string>& shown) {
  return db.with([&](sqlite3* conn) -> ToolOutcome {
    if (std::holds_alternative<ListFolders>(call)) return {folders_to_json(list_folders(conn)), false};
    if (const auto* create = std::get_if<CreateFolder>(&call)) {
      Folder f = create_folder(conn, create->name, create->parent_id, std::nullopt, std::nullopt);
      Json created = Json::object();
      created["id"] = f.id;
      created["name"] = f.name;
      Json out = Json::object();
      out["created"] = std::move(created);
      return {to_json_text(out), true};
    }
    const auto& move = std::get<MoveRecordings>(call);
    // Only recordings the model was shown, each once: an invented or repeated id moves nothing more.
    std::unordered_set<std::string> allowed(shown.begin(), shown.end());
    std::unordered_set<std::string> taken;
    std::vector<std::string> ids;
    for (const auto& id : move.ids) {
      // If the model asks for a, a and x while a and b were shown, only a is kept.
      if (allowed.count(id) && taken.insert(id).second) ids.push_back(id);
    }
    // The target is checked before the move and even when no ids are left. A null folder skips the
    // check, since it means taking recordings out of their folder.
    if (move.folder_id) require_folder(conn, *move.folder_id);
    std::uint64_t moved = ids.empty() ? 0 : assign_recordings_to_folder(conn, ids, move.folder_id);
    Json out = Json::object();
    out["moved"] = moved;
    return {to_json_text(out), moved > 0};
  });
}

// A failed tool becomes an error object the model can read and respond to on its next turn, so one
// bad call does not end the run. It never counts as a change.
ToolOutcome run_folder_tool_call(Db& db, const FolderToolCall& call, const std::vector<std::string>& shown) {
  std::string failure;
  try {
    return apply_folder_tool_call(db, call, shown);
  } catch (const CommandError& e) {
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  Json out = Json::object();
  out["error"] = lossy_utf8(failure);
  return {to_json_text(out), false};
}

Json to_json(const OrganizeResult& r) {
  Json steps = Json::array();
  for (const auto& s : r.steps) {
    Json step = Json::object();
    step["tool"] = s.tool;
    step["summary"] = s.summary;
    steps.push_back(std::move(step));
  }
  Json out = Json::object();
  out["message"] = r.message;
  out["steps"] = std::move(steps);
  out["changed"] = r.changed;
  return out;
}

OrganizeResult assistant_organize(Db& db, const ProviderFactory& make_provider, const std::string& request,
                                  const AssistantRun& run) {
  auto provider = make_provider();
  const std::string system = organizer_system_text(assistant_answer_language());
  const auto shown = recordings_for_assistant(db);
  // Each model call carries only a system text and one user text, so the history has to be kept by
  // appending to this string.
  std::string conversation = "Recordings: " + shown.text + "\n\nUser request: " + trimmed(request);

  OrganizeResult result;
  // If every turn is spent on tool calls, the loop ends without a closing message, and the result
  // carries just the steps and the changed flag.
  for (int turn = 0; turn < kOrganizerTurns; ++turn) {
    auto reply = ask_folder_model(provider, system, conversation, 600, 0.1f, run);
    // Failing here does not undo tool calls from earlier turns; their changes stay in the
    // database.
    if (!reply.ok) fail(reply.error);
    auto call = parse_folder_tool_call(reply.text);
    if (!call) {
      if (reply.text.empty()) fail("empty response");
      result.message = reply.text;
      return result;
    }
    auto outcome = run_folder_tool_call(db, *call, shown.ids);
    if (outcome.changed) result.changed = true;
    // The step keeps a short cut of the outcome for the caller, while the model gets a much longer
    // one below.
    result.steps.push_back({tool_name(*call), cut_chars(outcome.text, kStepSummary)});
    conversation += "\n\nAssistant: " + cut_chars(reply.text, kQuotedReply) +
                    "\nTool result: " + cut_chars(outcome.text, kQuotedResult);
  }
  return result;
}

}  // namespace parlova::ai
