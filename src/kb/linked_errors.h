#pragma once
// Linked-folder failures as the page reads them. The core keeps its own texts (the log and
// the folder rows hold them as they are); beside them goes a code that the page words in the
// interface language, with what the sentence may name: the path as it was typed, the name of
// a folder the user linked.
#include <optional>
#include <string>
#include <string_view>

#include "kb/store.h"
#include "util/json.h"

namespace parlova::kb {

// The kind every linked-folder failure value carries.
inline constexpr std::string_view kLinkedFolderErrorKind = "linkedFolder";

// The code of a failure text of a link, an unlink or a sync.
std::string linked_error_code(std::string_view text);
// The code of a folder row's last error: a root the sync could not use ('unavailable'), or
// files that could not be read. Empty for no error.
std::string linked_row_error_code(std::string_view status, const std::optional<std::string>& last_error);

// A folder as the page reads it: its row, with "errorCode" for its last error.
Json linked_folder_json(const RagLinkedFolder& folder);

// {"kind": "linkedFolder", "code", "message": text, "path"?: as typed}
Json linked_folder_error(const std::string& text, const std::optional<std::string>& typed_path = std::nullopt);

// A leading "~" (alone or before "/") is the home folder, as every file dialog takes it.
// "~name" (another user's home) is refused in words.
std::string expand_home_folder(const std::string& typed);

// The overlap of a new folder with one the project already links: its text, with the other
// folder's name and which holds which.
[[noreturn]] void fail_overlap(const std::string& linked_path, const std::string& new_path);

}  // namespace parlova::kb
