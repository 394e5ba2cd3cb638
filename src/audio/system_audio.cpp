/*
 * Captures the default output's sound on a worker thread and sends it out as JSON events of 48 kHz
 * mono PCM. start_system_capture() claims the single entry, starts the worker and waits on a
 * CaptureLink for its report; the stream's data callback converts, resamples and emits each
 * buffer. stop_system_capture() clears the link's running flag, or cancels a start still in
 * progress, and waits a bounded time for the end. SystemAudioCapture's mutex_ guards the entry and
 * CaptureLink's mutex guards the handshake; where both are held, mutex_ is taken first.
 */
#include "audio/system_audio.h"

#include <cstdio>
#include <vector>

#include "app.h"
#include "audio/resampler.h"

namespace parlova {

namespace {

constexpr const char* kStartup = "startup";
constexpr const char* kRuntime = "runtime";
constexpr const char* kBusy = "busy";
constexpr const char* kNoOutputDevice = "no_output_device";
constexpr const char* kStartFailed = "stream_start_failed";
constexpr const char* kRuntimeFailed = "stream_runtime_failed";

CaptureError startup_error(const std::string& id, const char* code, std::string message) {
  return CaptureError{id, kStartup, code, true, std::move(message)};
}

}  // namespace

// What the starter, the capture thread, the stream's callbacks and a stop share for one
// capture: the running flag and a report slot that takes exactly one report.
struct CaptureLink {
  // Atomic so that the data callback can read it without the lock. It is still cleared under the
  // mutex, so a thread entering wait_stopped() cannot miss the change.
  std::atomic<bool> running{true};

  enum class Wake { Report, WorkerGone, Cancelled, TimedOut };

  // The worker's one report; false when the starter no longer listens or a report is in.
  bool send(CaptureStartResult report) {
    std::lock_guard lock(mutex);
    if (receiver_gone || report_.has_value()) return false;
    report_ = std::move(report);
    cv.notify_all();
    return true;
  }

  // Waits for a report, a cancel or the worker's end, with no time limit when `deadline` is empty.
  // If several have happened, a report wins over a cancel, and a cancel over the worker's end, so
  // an error sent just before the worker exits still reaches the starter. `out` is written only
  // for Wake::Report.
  Wake wait_report(std::optional<std::chrono::steady_clock::time_point> deadline, CaptureStartResult& out) {
    std::unique_lock lock(mutex);
    auto ready = [this] { return report_.has_value() || worker_done || cancelled; };
    if (deadline) {
      if (!cv.wait_until(lock, *deadline, ready)) return Wake::TimedOut;
    } else {
      cv.wait(lock, ready);
    }
    if (report_) {
      out = std::move(*report_);
      report_.reset();
      return Wake::Report;
    }
    return cancelled ? Wake::Cancelled : Wake::WorkerGone;
  }

  // From here on send() returns false, which tells a late worker that nobody will take over its
  // stream.
  void close_receiver() {
    std::lock_guard lock(mutex);
    receiver_gone = true;
  }

  // Clears the running flag and wakes a worker that waits for it.
  void stop_running() {
    std::lock_guard lock(mutex);
    running = false;
    cv.notify_all();
  }

  void cancel() {
    std::lock_guard lock(mutex);
    cancelled = true;
    running = false;
    cv.notify_all();
  }

  bool is_cancelled() {
    std::lock_guard lock(mutex);
    return cancelled;
  }

  // Waits up to `limit` for the flag to clear; true once it is clear.
  bool wait_stopped(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [this] { return !running.load(); });
  }

  // Wakes both a starter still in wait_report(), which then sees a worker that ended without
  // reporting, and a finish_worker() that waits to join.
  void worker_finished() {
    std::lock_guard lock(mutex);
    worker_done = true;
    cv.notify_all();
  }

  bool wait_worker_done(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [this] { return worker_done; });
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::optional<CaptureStartResult> report_;
  bool receiver_gone = false;
  bool worker_done = false;
  bool cancelled = false;
};

