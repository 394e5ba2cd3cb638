/*
 * Maps the failure texts of linked folders to short codes and packs both into the JSON the page
 * reads. A text is compared with known wordings first and judged by its system error number last,
 * so a wording changed where it is thrown must change here too. For a stored folder row the status
 * decides whether the code speaks of the root or of the files inside. The home-folder expansion
 * and the overlap failure throw texts that the same mapping recognises.
 */
#include "kb/linked_errors.h"

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "errors.h"
#include "kb/linked_scan.h"
#include "platform/paths.h"

namespace parlova::kb {
namespace {

// The system error number an "… (os error N)" text ends with; 0 when it has none.
int os_error_number(std::string_view text) {
  // The last tag in the text counts, and what follows the number is ignored: "Permission denied
  // (os error 13)" gives 13. Missing digits or a number too large for an int give 0, like a text
  // without the tag.
  constexpr std::string_view kTag = "(os error ";
  auto at = text.rfind(kTag);
  if (at == std::string_view::npos) return 0;
  int n = 0;
  const char* first = text.data() + at + kTag.size();
  auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), n);
  return ec == std::errc() && ptr != first ? n : 0;
}

bool starts_with(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

constexpr std::string_view kRelative = "relative paths are not accepted, give the full path: ";
constexpr std::string_view kOtherHome = "a path starting with ~ and a user name is not supported, give the full path: ";
constexpr std::string_view kOverlap = "linked folders may not overlap within a project";

Json opt_code(const std::string& code) { return code.empty() ? Json(nullptr) : Json(code); }

}  // namespace

std::string linked_error_code(std::string_view text) {
  if (starts_with(text, kRelative)) return "relativePath";
  if (starts_with(text, kOtherHome)) return "otherHome";
  if (starts_with(text, kOverlap)) return "overlap";
  if (text == "linked root cannot be a symlink or junction") return "symlink";
  if (text == "linked source is not a directory") return "notFolder";
  if (starts_with(text, "This folder belongs to the system itself")) return "systemFolder";
  if (text == "Proyecto RAG no encontrado") return "wikiGone";
  if (text == "Query returned no rows" || text == "linked folder not found") return "folderGone";
  if (text == "linked root was replaced by a symlink or junction") return "rootReplaced";
  if (text == "linked root no longer resolves to its registered path") return "rootMoved";
  if (text == "database or disk is full") return "diskFull";
  // Tested before the error number, so a model failure that also carries one is not taken for a
  // problem of the folder.
  if (text.find("could not load the local RAG model") != std::string_view::npos) return "searchModel";
  switch (os_error_number(text)) {
    case 0:
      return "failed";
    case ENOENT:
    case ENOTDIR:
      return "notFound";
    case EACCES:
    case EPERM:
      return "denied";
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return "diskFull";
    default:
      return "unreadable";
  }
}

// With the text "Permission denied (os error 13)", an unavailable folder gets "denied", while a
// folder in status "error" gets "files".
std::string linked_row_error_code(std::string_view status, const std::optional<std::string>& last_error) {
  if (!last_error || last_error->empty()) return {};
  std::string code = linked_error_code(*last_error);
  if (code == "searchModel") return code;
  // A root the sync could not use makes the folder unavailable; any other error of a sync is
  // about files inside it, whatever the first one's text.
  if (status == "unavailable") return code == "failed" ? "unreadable" : code;
  return "files";
}

Json linked_folder_json(const RagLinkedFolder& folder) {
  Json j = to_json(folder);
  j["errorCode"] = opt_code(linked_row_error_code(folder.status, folder.last_error));
  return j;
}

Json linked_folder_error(const std::string& text, const std::optional<std::string>& typed_path) {
  Json j = Json::object();
  j["kind"] = std::string(kLinkedFolderErrorKind);
  j["code"] = linked_error_code(text);
  j["message"] = text;
  if (typed_path) j["path"] = *typed_path;
  return j;
}

std::string expand_home_folder(const std::string& typed) {
  if (typed.empty() || typed.front() != '~') return typed;
  if (typed.size() > 1 && typed[1] != '/') fail(std::string(kOtherHome) + typed);
  auto home = platform::profile_dir();
  // Without a known home the path cannot be made absolute, so it fails with the wording of a
  // relative one.
  if (!home) fail(std::string(kRelative) + typed);
  // The rest is empty or starts with "/", so the home's trailing slashes go when something
  // follows: home "/" and "~/notes" give "/notes", while "~" alone keeps "/".
  std::string rest = typed.substr(1);
  std::string out = home->string();
  while (!out.empty() && out.back() == '/' && !rest.empty()) out.pop_back();
  return out + rest;
}

void fail_overlap(const std::string& linked_path, const std::string& new_path) {
  namespace fs = std::filesystem;
  Json j = linked_folder_error(std::string(kOverlap));
  // The root "/" has no last component, so the whole path is given as the name.
  std::string name = fs::path(linked_path).filename().string();
  j["folder"] = name.empty() ? linked_path : name;
  // Whether the new folder lies inside the linked one (its documents are already there) or
  // holds it.
  j["inside"] = path_is_within(new_path, linked_path);
  throw CommandError(std::string(kOverlap), std::move(j));
}

}  // namespace parlova::kb
