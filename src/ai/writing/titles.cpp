/*
 * Suggests a short slug as the title of a recording. A prompt built from the transcript goes to
 * the cloud if a token is at hand, then to the engine on the loopback address if the cloud gave no
 * reply. The first successful reply is cleaned and cut to a slug, and a slug that says nothing
 * gives way to keywords taken from the transcript. Request errors travel as values in the result
 * structs, so a failed source just leaves the reply unset.
 */
#include "ai/writing/titles.h"

#include "ai/providers/cloud_ai.h"
#include "ai/engine/local_engine.h"
#include "naming.h"
#include "net/device_token.h"
#include "net/http_client.h"
#include "util/json.h"
#include "util/text_util.h"

namespace parlova::ai {

std::string title_prompt(std::string_view transcript) {
  std::string p =
      "You generate titles for recordings. Return ONLY a snake_case title of 3 to 5 words, written in the same "
      "language as the transcript (not the app's interface language). Summarize the real topic, not the fact that "
      "it is a transcript. Do not use these words unless they are the topic: text, transcript, conversation, "
      "provided, seems, summary, title, texto, transcripcion, conversacion, proporcionado, parece, resumen, titulo. "
      "Add no quotes and no explanation.\n"
      "\n"
      "Examples:\n"
      "Transcript: We talked about renewing the annual contract with the client Acme and adjusting the price.\n"
      "acme_contract_renewal\n"
      "Transcript: Hablamos de renovar el contrato anual con el cliente Acme y ajustar el precio.\n"
      "renovacion_contrato_acme\n"
      "Transcript: We went over login bugs, Stripe payments and the sprint demo.\n"
      "login_bugs_stripe_demo\n"
      "\n"
      "Transcript:\n"
      "---\n";
  p += trim_unicode_whitespace(lossy_utf8(transcript));
  // The prompt ends at "Title:", so the model's natural continuation is the title itself, in the
  // pattern of the examples above.
  p += "\n---\nTitle:";
  return p;
}

GenerateText local_engine_generate(LocalEngine& engine, const std::string& model, const std::string& prompt,
                                   std::chrono::milliseconds timeout) {
  auto port = parlova::engine_port(engine);
  if (!port) return {false, "engine not running"};
  Json body = Json::object();
  body["model"] = model;
  // A title of 3 to 5 words needs few tokens; the cap stops a model that starts to ramble, and the
  // low temperature keeps its answers steady.
  body["options"] = Json{{"num_predict", 32}, {"temperature", 0.2}};
  body["prompt"] = prompt;
  body["stream"] = false;
  body["think"] = false;

  net::HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(*port) + "/api/generate";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = to_json_text(body);
  req.timeout = timeout;
  net::HttpResponse res;
  // Transport errors become a failed result instead of an exception, so the caller can go on to
  // the keywords.
  try {
    res = net::http_fetch(req);
  } catch (const std::exception& e) {
    return {false, std::string("gen http: ") + e.what()};
  }
  if (res.status >= 400) return {false, "gen status: HTTP status " + std::to_string(res.status)};
  try {
    Json reply = parse_json(res.body);
    auto it = reply.is_object() ? reply.find("response") : reply.end();
    // Valid JSON is not enough: a reply that is no object, lacks the field or holds something
    // other than a string there is reported as a parse failure.
    if (!reply.is_object() || it == reply.end() || !it->is_string()) {
      return {false, "gen parse: missing field `response`"};
    }
    return {true, it->get<std::string>()};
  } catch (const std::exception& e) {
    return {false, std::string("gen parse: ") + e.what()};
  }
}

std::string generate_title(const std::string& transcript, const std::optional<std::string>& model, bool cloud,
                           LocalEngine& engine) {
  std::optional<Secret> token;
  if (cloud) {
    token = current_device_token();
    // An empty token counts as none, so no cloud request is made with it.
    if (token && token->empty()) token.reset();
  }
  if (token || parlova::engine_port(engine)) {
    const std::string prompt = title_prompt(transcript);
    std::optional<std::string> raw;
    if (token) {
      auto reply = cloud_ai_complete(token->view(), prompt, 256);
      if (reply.ok) raw = std::move(reply.text);
    }
    // The port is asked for again because the engine may have started or stopped during the cloud
    // call.
    if (!raw && parlova::engine_port(engine)) {
      auto reply = local_engine_generate(engine, model.value_or(kDefaultTitleModel), prompt);
      if (reply.ok) raw = std::move(reply.text);
    }
    if (raw) {
      // A cloud reply that arrives but gives no meaningful slug leads straight to the keywords;
      // the engine is asked only when `raw` is still unset.
      std::string slug = title_slug(clean_model_title(*raw), 5);
      if (is_meaningful_title(slug)) return slug;
    }
  }
  return keyword_title_slug(transcript, 4);
}

}  // namespace parlova::ai
