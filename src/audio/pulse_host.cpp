/*
 * Lists the sound server's inputs and outputs and records what an output plays, through
 * PulseAudio's asynchronous client API made to look synchronous. Each connection runs its own loop
 * thread; a caller takes the loop's lock, starts an operation and sleeps until a callback signals,
 * the connection breaks or the time limit passes. Device queries open a short-lived connection and
 * copy the answers into plain structs, so the device objects outlive it. A recording stream keeps
 * a connection of its own, is opened paused, and hands samples to the caller on the loop thread
 * once it is played.
 */
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_host.h"

namespace parlova {

namespace {

// A server that does not answer within this time is treated as gone.
constexpr pa_usec_t kAnswerLimit = 5 * PA_USEC_PER_SEC;
// Loopback buffers of about 10 ms keep the system audio in step with the microphone.
constexpr pa_usec_t kFragment = 10 * PA_USEC_PER_MSEC;

// The main loop's lock for the length of a scope, released on every way out.
class LoopLock {
 public:
  // The loop thread holds this same lock while it runs callbacks, so code under it sees no
  // callback halfway through. It must not be taken on the loop thread itself, which rules it out
  // inside callbacks.
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// One connection to the sound server, with a main-loop thread of its own on which every
// callback of the connection runs.
class PulseConnection {
 public:
  explicit PulseConnection(const char* purpose) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) throw AudioError("PulseAudio: could not create a main loop");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Parlova");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), purpose, props);
    // The context keeps its own copy of the properties, so they can go whether or not it was
    // created.
    pa_proplist_free(props);
    if (!context_) {
      pa_threaded_mainloop_free(loop_);
      throw AudioError("PulseAudio: could not create a client context");
    }
    // Set before the thread starts and the connection is made, so that no state change passes
    // without waking the waiter.
    pa_context_set_state_callback(context_, &PulseConnection::on_state, this);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      // The destructor does not run for an object whose constructor throws, so each early exit
      // here frees by hand what exists so far.
      pa_context_unref(context_);
      pa_threaded_mainloop_free(loop_);
      throw AudioError("PulseAudio: could not start the main loop thread");
    }
    try {
      LoopLock lock(loop_);
      // Never start a server of our own: the user's session runs one or there is none.
      if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        throw AudioError("PulseAudio: cannot connect to the sound server: " + error_text());
      }
      wait([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }, "connecting to the sound server");
    } catch (...) {
      // The lock above belongs to the try block and is already released here, as close() needs: it
      // takes the lock itself and then joins the thread.
      close();
      throw;
    }
  }

  ~PulseConnection() { close(); }
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  std::string error_text() const { return pa_strerror(pa_context_errno(context_)); }

  // With the loop locked: waits until `done` holds. Throws AudioError naming `what` when the
  // connection breaks or the server does not answer in time.
  template <class Done>
  void wait(Done done, const std::string& what) {
    // One timer covers the whole wait, so repeated wake-ups do not extend the limit. The alarm is
    // declared before the timer guard and thus destroyed after it, which keeps the timer from
    // ringing into a dead alarm, also when an exception leaves this function.
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    Alarm alarm{loop_, false};
    timeval when;
    pa_gettimeofday(&when);
    pa_timeval_add(&when, kAnswerLimit);
    TimerGuard timer{api, api->time_new(api, &when, &PulseConnection::ring, &alarm)};
    // The condition is tested first, so a result that has already arrived counts even if the
    // connection broke just afterwards.
    while (!done()) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
        throw AudioError("PulseAudio: " + what + " failed: " + error_text());
      }
      if (alarm.rang) throw AudioError("PulseAudio: " + what + ": the sound server did not answer");
      // Sleeping gives up the lock, which lets the loop thread run the callbacks, and waking takes
      // it back. A wake-up only means that something changed, so everything is checked again.
      pa_threaded_mainloop_wait(loop_);
    }
  }

  // With the loop locked: waits for an operation whose callback sets its own result. On a
  // failure the operation is cancelled first, so its callback never sees a dead frame.
  void finish(pa_operation* op, const std::string& what) {
    // A null operation means that the request could not even be sent.
    if (!op) throw AudioError("PulseAudio: " + what + " failed: " + error_text());
    try {
      // The operation's state decides, not the callback's data: a list callback signals once per
      // entry, and these early wake-ups find the operation still running and go back to sleep.
      wait([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, what);
    } catch (...) {
      pa_operation_cancel(op);
      pa_operation_unref(op);
      throw;
    }
    // A lost connection cancels its pending operations, which ends the wait without a result; this
    // must not pass for an answer.
    bool cancelled = pa_operation_get_state(op) == PA_OPERATION_CANCELLED;
    pa_operation_unref(op);
    if (cancelled) throw AudioError("PulseAudio: " + what + " failed: " + error_text());
  }

 private:
  struct Alarm {
    pa_threaded_mainloop* loop;
    bool rang;
  };
  struct TimerGuard {
    pa_mainloop_api* api;
    pa_time_event* event;
    ~TimerGuard() {
      if (event) api->time_free(event);
    }
  };

  static void on_state(pa_context*, void* self) { static_cast<PulseConnection*>(self)->signal(); }
  static void ring(pa_mainloop_api*, pa_time_event*, const timeval*, void* raw) {
    auto* alarm = static_cast<Alarm*>(raw);
    alarm->rang = true;
    pa_threaded_mainloop_signal(alarm->loop, 0);
  }

  // Tears down in a fixed order. The state callback goes first, so that disconnecting does not
  // call into an object being destroyed. The thread is stopped only after the lock is released,
  // because stopping joins the thread and the thread needs the lock to finish. The loop is freed
  // last, since the context uses its API.
  void close() {
    {
      LoopLock lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

std::string text_or_empty(const char* s) { return s ? std::string(s) : std::string(); }

// The library's info structs and their strings live only during the callback, so what is needed
// later is copied out. `monitor` names the source that carries what the sink plays; it is empty if
// there is none.
struct SinkFacts {
  std::string name;
  std::string description;
  std::string monitor;
  pa_sample_spec spec;
};

struct SourceFacts {
  std::string name;
  std::string description;
};

SinkFacts sink_facts(const pa_sink_info& i) {
  return {text_or_empty(i.name), text_or_empty(i.description), text_or_empty(i.monitor_source_name), i.sample_spec};
}

// Prefers the readable description and falls back to the server's internal name.
std::string display_name(const std::string& name, const std::string& description) {
  return description.empty() ? name : description;
}

std::string default_sink_name(PulseConnection& c) {
  // The library takes plain function pointers, so the lambda can capture nothing and reaches its
  // result through this struct. It may live on the stack because finish() returns only once the
  // operation is over or cancelled.
  struct Query {
    PulseConnection* connection;
    std::string sink;
  } q{&c, {}};
  LoopLock lock(c.loop());
  auto on_info = [](pa_context*, const pa_server_info* info, void* raw) {
    auto* q = static_cast<Query*>(raw);
    if (info) q->sink = text_or_empty(info->default_sink_name);
    q->connection->signal();
  };
  c.finish(pa_context_get_server_info(c.context(), on_info, &q), "asking for the default output");
  return q.sink;
}

std::optional<SinkFacts> sink_by_name(PulseConnection& c, const std::string& name) {
  struct Query {
    PulseConnection* connection;
    std::optional<SinkFacts> sink;
  } q{&c, std::nullopt};
  LoopLock lock(c.loop());
  auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* raw) {
    auto* q = static_cast<Query*>(raw);
    // A found sink arrives with eol 0, followed by a closing call with eol above 0 and no info. An
    // unknown name gives a negative eol, so the result stays empty.
    if (eol == 0 && info) q->sink = sink_facts(*info);
    q->connection->signal();
  };
  c.finish(pa_context_get_sink_info_by_name(c.context(), name.c_str(), on_sink, &q), "reading the default output");
  return q.sink;
}

std::vector<SinkFacts> list_sinks(PulseConnection& c) {
  struct Query {
    PulseConnection* connection;
    std::vector<SinkFacts> sinks;
    bool failed;
  } q{&c, {}, false};
  LoopLock lock(c.loop());
  auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* raw) {
    auto* q = static_cast<Query*>(raw);
    // The sign of eol tells the calls apart: 0 brings an entry, a positive value ends the list and
    // a negative one reports an error. The error is only noted here, since an exception must not
    // pass through the library's C frames; it is thrown after finish().
    if (eol < 0) q->failed = true;
    if (eol == 0 && info) q->sinks.push_back(sink_facts(*info));
    q->connection->signal();
  };
  c.finish(pa_context_get_sink_info_list(c.context(), on_sink, &q), "listing the outputs");
  if (q.failed) throw AudioError("PulseAudio: listing the outputs failed: " + c.error_text());
  return q.sinks;
}

std::vector<SourceFacts> list_sources(PulseConnection& c) {
  struct Query {
    PulseConnection* connection;
    std::vector<SourceFacts> sources;
    bool failed;
  } q{&c, {}, false};
  LoopLock lock(c.loop());
  auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* raw) {
    auto* q = static_cast<Query*>(raw);
    if (eol < 0) q->failed = true;
    // A sink's monitor records what the computer plays; it is listed with its output, not as
    // a microphone.
    if (eol == 0 && info && info->monitor_of_sink == PA_INVALID_INDEX) {
      q->sources.push_back({text_or_empty(info->name), text_or_empty(info->description)});
    }
    q->connection->signal();
  };
  c.finish(pa_context_get_source_info_list(c.context(), on_source, &q), "listing the inputs");
  if (q.failed) throw AudioError("PulseAudio: listing the inputs failed: " + c.error_text());
  return q.sources;
}

