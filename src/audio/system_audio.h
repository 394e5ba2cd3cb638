#pragma once
#include <mutex>

namespace parlova {

// The system-audio loopback capture: idle, no capture, at start.
struct SystemAudioCapture {
  std::mutex mutex;
};

}  // namespace parlova