Json CaptureError::to_json() const {
  Json j = Json::object();
  j["captureId"] = capture_id;
  j["phase"] = phase;
  j["code"] = code;
  j["recoverable"] = recoverable;
  j["message"] = message;
  return j;
}

Json SystemAudioInfo::to_json() const {
  Json j = Json::object();
  j["captureId"] = capture_id;
  // The front end's wire name for the loopback source, kept whatever the sound system.
  j["source"] = "wasapi";
  j["state"] = "active";
  j["inputSampleRate"] = input_sample_rate;
  j["outputSampleRate"] = LoopbackResampler::kOutputRate;
  j["channels"] = 1;
  return j;
}

CaptureError report_capture_start_failure(const std::string& capture_id, const AudioError& error) {
  return startup_error(capture_id, kStartFailed, error.what());
}

std::string system_audio_chunk_text(const std::string& capture_id, std::uint64_t sequence,
                                    std::span<const std::int16_t> block) {
  std::string text;
  // Each sample is two bytes, each at most three digits and a comma, hence 8 characters per
  // sample.
  text.reserve(64 + capture_id.size() + block.size() * 8);
  text += "{\"captureId\":";
  text += to_json_text(Json(capture_id));
  text += ",\"sequence\":";
  text += std::to_string(sequence);
  text += ",\"pcm\":[";
  bool first = true;
  auto put = [&](unsigned byte) {
    if (!first) text += ',';
    first = false;
    // Writes the decimal digits without leading zeros: 205 passes both tests and gives 2, 0, 5,
    // while 7 fails both and gives one digit.
    if (byte >= 100) text += static_cast<char>('0' + byte / 100);
    if (byte >= 10) text += static_cast<char>('0' + byte / 10 % 10);
    text += static_cast<char>('0' + byte % 10);
  };
  for (std::int16_t s : block) {
    // Going through uint16_t prevents sign extension, which would leave the high part far above a
    // byte. For example, -2 becomes 65534 and is written as 254,255.
    auto u = static_cast<unsigned>(static_cast<std::uint16_t>(s));
    put(u & 0xFFu);  // little-endian
    put(u >> 8);
  }
  text += "]}";
  return text;
}

void emit_system_audio_chunk(App& app, const std::string& capture_id, std::atomic<std::uint64_t>& sequence,
                             std::span<const std::int16_t> block) {
  // Returning before the counter moves keeps the sequence free of gaps when a buffer yields no
  // output yet.
  if (block.empty()) return;
  std::uint64_t n = sequence.fetch_add(1);
  app.events().emit_raw("system-audio-chunk", system_audio_chunk_text(capture_id, n, block));
}

