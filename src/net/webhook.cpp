#include "net/webhook.h"

#include <stdexcept>

#include "net/http_client.h"

namespace parlova::net {

void post_webhook(const std::string& url, const std::string& json_body, const WebhookOptions& options) {
  const std::string origin = origin_of(url);
  if (!origin.starts_with("http://") && !origin.starts_with("https://")) {
    throw std::runtime_error("the webhook address is not an http or https address");
  }
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json_body;
  request.timeout = options.timeout;
  request.redirects = RedirectPolicy::None;
  HttpResponse response;
  try {
    response = http_fetch(request);
  } catch (const HttpError& e) {
    throw std::runtime_error(e.what());
  }
  if (response.status < 200 || response.status > 299) {
    auto phrase = reason_phrase(response.status);
    throw std::runtime_error("the server answered HTTP " + std::to_string(response.status) +
                             (phrase.empty() ? std::string() : " " + std::string(phrase)));
  }
}

}  // namespace parlova::net
