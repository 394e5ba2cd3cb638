/*
 * Plays a sound system in memory so that audio capture can be tested without a device. The host
 * hands out devices, a device builds a stream, and each stream shares a control with the host,
 * through which a test delivers samples or errors. The script decides where a call throws, blocks
 * at a gate or delivers early. Counts and the latest control sit under the host's mutex, and its
 * condition variable wakes waiting tests. The script is read without that lock, so settle it
 * before other threads use the host.
 */
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_host.h"

namespace parlova::testing {

// A door a fake call waits at until the test opens it.
class Gate {
 public:
  // Opening is for good: a pass() that comes later returns at once, so one gate cannot hold a
  // second call after the first was let through.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Samples in one of the formats a fake stream can deliver.
struct FakeBuffer {
  SampleFormat format = SampleFormat::F32;
  std::vector<float> f32;
  std::vector<std::int16_t> i16;
  std::vector<std::uint16_t> u16;

  // The braces fill the members in order (format, f32, i16, u16), so these factories keep the
  // format in step with the one vector that has samples.
  static FakeBuffer floats(std::vector<float> v) { return {SampleFormat::F32, std::move(v), {}, {}}; }
  static FakeBuffer shorts(std::vector<std::int16_t> v) { return {SampleFormat::I16, {}, std::move(v), {}}; }
  static FakeBuffer ushorts(std::vector<std::uint16_t> v) { return {SampleFormat::U16, {}, {}, std::move(v)}; }

  // Points into this buffer's own vectors, so the view holds only while the buffer lives and its
  // samples stay unchanged. The length counts samples, not bytes: three shorts give 3.
  AudioBuffer view() const {
    switch (format) {
      case SampleFormat::I16: return {format, i16.data(), i16.size()};
      case SampleFormat::U16: return {format, u16.data(), u16.size()};
      default: return {format, f32.data(), f32.size()};
    }
  }
};

// The test's handle on the stream a capture built: it plays the layer's thread, one call at
// a time, and does nothing once the stream is released.
class FakeStreamControl {
 public:
  FakeStreamControl(AudioDataCallback on_data, AudioErrorCallback on_error)
      : on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  // The callback runs with the mutex held, so release() waits for a running delivery to end and
  // none starts after it. The callback must not call back into this control, since the mutex is
  // not recursive.
  void deliver(const FakeBuffer& buffer) {
    std::lock_guard lock(mutex_);
    if (!released_ && on_data_) on_data_(buffer.view());
  }
  void fail(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (!released_ && on_error_) on_error_(text);
  }
  bool released() {
    std::lock_guard lock(mutex_);
    return released_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    // Dropping the callbacks frees what they captured, even though the host may keep this control
    // as its latest.
    on_data_ = nullptr;
    on_error_ = nullptr;
  }

 private:
  std::mutex mutex_;
  AudioDataCallback on_data_;
  AudioErrorCallback on_error_;
  bool released_ = false;
};

// What a fake sound system answers and how it fails.
struct FakeAudioScript {
  bool has_output = true;
  std::optional<std::string> device_error;  // default_output_device throws
  StreamFormat format{48000, 1, SampleFormat::F32};
  std::optional<std::string> format_error;
  std::optional<std::string> build_error;
  // Thrown once the play was counted and the play gate passed; during_play is then not delivered.
  std::optional<std::string> play_error;
  std::shared_ptr<Gate> play_gate;             // play waits here
  std::shared_ptr<Gate> release_gate;          // releasing waits here
  std::vector<FakeBuffer> during_play;         // delivered before play returns
  std::optional<FakeBuffer> during_release;    // delivered as the stream is released

  std::vector<std::string> inputs;   // device names; "!" makes name() fail
  std::vector<std::string> outputs;
  std::optional<std::string> inputs_error;
  std::optional<std::string> outputs_error;
};

// A scripted sound system. Tests set what it answers and how it fails, then drive the
// stream a capture builds on it.
class FakeAudioHost : public AudioHost, public std::enable_shared_from_this<FakeAudioHost> {
 public:
  using Script = FakeAudioScript;

  explicit FakeAudioHost(Script script = {}) : script_(std::move(script)) {}

  Script& script() { return script_; }