namespace {

void emit_capture_runtime_error(App& app, const std::string& capture_id, CaptureLink& link, const std::string& text) {
  // Clearing the flag ends the worker's wait, so the stream is released on the worker thread and
  // not inside this callback. The entry's phase is not touched here; a running capture stays
  // Running until stop_system_capture() collects the worker.
  link.stop_running();
  app.emit("system-audio-error", CaptureError{capture_id, kRuntime, kRuntimeFailed, true, text}.to_json());
}

// What the data callback owns for one capture.
struct ChunkSink {
  ChunkSink(App& app, std::string id, std::shared_ptr<CaptureLink> link, const StreamFormat& format)
      : app(app), capture_id(std::move(id)), link(std::move(link)), resampler(format.sample_rate),
        channels(format.channels) {}
  App& app;
  std::string capture_id;
  std::shared_ptr<CaptureLink> link;
  // Set by the worker after it has emitted "system-audio-info", so no chunk goes out ahead of that
  // event.
  std::atomic<bool> active{false};
  std::atomic<std::uint64_t> sequence{0};
  // Carries samples and read position from one buffer to the next. It has no lock and is used only
  // by the data callback.
  LoopbackResampler resampler;
  unsigned channels;
  // Kept between buffers so that its storage is reused.
  std::vector<float> floats;
};

// Dividing by 32768 maps -32768 to exactly -1.0 and keeps 32767 just below 1.0.
float to_float(std::int16_t s) { return static_cast<float>(s) / 32768.0f; }
// Unsigned samples are centred on 32768, which becomes 0.0; 0 becomes -1.0.
float to_float(std::uint16_t s) { return static_cast<float>(static_cast<int>(s) - 32768) / 32768.0f; }
float to_float(float s) { return s; }

// T must be the C++ type that `format` describes, because the buffer's raw pointer is cast to it;
// the switch in run_system_capture_worker() pairs the two. The lambda shares ownership of the
// sink, so the sink lives as long as the callback does.
template <class T>
AudioDataCallback make_data_callback(std::shared_ptr<ChunkSink> sink, SampleFormat format) {
  return [sink = std::move(sink), format](const AudioBuffer& buffer) {
    // Buffers outside the active window cost nothing.
    if (!sink->active.load() || !sink->link->running.load()) return;
    if (buffer.format != format || !buffer.data) return;
    const T* samples = static_cast<const T*>(buffer.data);
    sink->floats.resize(buffer.samples);
    for (std::size_t i = 0; i < buffer.samples; ++i) sink->floats[i] = to_float(samples[i]);
    auto block = resample_to_48k_mono(sink->resampler, sink->floats, sink->channels);
    emit_system_audio_chunk(sink->app, sink->capture_id, sink->sequence, block);
  };
}

// The body of a capture thread: opens the loopback of the default output, reports once to
// the starter, then keeps the stream playing until the running flag clears.
void run_system_capture_worker(App& app, std::string capture_id, std::shared_ptr<CaptureLink> link,
                               std::shared_ptr<AudioHost> host, std::chrono::milliseconds poll) {
  // Declared ahead of the try block, so its destructor runs on every return and after the stream
  // and device locals are gone. A set worker_done therefore means that this thread has let go of
  // its stream.
  struct Finished {
    CaptureLink& link;
    ~Finished() { link.worker_finished(); }
  } finished{*link};
  auto fail = [&](const char* code, std::string message) {
    link->send(startup_error(capture_id, code, std::move(message)));
  };

  try {
    std::shared_ptr<AudioDevice> device;
    try {
      device = host->default_output_device();
    } catch (const AudioError& e) {
      fail(kStartFailed, e.what());
      return;
    }
    if (!device) {
      fail(kNoOutputDevice, "No default output device was found.");
      return;
    }

    StreamFormat format;
    try {
      format = device->default_output_format();
    } catch (const AudioError& e) {
      fail(kStartFailed, e.what());
      return;
    }

    auto sink = std::make_shared<ChunkSink>(app, capture_id, link, format);
    AudioDataCallback on_data;
    switch (format.sample_format) {
      case SampleFormat::I16: on_data = make_data_callback<std::int16_t>(sink, format.sample_format); break;
      case SampleFormat::U16: on_data = make_data_callback<std::uint16_t>(sink, format.sample_format); break;
      case SampleFormat::F32: on_data = make_data_callback<float>(sink, format.sample_format); break;
      default:
        fail(kStartFailed,
             "Formato de audio WASAPI no soportado: " + std::string(sample_format_name(format.sample_format)));
        return;
    }
    AudioErrorCallback on_error = [&app, capture_id, link](const std::string& text) {
      emit_capture_runtime_error(app, capture_id, *link, text);
    };

    std::unique_ptr<AudioStream> stream;
    try {
      stream = device->build_loopback_stream(format, std::move(on_data), std::move(on_error));
    } catch (const AudioError& e) {
      link->send(report_capture_start_failure(capture_id, e));
      return;
    }
    if (!stream) {
      fail(kStartFailed, "The audio system returned no stream.");
      return;
    }
    try {
      stream->play();
    } catch (const AudioError& e) {
      // The stream is released before the error is sent, so the starter never sees the failure
      // while this stream still exists.
      stream.reset();
      fail(kStartFailed, e.what());
      return;
    }
    // A start that was given up meanwhile must not announce a capture nobody will stop.
    if (!link->running.load()) return;

    SystemAudioInfo info{capture_id, format.sample_rate};
    // The order matters: the info event goes out first, then the sink is opened for chunks, and
    // only then is the starter told of success.
    app.emit("system-audio-info", info.to_json());
    sink->active = true;
    if (!link->send(info)) {
      stream.reset();
      fail(kStartFailed, "sending on a closed channel");
      return;
    }
    // stop_running() and cancel() notify the condition variable, so a stop ends this wait at once;
    // `poll` only bounds each round.
    while (!link->wait_stopped(poll)) {
    }
    // The stream, then the device and the host, are released on the way out.
  } catch (const std::exception& e) {
    fail(kStartFailed, e.what());
  } catch (...) {
    fail(kStartFailed, "The capture thread failed unexpectedly.");
  }
}

// Waits a bounded time for a capture thread to end; one stuck in the sound system is left
// to end on its own, holding nothing but its own capture.
void finish_worker(std::thread& worker, CaptureLink& link, std::chrono::milliseconds grace) {
  if (!worker.joinable()) return;
  // Once worker_done is set the thread has only its last cleanup left, so the join is short. A
  // detached thread still shares ownership of its link and host, which keeps both alive until it
  // ends.
  if (link.wait_worker_done(grace)) {
    worker.join();
  } else {
    std::fprintf(stderr, "[audio] a capture thread did not end in time; leaving it to finish\n");
    worker.detach();
  }
}

// A negative limit gives no deadline, which wait_report() takes as waiting without end; the
// default 15000 ms gives a point 15 seconds from now.
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::milliseconds limit) {
  auto now = std::chrono::steady_clock::now();
  if (limit.count() < 0 || limit > std::chrono::steady_clock::time_point::max() - now) return std::nullopt;
  return now + limit;
}

}  // namespace

