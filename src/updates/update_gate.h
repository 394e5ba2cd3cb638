#pragma once
#include <memory>
#include <mutex>

namespace parlova {

inline constexpr const char* kCaptureInProgress = "Cannot install while a capture is active or still being saved.";
inline constexpr const char* kCheckFailed = "Could not check for updates. Try again.";
// No usable device token is held: trying again cannot help until one is put in place.
inline constexpr const char* kCheckNeedsDeviceToken = "Checking for updates needs a device token.";
inline constexpr const char* kNoPendingUpdate = "Check for updates again before installing.";
inline constexpr const char* kDownloadFailed = "Could not download or verify the update. No file was installed.";
inline constexpr const char* kInstallFailed = "Could not install the update.";
inline constexpr const char* kCannotVerify =
    "This build of Parlova cannot verify updates (it was built without the release key), so it does not install "
    "them. Install the new version from the Parlova website.";

struct GateFlags {
  bool capture_busy = false;
  bool capture_active = false;
  bool capture_saving = false;
  bool installing = false;
};

// Keeps installs and recordings apart. Refusals throw CommandError with kCaptureInProgress
// and change no flag. Once a holder failed while holding the lock, the gate refuses
// everything from then on.
class UpdateGate : public std::enable_shared_from_this<UpdateGate> {
 public:
  class CaptureGuard {
   public:
    CaptureGuard(CaptureGuard&& other) noexcept : gate_(std::move(other.gate_)), disarmed_(other.disarmed_) {
      other.disarmed_ = true;
    }
    CaptureGuard& operator=(CaptureGuard&&) = delete;
    ~CaptureGuard();

   private:
    friend class UpdateGate;
    explicit CaptureGuard(std::shared_ptr<UpdateGate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<UpdateGate> gate_;
    bool disarmed_ = false;
  };

  class InstallGuard {
   public:
    InstallGuard(InstallGuard&& other) noexcept : gate_(std::move(other.gate_)) {}
    InstallGuard& operator=(InstallGuard&&) = delete;
    ~InstallGuard();

   private:
    friend class UpdateGate;
    explicit InstallGuard(std::shared_ptr<UpdateGate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<UpdateGate> gate_;
  };

  static std::shared_ptr<UpdateGate> create() { return std::shared_ptr<UpdateGate>(new UpdateGate()); }

  CaptureGuard begin_capture(bool sessions_open, bool mirror_shows_capture);
  void mark_capture_saving(CaptureGuard guard);
  void release_capture();
  void set_capture_busy_flag(bool busy, bool sessions_open, bool mirror_shows_capture);
  InstallGuard begin_install(bool sessions_open, bool mirror_shows_capture);
  bool can_install(bool sessions_open, bool mirror_shows_capture);

  GateFlags flags();
  // Marks the gate untrustworthy, as when a holder failed with the lock held.
  void poison();

 private:
  UpdateGate() = default;
  bool refuses_install(bool sessions_open, bool mirror_shows_capture) const;

  std::mutex mutex_;
  GateFlags flags_;
  bool poisoned_ = false;
};

}  // namespace parlova