  // The control of the latest stream, once one was built.
  std::shared_ptr<FakeStreamControl> wait_stream(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // Null when the time runs out. latest_ is never cleared, so after a first stream this returns
    // at once, perhaps with a control already released.
    cv_.wait_for(lock, limit, [this] { return latest_ != nullptr; });
    return latest_;
  }
  int built() {
    std::lock_guard lock(mutex_);
    return built_;
  }
  int played() {
    std::lock_guard lock(mutex_);
    return played_;
  }
  int released() {
    std::lock_guard lock(mutex_);
    return released_;
  }
  // Waits until `n` streams were released; false if that did not happen in time.
  bool wait_released(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // The count runs over the host's whole life: to await a second release pass 2, not 1.
    return cv_.wait_for(lock, limit, [&] { return released_ >= n; });
  }
  bool wait_played(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return played_ >= n; });
  }

  std::shared_ptr<AudioDevice> default_output_device() override {
    if (script_.device_error) throw AudioError(*script_.device_error);
    if (!script_.has_output) return nullptr;
    // shared_from_this() needs the host to be owned by a shared_ptr; for one on the stack it
    // throws std::bad_weak_ptr.
    return std::make_shared<Device>(shared_from_this(), "Fake speakers");
  }
  std::vector<std::shared_ptr<AudioDevice>> input_devices() override {
    return list(script_.inputs, script_.inputs_error);
  }
  std::vector<std::shared_ptr<AudioDevice>> output_devices() override {
    return list(script_.outputs, script_.outputs_error);
  }

 private:
  class Stream : public AudioStream {
   public:
    Stream(std::shared_ptr<FakeAudioHost> host, std::shared_ptr<FakeStreamControl> control)
        : host_(std::move(host)), control_(std::move(control)) {}
    // The last samples go out first, while the callbacks are still set. The gate is passed without
    // the host's mutex, so tests can read the counts while a release is held there. The count
    // rises last, so once wait_released() succeeds that stream's callbacks can no longer run.
    ~Stream() override {
      auto& s = host_->script_;
      if (s.during_release) control_->deliver(*s.during_release);
      if (s.release_gate) s.release_gate->pass();
      control_->release();
      std::lock_guard lock(host_->mutex_);
      ++host_->released_;
      host_->cv_.notify_all();
    }
    void play() override {
      auto& s = host_->script_;
      {
        std::lock_guard lock(host_->mutex_);
        // Counted before the gate and the error, so wait_played() can tell that a play is being
        // held, and a play that throws counts too.
        ++host_->played_;
        host_->cv_.notify_all();
      }
      if (s.play_gate) s.play_gate->pass();
      if (s.play_error) throw AudioError(*s.play_error);
      // Runs on the thread that called play(), so the data callback is entered before play() has
      // returned to its caller.
      for (const auto& b : s.during_play) control_->deliver(b);
    }

   private:
    std::shared_ptr<FakeAudioHost> host_;
    std::shared_ptr<FakeStreamControl> control_;
  };

  class Device : public AudioDevice {
   public:
    Device(std::shared_ptr<FakeAudioHost> host, std::string name) : host_(std::move(host)), name_(std::move(name)) {}
    std::string name() override {
      if (name_ == "!") throw AudioError("name unavailable");
      return name_;
    }
    StreamFormat default_output_format() override {
      if (host_->script_.format_error) throw AudioError(*host_->script_.format_error);
      return host_->script_.format;
    }
    // The requested format is ignored; what arrives depends on the buffers a test delivers. A
    // scripted error is thrown before anything is counted, so built() tells only of streams that
    // came to be.
    std::unique_ptr<AudioStream> build_loopback_stream(const StreamFormat&, AudioDataCallback on_data,
                                                       AudioErrorCallback on_error) override {
      if (host_->script_.build_error) throw AudioError(*host_->script_.build_error);
      auto control = std::make_shared<FakeStreamControl>(std::move(on_data), std::move(on_error));
      {
        std::lock_guard lock(host_->mutex_);
        ++host_->built_;
        // The host keeps the control and not the stream, so the stream's pointer back to the host
        // makes no cycle.
        host_->latest_ = control;
        host_->cv_.notify_all();
      }
      return std::make_unique<Stream>(host_, control);
    }

   private:
    std::shared_ptr<FakeAudioHost> host_;
    std::string name_;
  };

  std::vector<std::shared_ptr<AudioDevice>> list(const std::vector<std::string>& names,
                                                 const std::optional<std::string>& error) {
    if (error) throw AudioError(*error);
    std::vector<std::shared_ptr<AudioDevice>> out;
    // A device named "!" is still listed; it throws only when its name is asked for.
    for (const auto& n : names) out.push_back(std::make_shared<Device>(shared_from_this(), n));
    return out;
  }

  Script script_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<FakeStreamControl> latest_;
  int built_ = 0;
  int played_ = 0;
  int released_ = 0;
};

}  // namespace parlova::testing
