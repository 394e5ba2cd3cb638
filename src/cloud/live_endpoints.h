#pragma once
// The addresses of the two speech services that the page talks to itself over WebSockets,
// and of Deepgram's file API. Each is a setting of its own environment variable, read at
// every call; an unusable value falls back to the built-in one. Plain http or ws is accepted
// only for a loopback host, so a key or token never travels in the clear.

#include <string>

namespace parlova {

inline constexpr const char* kDefaultDeepgramBase = "https://api.deepgram.com/";
inline constexpr const char* kDefaultCloudStreamBase = "wss://api.parlova.app/";

// PARLOVA_DEEPGRAM_BASE: Deepgram's API host, for files and (as ws/wss) for live text.
std::string deepgram_api_base();
// PARLOVA_STREAM_BASE: the host of the cloud's live stream (independent of PARLOVA_API_BASE).
std::string cloud_stream_base();

// "wss://host[:port]/v1/stt/stream" and "wss://host[:port]/v1/listen".
std::string cloud_stream_url();
std::string deepgram_stream_url();

// The CSP source list of the two live origins: "wss://a wss://b".
std::string live_connect_sources();

}  // namespace parlova