SystemAudioCapture::SystemAudioCapture() : SystemAudioCapture(make_pulse_audio_host()) {}

SystemAudioCapture::SystemAudioCapture(std::shared_ptr<AudioHost> host, CaptureTimings timings)
    : host_(std::move(host)), timings_(timings) {}

SystemAudioCapture::~SystemAudioCapture() { stop_all(); }

std::shared_ptr<AudioHost> SystemAudioCapture::host() {
  std::lock_guard lock(mutex_);
  return host_;
}

void SystemAudioCapture::set_host(std::shared_ptr<AudioHost> host) {
  std::lock_guard lock(mutex_);
  host_ = std::move(host);
}

void SystemAudioCapture::set_timings(CaptureTimings timings) {
  std::lock_guard lock(mutex_);
  timings_ = timings;
}

CapturePhase SystemAudioCapture::phase() {
  std::lock_guard lock(mutex_);
  return phase_;
}

void SystemAudioCapture::stop_all() { stop_system_capture(*this, std::nullopt); }

// Claims the entry under the lock, then waits for the worker without it, so that a stop can get in
// and cancel. Every path that fails after the claim goes through back_to_idle(); success leaves
// the entry Running and hands it the thread.
CaptureStartResult start_system_capture(App& app, SystemAudioCapture& capture, const std::string& capture_id) {
  auto link = std::make_shared<CaptureLink>();
  std::shared_ptr<AudioHost> host;
  CaptureTimings timings;
  std::uint64_t ticket;
  {
    std::lock_guard lock(capture.mutex_);
    if (capture.phase_ != CapturePhase::Idle) {
      return startup_error(capture_id, kBusy, "A system audio capture is already in progress.");
    }
    capture.phase_ = CapturePhase::Starting;
    capture.capture_id_ = capture_id;
    // Each start takes a new number, so code that waited without the lock can tell whether the
    // entry is still the one it knew.
    ticket = ++capture.ticket_;
    capture.link_ = link;
    // Host and timings are copied under the lock, so set_host() and set_timings() do not affect a
    // start already under way.
    host = capture.host_;
    timings = capture.timings_;
  }
  auto back_to_idle = [&] {
    std::lock_guard lock(capture.mutex_);
    if (capture.ticket_ == ticket) {
      capture.phase_ = CapturePhase::Idle;
      capture.link_.reset();
    }
    // Wakes any stop that is waiting in changed_ for this start to be torn down.
    capture.changed_.notify_all();
  };

  std::thread worker;
  try {
    if (!host) throw std::runtime_error("no audio system");
    worker = std::thread(run_system_capture_worker, std::ref(app), capture_id, link, host, timings.poll);
  } catch (const std::exception& e) {
    back_to_idle();
    return startup_error("unknown", kStartFailed, std::string("Could not create the capture thread: ") + e.what());
  }

  CaptureStartResult result;
  auto wake = link->wait_report(deadline_after(timings.start_limit), result);
  // After a timeout the worker may still come up later; its send() then fails and it drops the
  // stream by itself.
  link->close_receiver();

  if (wake == CaptureLink::Wake::Report && std::holds_alternative<SystemAudioInfo>(result)) {
    std::lock_guard lock(capture.mutex_);
    // A stop calls cancel() while holding mutex_, so it comes either before this test, which then
    // refuses the capture, or after it, when it finds the phase Running and worker_ in place.
    if (capture.phase_ == CapturePhase::Starting && capture.ticket_ == ticket && !link->is_cancelled()) {
      capture.phase_ = CapturePhase::Running;
      capture.worker_ = std::move(worker);
      return result;
    }
  }
  if (wake == CaptureLink::Wake::Report && std::holds_alternative<CaptureError>(result)) {
    // the worker's own error stands
  } else if (wake == CaptureLink::Wake::Report || wake == CaptureLink::Wake::Cancelled) {
    // Also reached when the worker reported success but a stop cancelled the capture before the
    // entry became Running.
    result = startup_error(capture_id, kBusy, "The capture was cancelled before it finished starting.");
  } else {
    result = startup_error(capture_id, kStartFailed,
                           std::string("Native capture did not respond: ") +
                               (wake == CaptureLink::Wake::TimedOut ? "timed out waiting on channel"
                                                                    : "channel is empty and sending half is closed"));
  }

  // The entry stays Starting until the worker has ended or its grace has run out, so another start
  // is answered with "busy" during the teardown.
  link->stop_running();
  finish_worker(worker, *link, timings.worker_grace);
  back_to_idle();
  return result;
}

