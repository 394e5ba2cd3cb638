#pragma once
// Installing the local engine: a system-wide install is adopted as it is; otherwise the
// engine's Linux archive for this machine is downloaded from one pinned release, checked
// against the SHA-256 the release publishes beside it while it streams, and unpacked into
// the runtime folder. Nothing is unpacked before the digest matched, and an unpacking that
// fails leaves nothing behind that could pass for an installed engine.

#include <filesystem>
#include <string>

#include "ai/local_engine.h"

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

// Unpacks an archive into `dest` (created when missing): every member must stay inside it
// (no absolute path, no "..", no link whose target leads out, no device or fifo). Members
// are written to a fresh folder beside `dest` first and moved in only when the whole archive
// unpacked. Throws EngineError: "open archive: ", "read tgz: ", "tgz entry: ",
// "extract tgz: ", "unsafe path in Ollama tgz".
void extract_engine_archive(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace parlova