// Records the monitor source of a sink on the connection's own thread.
class PulseLoopbackStream final : public AudioStream {
 public:
  PulseLoopbackStream(const std::string& monitor, const StreamFormat& format, AudioDataCallback on_data,
                      AudioErrorCallback on_error)
      : connection_("Parlova system audio"),
        format_(format.sample_format),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {
    spec_.rate = format.sample_rate;
    spec_.channels = static_cast<std::uint8_t>(format.channels);
    // Only formats with a native-endian PulseAudio counterpart, or plain unsigned bytes, are
    // accepted. The others are refused rather than converted, because the callback labels its
    // buffers with the requested format.
    switch (format.sample_format) {
      case SampleFormat::I16: spec_.format = PA_SAMPLE_S16NE; break;
      case SampleFormat::I32: spec_.format = PA_SAMPLE_S32NE; break;
      case SampleFormat::U8: spec_.format = PA_SAMPLE_U8; break;
      case SampleFormat::F32: spec_.format = PA_SAMPLE_FLOAT32NE; break;
      default:
        throw AudioError("PulseAudio cannot deliver " + std::string(sample_format_name(format.sample_format)) +
                         " samples");
    }
    // The channel count is checked before its narrowing: 258 channels would become 2 in the 8-bit
    // field and pass as a valid specification.
    if (format.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec_)) {
      throw AudioError("PulseAudio cannot record " + std::to_string(format.channels) + " channels at " +
                       std::to_string(format.sample_rate) + " Hz");
    }
    try {
      open(monitor);
    } catch (...) {
      // As the constructor is failing, the destructor will not run; the stream has to be let go
      // here, before the connection member is destroyed.
      release();
      throw;
    }
  }

  ~PulseLoopbackStream() override { release(); }

  void play() override {
    struct Result {
      PulseConnection* connection;
      bool success;
    } result{&connection_, false};
    LoopLock lock(connection_.loop());
    // The stream may have failed between opening and this call, and such a failure is not reported
    // through the error callback, so it has to surface here.
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      throw AudioError("PulseAudio: the system-audio stream is not ready: " + connection_.error_text());
    }
    auto on_done = [](pa_stream*, int success, void* raw) {
      auto* r = static_cast<Result*>(raw);
      r->success = success != 0;
      r->connection->signal();
    };
    connection_.finish(pa_stream_cork(stream_, 0, on_done, &result), "starting the system-audio stream");
    // Both are needed: the server may refuse the request, or the stream may end while the answer
    // is under way.
    if (!result.success || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      throw AudioError("PulseAudio: starting the system-audio stream failed: " + connection_.error_text());
    }
    // From here a failure of the stream is a run-time failure; before, it fails the start.
    playing_ = true;
  }

 private:
  void open(const std::string& monitor) {
    LoopLock lock(connection_.loop());
    pa_channel_map map;
    // Channel counts without a standard layout get auxiliary positions added, so an unusual device
    // still receives a usable map.
    pa_channel_map_init_extend(&map, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(connection_.context(), "System audio", &spec_, &map);
    if (!stream_) throw AudioError("PulseAudio: could not create the system-audio stream: " + connection_.error_text());
    // Both callbacks are in place before connecting, so neither the change to ready nor the first
    // data can be missed.
    pa_stream_set_state_callback(stream_, &PulseLoopbackStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseLoopbackStream::on_read, this);

    pa_buffer_attr attr;
    // The value -1 leaves a setting to the server. Only the fragment size matters for the delay of
    // a recording: 10 ms of 48000 Hz stereo float is 480 frames of 8 bytes, so 3840 bytes.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragment, &spec_));
    // Starting corked holds the data back until play(). Adjusting the latency asks the server to
    // run the source itself at the fragment size, not merely to cut larger blocks into pieces.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, monitor.c_str(), &attr, flags) < 0) {
      throw AudioError("PulseAudio: could not record from " + monitor + ": " + connection_.error_text());
    }
    connection_.wait(
        [this, &monitor] {
          auto state = pa_stream_get_state(stream_);
          // A stream can fail while its connection stays good, which wait() would not notice until
          // the time limit; throwing from the condition ends the wait at once.
          if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            throw AudioError("PulseAudio: could not record from " + monitor + ": " + connection_.error_text());
          }
          return state == PA_STREAM_READY;
        },
        "opening the system-audio stream");
  }

  // Taking the lock waits for a running callback to end, and clearing the callbacks under it means
  // that none starts afterwards. This is what lets the destructor promise silence once it has
  // returned. It must not run on the loop thread, so a data or error callback must not destroy its
  // own stream.
  void release() {
    if (!stream_) return;
    LoopLock lock(connection_.loop());
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  static void on_state(pa_stream* s, void* raw) {
    auto* self = static_cast<PulseLoopbackStream*>(raw);
    auto state = pa_stream_get_state(s);
    const bool ended = state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
    // Before playing, failures reach the caller as exceptions from the constructor or play().
    // Afterwards the error callback is the only way, and the flag shared with on_read limits it to
    // one report per stream.
    if (self->playing_ && !self->failure_reported_ && ended) {
      self->failure_reported_ = true;
      std::string text = state == PA_STREAM_FAILED ? self->connection_.error_text() : "the stream was closed";
      self->report("PulseAudio: the system-audio stream stopped: " + text);
    }
    // Signalled on every change, since the opening wait depends on it to see the stream become
    // ready.
    self->connection_.signal();
  }

  static void on_read(pa_stream* s, std::size_t, void* raw) {
    auto* self = static_cast<PulseLoopbackStream*>(raw);
    // One notification can stand for several fragments, so the loop drains all that is readable.
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) {
        if (!self->failure_reported_) {
          self->failure_reported_ = true;
          self->report("PulseAudio: reading the system audio failed: " + self->connection_.error_text());
        }
        return;
      }
      // Zero bytes mean an empty buffer, for which there is nothing to drop. A hole has a length
      // but no data, and it must be dropped like a fragment or the loop would meet it again.
      if (bytes == 0) return;
      if (data) self->deliver(data, bytes);  // no data: a hole in the stream, skipped
      pa_stream_drop(s);
    }
  }

  void deliver(const void* data, std::size_t bytes) {
    const std::size_t width = pa_sample_size(&spec_);
    // Counts single samples across all channels: 3840 bytes of 4-byte floats are 960 samples, or
    // 480 stereo frames.
    const std::size_t samples = bytes / width;
    if (samples == 0 || !on_data_) return;
    // The receiver may read the buffer through a typed pointer, which needs an address divisible
    // by the sample width.
    if (reinterpret_cast<std::uintptr_t>(data) % width != 0) {
      // The size is rounded up to whole 8-byte words: 5 samples of 4 bytes are 20 bytes, and (20 +
      // 7) / 8 gives 3 words. The vector keeps its capacity, so later buffers of that size need no
      // allocation.
      aligned_.resize((samples * width + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
      std::memcpy(aligned_.data(), data, samples * width);
      data = aligned_.data();
    }
    try {
      on_data_(AudioBuffer{format_, data, samples});
    } catch (...) {
      // An exception must not unwind through the sound library; the buffer is lost.
    }
  }

  void report(const std::string& text) {
    try {
      if (on_error_) on_error_(text);
    } catch (...) {
    }
  }

  // Declared first, so it is built before the stream that needs it and destroyed after the other
  // members.
  PulseConnection connection_;
  SampleFormat format_;
  AudioDataCallback on_data_;
  AudioErrorCallback on_error_;
  pa_sample_spec spec_{};
  pa_stream* stream_ = nullptr;
  bool playing_ = false;
  bool failure_reported_ = false;
  // Made of 64-bit words so that its storage is aligned for each sample width accepted above.
  std::vector<std::uint64_t> aligned_;
};

class PulseOutputDevice final : public AudioDevice {
 public:
  explicit PulseOutputDevice(SinkFacts facts) : facts_(std::move(facts)) {}

  std::string name() override { return display_name(facts_.name, facts_.description); }

  // The sink's own rate and channels; its samples as 16-bit or float when the sink uses
  // one of those, else as float, which the server converts to.
  StreamFormat default_output_format() override {
    if (!pa_sample_spec_valid(&facts_.spec)) throw AudioError("PulseAudio: " + name() + " has no valid sample format");
    StreamFormat f;
    f.sample_rate = facts_.spec.rate;
    f.channels = facts_.spec.channels;
    // The result is always one of the formats that the loopback stream accepts, so it can be
    // passed straight to build_loopback_stream().
    f.sample_format = facts_.spec.format == PA_SAMPLE_S16NE ? SampleFormat::I16 : SampleFormat::F32;
    return f;
  }

  std::unique_ptr<AudioStream> build_loopback_stream(const StreamFormat& format, AudioDataCallback on_data,
                                                     AudioErrorCallback on_error) override {
    if (facts_.monitor.empty()) throw AudioError("PulseAudio: " + name() + " cannot be recorded (no monitor)");
    return std::make_unique<PulseLoopbackStream>(facts_.monitor, format, std::move(on_data), std::move(on_error));
  }

 private:
  SinkFacts facts_;
};

class PulseInputDevice final : public AudioDevice {
 public:
  explicit PulseInputDevice(SourceFacts facts) : facts_(std::move(facts)) {}
  std::string name() override { return display_name(facts_.name, facts_.description); }
  // Inputs are only listed by name here; asking one for a loopback format or stream is an error,
  // not an empty answer.
  StreamFormat default_output_format() override { throw AudioError(name() + " is not an output device"); }
  std::unique_ptr<AudioStream> build_loopback_stream(const StreamFormat&, AudioDataCallback,
                                                     AudioErrorCallback) override {
    throw AudioError(name() + " is not an output device");
  }

 private:
  SourceFacts facts_;
};

class PulseHost final : public AudioHost {
 public:
  std::shared_ptr<AudioDevice> default_output_device() override {
    // Lives only for this call. The returned device holds copied facts and needs no connection
    // until a stream is built, which then opens its own.
    PulseConnection c("Parlova devices");
    std::string sink = default_sink_name(c);
    if (sink.empty()) return nullptr;
    auto facts = sink_by_name(c, sink);
    // The output can disappear between the two questions, which is treated like having no default
    // output.
    if (!facts) return nullptr;
    return std::make_shared<PulseOutputDevice>(std::move(*facts));
  }

  std::vector<std::shared_ptr<AudioDevice>> input_devices() override {
    PulseConnection c("Parlova devices");
    std::vector<std::shared_ptr<AudioDevice>> out;
    // The facts are moved out of the temporary list, which the range-for keeps alive until the
    // loop ends.
    for (auto& s : list_sources(c)) out.push_back(std::make_shared<PulseInputDevice>(std::move(s)));
    return out;
  }

  std::vector<std::shared_ptr<AudioDevice>> output_devices() override {
    PulseConnection c("Parlova devices");
    std::vector<std::shared_ptr<AudioDevice>> out;
    for (auto& s : list_sinks(c)) out.push_back(std::make_shared<PulseOutputDevice>(std::move(s)));
    return out;
  }
};

}  // namespace

std::shared_ptr<AudioHost> make_pulse_audio_host() { return std::make_shared<PulseHost>(); }

}  // namespace parlova
