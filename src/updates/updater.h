#pragma once
// The update machinery: the check against the maker's update address, the signed package
// and its install, behind the gate that keeps an install away from a recording.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/device_token.h"
#include "net/maker_api.h"
#include "util/json.h"
#include "util/secret.h"
#include "net/http_client.h"
#include "updates/update_gate.h"

namespace parlova {

class App;

// The update address below the API base; the placeholders are filled in at each check.
inline constexpr const char* kUpdatesPath = "v1/updates/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D";
// The file of the program at the top of an update package.
inline constexpr const char* kProgramFileName = "parlova";

// The release public key of this build: the base64 text of a minisign public-key file.
// Empty unless the build was given one; without it a check that finds a release says that
// this build cannot verify it ("canVerify": false), and an install is refused before any
// download.
std::string built_in_release_key();

// What a release manifest says about this platform's package.
struct ReleaseManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // as received
  std::string url;
  std::string signature;
  Json manifest;  // the whole answer, unknown keys included
};

// A release found by a check, with the credential of that check for its download.
struct PendingUpdate {
  ReleaseManifest release;
  std::shared_ptr<const Secret> authorization;  // "Bearer <token>"
  std::string api_origin;                       // the only origin the credential goes to
};

// Flushes the standard streams and ends the process with exit code 0.
[[noreturn]] void end_process_after_install();

// The arguments this process was started with, its own name left out.
std::vector<std::string> current_program_args();

// Starts `program` with `args` as a new process that first waits for this one to end (see
// platform::wait_for_restarted_predecessor), so that it never meets the old copy's
// single-instance lock or port. Throws std::runtime_error when it cannot be started.
void start_new_version(const std::filesystem::path& program, const std::vector<std::string>& args);

// The update state of the process.
struct UpdatesManager {
  std::string endpoint;  // the API base joined with kUpdatesPath
  std::shared_ptr<UpdateGate> gate = UpdateGate::create();

  std::mutex pending_mutex;
  std::optional<PendingUpdate> pending_update;
  std::mutex install_lock;  // one install at a time; a second waits for the first to end

  // Settings and hooks, fixed at start-up (tests replace them).
  std::string public_key = built_in_release_key();
  std::function<std::optional<Secret>()> device_token = current_device_token;
  // The installed program's folder; empty means the folder of the running executable.
  std::optional<std::filesystem::path> install_dir;
  // Which redirects the check and the download follow: to https addresses only.
  net::RedirectPolicy redirects = net::RedirectPolicy::Https;
  // Runs after a successful install, before the process ends: the shutdown sequence.
  std::function<void()> before_exit;
  // Starts the installed version once the shutdown sequence ran, with the arguments this
  // copy was started with; a failure is logged and the process still ends.
  std::vector<std::string> program_args = current_program_args();
  std::function<void(const std::filesystem::path& program, const std::vector<std::string>& args)> start_program =
      start_new_version;
  // Ends the process after a successful install; by default with exit code 0 at once.
  std::function<void()> end_process = end_process_after_install;
};

std::shared_ptr<UpdatesManager> new_updates_manager();

// The two readings every gate decision takes first: whether a recording session is open and
// whether the widget's mirror shows a capture.
struct GateReadings {
  bool sessions_open;
  bool mirror_shows_capture;
};

// The pieces of the update check and install, each usable on its own.

// The update address for an API base; nothing when the base is not an absolute URL.
std::optional<std::string> update_endpoint(const std::string& base);
// "Bearer <token>", or nothing when the token is blank or cannot travel in a header.
std::optional<Secret> bearer_header_value(std::string_view token);
// Throws std::runtime_error naming what is wrong with the manifest.
ReleaseManifest parse_release_manifest(const Json& body);
bool is_rfc3339_date_time(std::string_view text);
// At most 16384 bytes, cut at a character boundary.
std::string cut_notes(std::string notes);
// The version named in a signature's trusted comment against the release's version.
bool signed_version_matches(std::string_view signed_version, std::string_view release_version);
// Throws std::runtime_error unless `package` carries a valid signature by `public_key` for
// `version`.
void verify_release_signature(const std::string& public_key, const std::string& signature, std::string_view version,
                              std::string_view package);

// updates_check: UpdateInfo (with "canVerify": false when the build has no release key), or CommandError with the check's failure text:
// kCheckNeedsDeviceToken when no usable device token is held (nothing is sent), else kCheckFailed.
Json check_for_update(UpdatesManager& manager);
// updates_get_status.
Json build_update_status(const UpdatesManager& manager, GateReadings readings);
// updates_install: returns only when the process was not ended (never in production);
// throws CommandError with the install's failure texts.
void install_pending_update(UpdatesManager& manager, App& app, const std::function<GateReadings()>& readings);

}  // namespace parlova
