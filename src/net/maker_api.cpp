#include "net/maker_api.h"

#include "util/json.h"

namespace parlova {

bool cloud_paused_in_body(std::string_view body) {
  try {
    const Json v = parse_json(body);
    const auto paused = json_text_member(v, "error");
    return paused && *paused == "cloud_paused";
  } catch (const std::exception&) {
    return false;  // anything unreadable simply is not the paused notice
  }
}

}  // namespace parlova
