#include "ipc/bridge.h"

namespace parlova {

void Bridge::handle_asset(const HttpRequest&, HttpExchange& ex) {
  ex.respond({404, {{"Content-Type", "application/json"}}, "\"Not found\""});
}

}  // namespace parlova
