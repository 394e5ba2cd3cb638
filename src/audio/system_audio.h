#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>

#include "audio/audio_host.h"
#include "util/json.h"

namespace parlova {

class App;

// The error of a system-audio capture: the start command's error value and the payload of
// "system-audio-error".
struct CaptureError {
  std::string capture_id;
  std::string phase;  // "startup" or "runtime"
  std::string code;   // "busy", "no_output_device", "stream_start_failed", "stream_runtime_failed"
  bool recoverable = true;
  std::string message;

  Json to_json() const;
};

// What a started capture delivers; the start command's result and "system-audio-info".
struct SystemAudioInfo {
  std::string capture_id;
  std::uint32_t input_sample_rate = 0;

  Json to_json() const;
};

using CaptureStartResult = std::variant<SystemAudioInfo, CaptureError>;

struct CaptureTimings {
  // How long a start waits for the capture thread to report.
  std::chrono::milliseconds start_limit{15000};
  // How long a stop or a failed start waits for a capture thread to end before leaving it
  // to end on its own (a thread stuck in the sound system must not hang the caller).
  std::chrono::milliseconds worker_grace{5000};
  // How often an idle capture thread looks for a stop.
  std::chrono::milliseconds poll{50};
};

enum class CapturePhase { Idle, Starting, Running, Stopping };

struct CaptureLink;

// The one system-audio loopback capture of the program, idle at start. The shutdown
// sequence calls `stop_all`.
class SystemAudioCapture {
 public:
  SystemAudioCapture();  // on this machine's sound server
  explicit SystemAudioCapture(std::shared_ptr<AudioHost> host, CaptureTimings timings = {});
  ~SystemAudioCapture();
  SystemAudioCapture(const SystemAudioCapture&) = delete;
  SystemAudioCapture& operator=(const SystemAudioCapture&) = delete;

  // The sound system under the capture and the device list.
  std::shared_ptr<AudioHost> host();
  // Takes effect from the next start.
  void set_host(std::shared_ptr<AudioHost> host);
  void set_timings(CaptureTimings timings);

  CapturePhase phase();
  // Stops the capture that runs or is starting, whatever its id; returns once it has ended.
  void stop_all();

 private:
  friend CaptureStartResult start_system_capture(App& app, SystemAudioCapture& capture, const std::string& capture_id);
  friend void stop_system_capture(SystemAudioCapture& capture, const std::optional<std::string>& capture_id);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<AudioHost> host_;
  CaptureTimings timings_;
  CapturePhase phase_ = CapturePhase::Idle;
  std::string capture_id_;
  std::uint64_t ticket_ = 0;  // which start the current entry belongs to
  std::shared_ptr<CaptureLink> link_;
  std::thread worker_;  // while running
};

// Starts the loopback capture of the default output and waits until it plays, fails, or the
// time limit passes. Never throws for a sound-system failure; the result says what happened.
CaptureStartResult start_system_capture(App& app, SystemAudioCapture& capture, const std::string& capture_id);

// Stops the capture with this id, or any capture when none is given; a capture that is still
// starting is cancelled. Never fails.
void stop_system_capture(SystemAudioCapture& capture, const std::optional<std::string>& capture_id);

CaptureError report_capture_start_failure(const std::string& capture_id, const AudioError& error);

// Emits a non-empty block as the next "system-audio-chunk" of the capture.
void emit_system_audio_chunk(App& app, const std::string& capture_id, std::atomic<std::uint64_t>& sequence,
                             std::span<const std::int16_t> block);

// The JSON text of a "system-audio-chunk" payload.
std::string system_audio_chunk_text(const std::string& capture_id, std::uint64_t sequence,
                                    std::span<const std::int16_t> block);

}  // namespace parlova
