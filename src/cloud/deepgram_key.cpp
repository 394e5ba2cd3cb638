/*
 * Finds the Deepgram key and moves it from the settings into the key store. The lookup tries the
 * store, then the transcription group of the app settings, then the separate transcription
 * settings, and gives "" when none has a key. The move changes only the JSON it is handed and does
 * not save it, so its result tells the caller whether that JSON changed.
 */
#include "cloud/deepgram_key.h"

#include <cstdio>

#include "ai/providers/api_keys.h"
#include "storage/settings.h"
#include "util/secret.h"
#include "util/text_util.h"

namespace parlova {

std::string deepgram_api_key() {
  // The key store first: a key typed in the settings is moved there.
  try {
    // Trimming only decides whether the key is blank; the key is returned with its spaces. A blank
    // one falls through to the settings.
    if (auto key = ai::api_key_store().get(kDeepgramKeyChoice); key && !trim_unicode_whitespace(key->str()).empty()) {
      return key->str();
    }
  } catch (const std::exception& e) {
    // A failing store is logged and the search goes on, so a key still in the settings keeps
    // working.
    std::fprintf(stderr, "[keys] %s\n", e.what());
  }
  Json app = load_app_config();
  if (app.is_object()) {
    auto group = app.find("transcription");
    if (group != app.end() && group->is_object()) {
      auto key = group->find("apiKey");
      if (key != group->end() && key->is_string() &&
          !trim_unicode_whitespace(key->get_ref<const std::string&>()).empty()) {
        return key->get<std::string>();
      }
    }
  }
  Json tc = load_transcription_config();
  if (tc.is_object()) {
    auto key = tc.find("apiKey");
    if (key != tc.end() && key->is_string()) return key->get<std::string>();
  }
  return "";
}

bool move_deepgram_key_to_store(Json& config) {
  if (!config.is_object()) return false;
  auto group = config.find("transcription");
  if (group == config.end() || !group->is_object()) return false;
  auto key = group->find("apiKey");
  if (key == group->end() || !key->is_string()) return false;
  const auto& text = key->get_ref<const std::string&>();
  if (trim_unicode_whitespace(text).empty()) return false;
  try {
    ai::api_key_store().set(kDeepgramKeyChoice, Secret(text));
  } catch (const std::exception& e) {
    // Nothing is lost: the key stays where it was and is read from there.
    std::fprintf(stderr, "[keys] the Deepgram key stays in the settings: %s\n", e.what());
    return false;
  }
  // Erased only after the store has accepted the key, so a failure cannot lose it. The reference
  // text points into this entry and must not be used afterwards.
  group->erase(key);
  return true;
}

}  // namespace parlova
