#include <string>
#include <vector>

#include "audio/system_audio.h"
#include "commands/command.h"

namespace parlova {

namespace {

// Every endpoint of the sound system: capture devices first, then render devices. The list
// is read afresh on every call; whatever cannot be read is left out.
Json get_audio_sources(Invocation& inv) {
  auto host = inv.state<SystemAudioCapture>().host();
  Json list = Json::array();
  if (!host) return list;
  auto add = [&](auto enumerate, const char* kind) {
    std::vector<std::shared_ptr<AudioDevice>> devices;
    try {
      devices = enumerate();
    } catch (const std::exception&) {
      return;
    }
    for (auto& device : devices) {
      if (!device) continue;
      try {
        list.push_back(Json::object({{"name", device->name()}, {"kind", kind}}));
      } catch (const std::exception&) {
      }
    }
  };
  add([&] { return host->input_devices(); }, "audioinput");
  add([&] { return host->output_devices(); }, "audiooutput");
  return list;
}

// The command already runs on the pool that may block, so the start runs here directly.
Json start_system_audio_capture(Invocation& inv) {
  auto capture_id = inv.arg<std::string>("captureId");
  auto& capture = inv.state<SystemAudioCapture>();
  CaptureStartResult result;
  try {
    result = start_system_capture(inv.app(), capture, capture_id);
  } catch (const std::exception& e) {
    throw CommandError(CaptureError{"unknown", "startup", "stream_start_failed", true,
                                    std::string("Could not create the capture thread: ") + e.what()}
                           .to_json());
  }
  if (auto* error = std::get_if<CaptureError>(&result)) throw CommandError(error->to_json());
  return std::get<SystemAudioInfo>(result).to_json();
}

Json stop_system_audio_capture(Invocation& inv) {
  auto capture_id = inv.opt<std::string>("captureId");
  stop_system_capture(inv.state<SystemAudioCapture>(), capture_id);
  return nullptr;
}

}  // namespace

void register_audio_commands(CommandTable& table) {
  table.add("get_audio_sources", Mode::Async, get_audio_sources);
  table.add("start_system_audio_capture", Mode::Async, start_system_audio_capture);
  table.add("stop_system_audio_capture", Mode::Async, stop_system_audio_capture);
}

}  // namespace parlova
