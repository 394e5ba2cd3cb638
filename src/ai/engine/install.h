#pragma once
// Installing the local engine: a system-wide install is adopted as it is; otherwise the
// engine's Linux archive for this machine is downloaded from the engine project's newest
// release (or from a release folder the environment names), checked against the SHA-256 the
// release publishes beside it while it streams, and unpacked into a staging folder, which
// takes the runtime folder's place in one rename once it is complete. Nothing is unpacked
// before the digest matched, and the runtime folder is never seen half written: an unpacking
// that fails, or a process killed at any moment, leaves nothing behind that could pass for an
// installed engine.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/engine/local_engine.h"

namespace parlova {

// {"kind", "label", "downloaded", "total"}: the payload of "engine:progress" (kind
// "engine") and "engine:model-progress" (kind "model").
Json engine_progress(const std::string& kind, const std::string& label, std::uint64_t downloaded, std::uint64_t total);

// "amd64" or "arm64" for this machine; throws EngineError on other machines.
std::string engine_arch();
// The names this machine's archive may have in a release, the preferred first: newer
// releases compress it with zstd ("ollama-linux-<arch>.tar.zst"), older ones with gzip
// ("ollama-linux-<arch>.tgz"); some offer both.
std::vector<std::string> engine_archive_names();

// This machine's archive in a release, as its checksum file lists it.
struct ReleaseArchive {
  std::string name;
  std::string digest;  // 64 lowercase hexadecimal digits
};
// The first of engine_archive_names() that `listing` (a checksum file) gives a digest for;
// nothing when it lists none of them.
std::optional<ReleaseArchive> pick_engine_archive(std::string_view listing);

// The tag a latest-release redirect points at: what follows the last "/tag/" of `location`
// (an address or a path), when it is a plain tag name; empty otherwise.
std::string release_tag_from(std::string_view location);
// The release folder to install from: EngineOptions::download_base when it is set, else the
// newest release's folder, "<releases_base>/download/<tag>", with the tag read from the
// redirect of "<releases_base>/latest". Throws EngineError: "download init: " when the
// releases page cannot be reached, "latest release: " when it names no release.
std::string engine_release_folder();

// Finds the digest of `file` in a checksum file of "<hex>  <name>" lines (the name may
// start with "./" or "*"); empty when the file is not listed.
std::string checksum_for(std::string_view listing, std::string_view file);

// Installs the engine unless one is there. Emits "engine:progress". Throws EngineError.
void install_engine(LocalEngine& engine, const EngineEvents& emit);

// Unpacks an archive into `staging`, a new empty folder: every member must stay inside it
// (no absolute path, no "..", no device or fifo), and once all are written every link is
// followed through the tree on disk, chains of links included, and must stay inside too.
// The archive is a tar stream compressed with gzip or zstd; the error texts name it "tgz"
// either way. On failure `staging` may hold part of the archive. Throws EngineError:
// "open archive: ", "read tgz: ", "tgz entry: ", "extract tgz: ", "unsafe path in Ollama tgz".
void extract_engine_archive(const std::filesystem::path& archive, const std::filesystem::path& staging);

// Folders named so start beside the runtime folder while an installation unpacks.
inline constexpr const char* kEngineStagingPrefix = ".runtime-staging-";
// A new empty staging folder in `engine` (the engine folder). Throws EngineError "mkdir: ".
std::filesystem::path new_engine_staging(const std::filesystem::path& engine);

// Removes what an installation cut short left in the engine folder: staging folders and
// ".partial" downloads. Run at start, before any installation can begin. Never fails.
void sweep_engine_leftovers();

}  // namespace parlova
