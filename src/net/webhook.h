#pragma once
// Delivery of a JSON document to an address the user gave (the transcript webhook). The
// address is used as the user typed it, https or plain http, any host: the settings say that
// https is recommended. One POST, no redirects followed (a body is not sent twice), a time
// limit of its own; nothing is retried.
#include <chrono>
#include <string>

namespace parlova::net {

struct WebhookOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
};

// POSTs `json_body` with the content type application/json. Throws std::runtime_error with a
// short reason: "the webhook address is not an http or https address", the transport's
// text, or "the server answered HTTP <status>" for a status outside 2xx.
void post_webhook(const std::string& url, const std::string& json_body, const WebhookOptions& options = {});

}  // namespace parlova::net
