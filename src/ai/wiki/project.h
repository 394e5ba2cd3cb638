#pragma once
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace parlova {

// Failures of resolving a companion project or of checking a path; the text is shown as is.
struct WikiError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Canonical paths of one companion project, found from a knowledge project's linked folder.
// linked_folder lies within wiki_dir; launcher is a regular file within root.
struct WikiProjectPaths {
  std::filesystem::path root;
  std::filesystem::path wiki_dir;
  std::filesystem::path linked_folder;
  std::filesystem::path launcher;
};

// Whether `path` lies within `folder`, compared on whole components (a path lies within itself).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// Throws WikiError with the reason when the folder is not inside a companion project's wiki.
WikiProjectPaths resolve_wiki_project(const std::filesystem::path& linked_folder);

// A page path the server wrote relative to wiki/, with "/" separators and no leading "./";
// throws WikiError for anything that could leave the wiki folder.
std::string normalize_wiki_relpath(const std::string& page);

// The page's existing path relative to wiki_dir, when it lies within the linked folder.
std::string check_returned_path(const std::string& page, const WikiProjectPaths& paths);

// Drops the Windows extended-length prefix; other paths come back unchanged.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// Trust in a project's own scripts. What Node.js runs at a server's start is the launcher's
// folder and the project's mcp/ folder, so the fingerprint covers both, file by file
// (bounded in count and bytes). It is kept per launcher in an owner-only file; a project
// whose fingerprint changed since it was trusted is untrusted again.
std::filesystem::path wiki_trust_store_path();  // in the settings folder
std::string wiki_fingerprint(const WikiProjectPaths& paths);
// The first 16 hex digits in groups of four, for a person to compare.
std::string short_fingerprint(const std::string& fingerprint);
// The program and arguments that start the project's server, in its root folder.
std::vector<std::string> wiki_server_command(const WikiProjectPaths& paths, const std::filesystem::path& node);
// The same as one line a shell would read as those words, for the user to judge before
// trusting the project: each word quoted unless made only of characters no shell reads
// specially (quote_for_shell).
std::string wiki_server_command_line(const WikiProjectPaths& paths, const std::filesystem::path& node);
std::string quote_for_shell(const std::string& word);
bool wiki_project_trusted(const WikiProjectPaths& paths, const std::filesystem::path& store);
// Trusts the project as it is now. With `shown` (the fingerprint the user was shown), refuses
// when the project changed in the meantime, so that what is trusted is what was seen.
void trust_wiki_project(const WikiProjectPaths& paths, const std::filesystem::path& store,
                        const std::string& shown = "");
// Throws WikiError with the text for the user when the project is not trusted.
void require_wiki_trust(const WikiProjectPaths& paths, const std::filesystem::path& store);

}  // namespace parlova
