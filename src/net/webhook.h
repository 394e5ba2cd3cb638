#pragma once
// Delivery of a JSON document to an address the user gave (the transcript webhook). The
// address is used as the user typed it, https or plain http, any host: the settings say that
// https is recommended. One POST, no redirects followed (a body is not sent twice), a time
// limit of its own; nothing is retried.
#include <chrono>
#include <string>

namespace parlova {
class Db;
}

namespace parlova::net {

struct WebhookOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
};

// POSTs `json_body` with the content type application/json. Throws std::runtime_error with a
// short reason: "the webhook address is not an http or https address", the transport's
// text, or "the server answered HTTP <status>" for a status outside 2xx.
void post_webhook(const std::string& url, const std::string& json_body, const WebhookOptions& options = {});

// Sends a saved recording's final text (its transcription, else its utterances one per line)
// to the webhook of the settings, when the switch is on and an address is set; false when
// nothing was sent. Throws CommandError("Recording not found") for an unknown id and
// CommandError with the delivery's reason.
bool send_recording_webhook(Db& db, const std::string& id);

}  // namespace parlova::net