void stop_system_capture(SystemAudioCapture& capture, const std::optional<std::string>& capture_id) {
  std::unique_lock lock(capture.mutex_);
  // A stop that names another capture changes nothing, so a late request for an old id cannot end
  // its successor.
  if (capture_id && *capture_id != capture.capture_id_) return;
  const auto grace = capture.timings_.worker_grace;
  const std::uint64_t ticket = capture.ticket_;
  // Tells a waiting stop that its capture is over. If capture 4 ends and start 5 claims the entry
  // before the waiter wakes, the phase is Starting again but the ticket differs, so the waiter
  // does not go on to wait for capture 5.
  auto left_entry = [&] { return capture.ticket_ != ticket || capture.phase_ == CapturePhase::Idle; };

  switch (capture.phase_) {
    case CapturePhase::Idle:
      return;
    case CapturePhase::Running: {
      // Link and thread are moved out and the phase set to Stopping before unlocking. That makes
      // this call the only one to join the thread, while phase() and other stops are not blocked
      // for the length of the grace.
      auto link = std::move(capture.link_);
      std::thread worker = std::move(capture.worker_);
      capture.phase_ = CapturePhase::Stopping;
      lock.unlock();
      link->stop_running();
      finish_worker(worker, *link, grace);
      lock.lock();
      if (capture.ticket_ == ticket) capture.phase_ = CapturePhase::Idle;
      capture.changed_.notify_all();
      return;
    }
    case CapturePhase::Starting:
      // The start wakes at once, tears its capture down and goes back to idle.
      if (capture.link_) capture.link_->cancel();
      // The start itself may spend up to the grace in finish_worker(), and the extra second lets
      // it get back to idle: 6 seconds with the default 5000 ms. wait_for() releases mutex_
      // meanwhile, which back_to_idle() needs.
      capture.changed_.wait_for(lock, grace + std::chrono::seconds(1), left_entry);
      return;
    case CapturePhase::Stopping:
      // Another stop is ending this capture; return once it has.
      capture.changed_.wait_for(lock, grace + std::chrono::seconds(1), left_entry);
      return;
  }
}

}  // namespace parlova
