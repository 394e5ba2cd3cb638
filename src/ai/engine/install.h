#pragma once
// Installing the local engine: a system-wide install is adopted as it is; otherwise the
// engine's Linux archive for this machine is downloaded from one pinned release, checked
// against the SHA-256 the release publishes beside it while it streams, and unpacked into
// a staging folder, which takes the runtime folder's place in one rename once it is complete.
// Nothing is unpacked before the digest matched, and the runtime folder is never seen half
// written: an unpacking that fails, or a process killed at any moment, leaves nothing behind
// that could pass for an installed engine.

#include <filesystem>
#include <string>

#include "ai/engine/local_engine.h"

namespace parlova {

// {"kind", "label", "downloaded", "total"}: the payload of "engine:progress" (kind
// "engine") and "engine:model-progress" (kind "model").
Json engine_progress(const std::string& kind, const std::string& label, std::uint64_t downloaded, std::uint64_t total);

// "amd64" or "arm64" for this machine; throws EngineError on other machines.
std::string engine_arch();
// The archive's file name in the release: "ollama-linux-<arch>.tgz".
std::string engine_archive_name();

// Finds the digest of `file` in a checksum file of "<hex>  <name>" lines (the name may
// start with "./" or "*"); empty when the file is not listed.
std::string checksum_for(std::string_view listing, std::string_view file);

// Installs the engine unless one is there. Emits "engine:progress". Throws EngineError.
void install_engine(LocalEngine& engine, const EngineEvents& emit);

// Unpacks an archive into `staging`, a new empty folder: every member must stay inside it
// (no absolute path, no "..", no device or fifo), and once all are written every link is
// followed through the tree on disk, chains of links included, and must stay inside too.
// On failure `staging` may hold part of the archive. Throws EngineError: "open archive: ",
// "read tgz: ", "tgz entry: ", "extract tgz: ", "unsafe path in Ollama tgz".
void extract_engine_archive(const std::filesystem::path& archive, const std::filesystem::path& staging);

// Folders named so start beside the runtime folder while an installation unpacks.
inline constexpr const char* kEngineStagingPrefix = ".runtime-staging-";
// A new empty staging folder in `engine` (the engine folder). Throws EngineError "mkdir: ".
std::filesystem::path new_engine_staging(const std::filesystem::path& engine);

// Removes what an installation cut short left in the engine folder: staging folders and
// ".partial" downloads. Run at start, before any installation can begin. Never fails.
void sweep_engine_leftovers();

}  // namespace parlova
