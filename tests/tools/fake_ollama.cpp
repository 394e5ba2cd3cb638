// A stand-in for the local language-model engine in tests. Started as `ollama serve`, it
// listens on OLLAMA_HOST and answers the engine's HTTP API: /api/version, /api/tags,
// /api/ps, /api/generate and /api/pull (streamed as NDJSON with chunked encoding, or one
// object when "stream" is false), /api/delete. Its model store is a JSON file in
// OLLAMA_MODELS, so pulled models survive a restart.
//
// Knobs, from the environment at start (FAKE_OLLAMA_<NAME>) or changed while it runs with
// POST /fake/knobs {"name": value, ...}:
//   delay_ms         pause between streamed lines
//   pull_status      reply status of /api/pull (200)
//   pull_error       an error line after the first progress line
//   pull_cut         break the pull stream off before its "success" line
//   pull_end_early   end the pull stream cleanly, but without its "success" line
//   pull_installs    the name stored by a pull instead of the requested one
//   malformed        mix undecodable lines into every stream
//   generate_status  reply status of /api/generate (200)
//   generate_error   an error line in the generation stream
//   generate_cut     end the generation stream before its "done" line
//   thinking         stream the text as "thinking" with empty "response"
//   tags_status      reply status of /api/tags (200): 503 keeps the engine from looking ready
//   vram_percent     share of a loaded model reported in graphics memory (100)
//   runner           at start, leave a process in our group (its pid in OLLAMA_MODELS/runner.pid)
//   exit_after_ms    end by itself this long after starting

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

namespace {

// Guards the knobs, the model list and the loaded list once connection threads run. It is not
// recursive, so a block that holds it must not call knob() or installed(), which lock it
// themselves; handlers therefore read their knobs first and lock afterwards.
std::mutex g_mutex;
Json g_knobs = Json::object();
Json g_models = Json::array();  // [{"name", "size", "modified_at"}]
Json g_loaded = Json::array();  // names
std::string g_store;

// Returns a copy, so the caller can use the value after the lock is gone. A knob set to null
// counts as unset, which lets a test restore a default by posting null for it.
Json knob(const char* name, Json fallback) {
  std::lock_guard lock(g_mutex);
  auto it = g_knobs.find(name);
  return it == g_knobs.end() || it->is_null() ? fallback : *it;
}

// Runs before any other thread exists, hence no lock. The variable name is the knob name in upper
// case: delay_ms is read from FAKE_OLLAMA_DELAY_MS.
void load_env_knobs() {
  const char* names[] = {"delay_ms",       "pull_status",     "pull_error",   "pull_cut",      "pull_installs", "pull_end_early",
                         "malformed",      "generate_status", "generate_error", "generate_cut", "thinking",
                         "tags_status",    "vram_percent",    "runner",       "exit_after_ms"};
  for (const char* n : names) {
    std::string env = "FAKE_OLLAMA_";
    for (const char* c = n; *c; ++c) env += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    if (const char* v = std::getenv(env.c_str())) {
      // Text that parses as JSON keeps its type: 50 becomes a number, true a boolean. Anything
      // else, such as disk full, becomes a string. On/off knobs need true rather than 1, because
      // get<bool>() throws on a number.
      try {
        g_knobs[n] = Json::parse(v);
      } catch (...) {
        g_knobs[n] = v;
      }
    }
  }
}

// Rewrites the whole file from g_models, so call it with g_mutex held once connections are served.
// The temporary stream closes at the end of the statement, and the text is handed to the file
// before the caller goes on to reply.
void save_store() {
  std::ofstream(g_store) << g_models.dump();
}

// A store that does not exist yet leaves the list empty, as on a first start; one that does not
// parse is treated the same way instead of stopping the start.
void load_store() {
  std::ifstream in(g_store);
  if (!in) return;
  try {
    g_models = Json::parse(in);
  } catch (...) {
    g_models = Json::array();
  }
}

// Gives a name without a tag the default one, so that both spellings compare equal. A colon counts
// as a tag only after the last slash: "qwen:3b" stays as it is, while "host:5000/qwen" has only a
// port and becomes "host:5000/qwen:latest".
std::string with_tag(const std::string& name) {
  auto slash = name.rfind('/');
  auto colon = name.rfind(':');
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) return name;
  return name + ":latest";
}

bool installed(const std::string& name) {
  std::lock_guard lock(g_mutex);
  for (const auto& m : g_models)
    if (m["name"] == with_tag(name)) return true;
  return false;
}

// UTC in whole seconds; the nine zeros merely fill the fraction that the engine's timestamps
// carry.
std::string now_text() {
  std::time_t t = std::time(nullptr);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000000000Z", std::gmtime(&t));
  return buf;
}

// send() may take only part of the data, so the loop goes on from the offset reached. MSG_NOSIGNAL
// turns a client that hung up into a false result; without it SIGPIPE would end the whole process.
bool send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// A status knob may hold a code not listed here; it still gets a well-formed status line, with a
// generic phrase.
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Sends one complete reply whose length is counted in bytes. An empty body is valid and gives
// Content-Length 0, as after a delete.
void reply(int fd, int status, const std::string& body, const char* type = "application/json; charset=utf-8") {
  std::ostringstream out;
  out << "HTTP/1.1 " << status << " " << reason(status) << "\r\nContent-Type: " << type
      << "\r\nContent-Length: " << body.size() << "\r\nConnection: close\r\n\r\n"
      << body;
  send_all(fd, out.str());
}

// A streamed reply: chunked NDJSON, one chunk per line.
struct Stream {
  int fd;
  // The 200 status goes out on construction, so a handler must settle any other status before it
  // makes a Stream. Later failures can only be told as an error line or by a broken stream.
  explicit Stream(int f) : fd(f) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n"
                 "Connection: close\r\n\r\n");
  }
  // Frames the text as one chunk with its size in hexadecimal: the 16 bytes of the malformed line
  // below go out under size 10. The text must not be empty, since a chunk of size 0 ends the
  // stream.
  bool raw(const std::string& text) {
    std::ostringstream c;
    c << std::hex << text.size() << "\r\n" << text << "\r\n";
    return send_all(fd, c.str());
  }
  bool line(const Json& j) {
    // Knobs are read afresh for each line, so a change posted during a stream takes effect from
    // its next line.
    const auto delay = knob("delay_ms", 0).get<int>();
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    // The bad line comes in addition to the real one and before it, so a reader that skips what it
    // cannot decode still gets the full content.
    if (knob("malformed", false).get<bool>() && !raw("{\"status\": oops\n")) return false;
    return raw(j.dump() + "\n");
  }
  // A cut stream ends without its terminating chunk: the connection just closes.
  void end() { send_all(fd, "0\r\n\r\n"); }
};

// Checks run from the earliest failure to the latest: a refused status, an unknown model, an error
// amid progress, a broken or early end, and only then the store. Each failure path leaves the
// model list unchanged. The knobs for stream failures have no effect when "stream" is false.
void handle_pull(int fd, const Json& body) {
  const std::string name = body.value("model", body.value("name", std::string()));
  const int status = knob("pull_status", 200).get<int>();
  if (status != 200) return reply(fd, status, Json{{"error", "pull refused by the fake"}}.dump());
  // Any name that starts with "missing" plays a model the registry does not have. Without
  // streaming the failure is a 500; with it the status is already 200, so the error arrives as a
  // line.
  if (name.rfind("missing", 0) == 0) {
    if (!body.value("stream", true)) return reply(fd, 500, Json{{"error", "pull model manifest: file does not exist"}}.dump());
    Stream s(fd);
    s.line({{"status", "pulling manifest"}});
    s.line({{"error", "pull model manifest: file does not exist"}});
    return s.end();
  }
  const std::uint64_t total = 3000000;
  // Pulling a model that is already there keeps its entry and date and writes nothing. The knob is
  // read before the lock is taken, as knob() locks the same mutex.
  auto store = [&] {
    std::string stored = with_tag(knob("pull_installs", name).get<std::string>());
    std::lock_guard lock(g_mutex);
    for (const auto& m : g_models)
      if (m["name"] == stored) return;
    g_models.push_back({{"name", stored}, {"size", total}, {"modified_at", now_text()}});
    save_store();
  };
  if (!body.value("stream", true)) {
    store();
    return reply(fd, 200, Json{{"status", "success"}}.dump());
  }
  Stream s(fd);
  s.line({{"status", "pulling manifest"}});
  const std::string digest = "sha256:6a0746a1ec1aef3e7ec53868f220ff6e389f6f8ef87a01d77c96807de94ca2aa";
  // Four progress lines, at 0, 1000000, 2000000 and 3000000 bytes, so the last one reports
  // completed equal to total. substr(7, 12) skips "sha256:" and shows the first twelve digits.
  for (std::uint64_t done = 0; done <= total; done += 1000000) {
    s.line({{"status", "pulling " + digest.substr(7, 12)}, {"digest", digest}, {"total", total}, {"completed", done}});
    if (done == 0 && knob("pull_error", nullptr).is_string()) {
      s.line({{"error", knob("pull_error", "").get<std::string>()}});
      return s.end();
    }
  }
  s.line({{"status", "verifying sha256 digest"}});
  s.line({{"status", "writing manifest"}});
  if (knob("pull_cut", false).get<bool>()) return;  // no success line, no last chunk
  if (knob("pull_end_early", false).get<bool>()) return s.end();  // a clean end without success
  // Stored before "success" is sent, so a client that lists the models as soon as it reads that
  // line finds the new one.
  store();
  s.line({{"status", "success"}});
  s.end();
}

void handle_generate(int fd, const Json& body) {
  const std::string model = body.value("model", std::string());
  const int status = knob("generate_status", 200).get<int>();
  if (status != 200) return reply(fd, status, Json{{"error", "generation refused by the fake"}}.dump());
  if (!installed(model))
    return reply(fd, 404, Json{{"error", "model \"" + model + "\" not found, try pulling it first"}}.dump());
  // A request with keep_alive 0 unloads the model and generates nothing. Only the number matches,
  // not a string such as "0s". Unloading a model that is not loaded gives the same reply.
  if (body.contains("keep_alive") && body["keep_alive"] == 0) {
    {
      std::lock_guard lock(g_mutex);
      Json kept = Json::array();
      for (const auto& n : g_loaded)
        if (n != with_tag(model)) kept.push_back(n);
      g_loaded = kept;
    }
    return reply(fd, 200,
                 Json{{"model", model}, {"created_at", now_text()}, {"response", ""}, {"done", true}, {"done_reason", "unload"}}
                     .dump());
  }
  {
    std::lock_guard lock(g_mutex);
    bool known = false;
    for (const auto& n : g_loaded) known = known || n == with_tag(model);
    // Loading a second model replaces the first in /api/ps; using the loaded one again changes
    // nothing.
    if (!known) g_loaded = Json::array({with_tag(model)});  // one loaded model at a time
  }
  const std::vector<std::string> pieces = {"- Our", " onboarding", " takes", " days.\n", "- Support", " is", " local."};
  Json last{{"model", model},        {"created_at", now_text()}, {"response", ""},          {"done", true},
            {"done_reason", "stop"}, {"total_duration", 1000},   {"eval_count", pieces.size()}};
  if (!body.value("stream", true)) {
    last["response"] = "ok";
    return reply(fd, 200, last.dump());
  }
  const bool thinking = knob("thinking", false).get<bool>();
  Stream s(fd);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Json line{{"model", model}, {"created_at", now_text()}, {"response", thinking ? "" : pieces[i]}, {"done", false}};
    if (thinking) line["thinking"] = pieces[i];
    // Stops once the client has gone, so a cancelled generation does not run through its remaining
    // delays.
    if (!s.line(line)) return;
    // Fails after the third piece, so the client already holds partial text when the error
    // arrives.
    if (i == 2 && knob("generate_error", nullptr).is_string()) {
      s.line({{"error", knob("generate_error", "").get<std::string>()}});
      return s.end();
    }
  }
  if (knob("generate_cut", false).get<bool>()) return;
  s.line(last);
  s.end();
}

// Serves one request per connection: reads up to the blank line, then the body by its
// Content-Length, then picks the handler by method and exact path. A client that closes before its
// request is complete gets no reply.
void handle(int fd) {
  std::string data;
  char buf[8192];
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::string head = data.substr(0, head_end);
  // A recv() may bring the start of the body along with the head; those bytes are kept and count
  // towards the length below.
  std::string body = data.substr(head_end + 4);
  std::size_t length = 0;
  std::istringstream lines(head);
  std::string method, path, line;
  lines >> method >> path;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::string lower;
    for (char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Header names are matched without regard to case. The number starts after the 15 characters
    // of "content-length:"; strtoul skips the space and stops at the carriage return.
    if (lower.rfind("content-length:", 0) == 0) length = std::strtoul(line.c_str() + 15, nullptr, 10);
  }
  while (body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    body.append(buf, static_cast<std::size_t>(n));
  }
  // A request without a body becomes an empty object, so the handlers' lookups fall back to their
  // defaults.
  Json req = Json::object();
  if (!body.empty()) {
    try {
      req = Json::parse(body);
    } catch (...) {
      return reply(fd, 400, Json{{"error", "invalid request body"}}.dump());
    }
  }

  if (method == "GET" && path == "/api/version") return reply(fd, 200, Json{{"version", "0.5.7"}}.dump());
  if (method == "GET" && path == "/api/tags") {
    const int status = knob("tags_status", 200).get<int>();
    if (status != 200) return reply(fd, status, Json{{"error", "not ready"}}.dump());
    Json models = Json::array();
    std::lock_guard lock(g_mutex);
    for (const auto& m : g_models) {
      models.push_back({{"name", m["name"]},
                        {"model", m["name"]},
                        {"modified_at", m["modified_at"]},
                        {"size", m["size"]},
                        {"digest", "6a0746a1ec1a"},
                        {"details", {{"format", "gguf"}, {"family", "qwen2"}, {"parameter_size", "3.1B"},
                                     {"quantization_level", "Q4_K_M"}}}});
    }
    return reply(fd, 200, Json{{"models", models}}.dump());
  }
  if (method == "GET" && path == "/api/ps") {
    const int percent = knob("vram_percent", 100).get<int>();
    Json models = Json::array();
    std::lock_guard lock(g_mutex);
    for (const auto& n : g_loaded) {
      std::uint64_t size = 3000000000ULL;
      models.push_back({{"name", n},
                        {"model", n},
                        {"size", size},
                        {"digest", "6a0746a1ec1a"},
                        {"expires_at", "2030-01-01T00:00:00Z"},
                        {"size_vram", size / 100 * static_cast<std::uint64_t>(percent)}});
    }
    return reply(fd, 200, Json{{"models", models}}.dump());
  }
  if (method == "POST" && path == "/api/pull") return handle_pull(fd, req);
  if (method == "POST" && path == "/api/generate") return handle_generate(fd, req);
  if (method == "DELETE" && path == "/api/delete") {
    const std::string name = with_tag(req.value("model", req.value("name", std::string())));
    std::lock_guard lock(g_mutex);
    Json kept = Json::array();
    bool found = false;
    for (const auto& m : g_models) {
      if (m["name"] == name) found = true;
      else kept.push_back(m);
    }
    if (!found) return reply(fd, 404, Json{{"error", "model '" + name + "' not found"}}.dump());
    g_models = kept;
    save_store();
    return reply(fd, 200, "");
  }
  if (method == "POST" && path == "/fake/knobs") {
    {
      std::lock_guard lock(g_mutex);
      // Merges into the current knobs: those not named in the request keep their values.
      for (auto& [k, v] : req.items()) g_knobs[k] = v;
    }
    return reply(fd, 200, "{}");
  }
  reply(fd, 404, "404 page not found", "text/plain");
}

}  // namespace

// Knobs are loaded first because the steps below read them, and the store is loaded before the
// first connection can ask for it.
int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "serve") {
    std::fprintf(stderr, "usage: ollama serve\n");
    return 2;
  }
  load_env_knobs();
  std::string host = std::getenv("OLLAMA_HOST") ? std::getenv("OLLAMA_HOST") : "127.0.0.1:11434";
  const auto colon = host.rfind(':');
  // Only the port is taken from OLLAMA_HOST; the socket binds to loopback whatever host is named.
  // Without a colon, npos + 1 wraps to 0 and the whole text is read as the port.
  const int port = std::atoi(host.c_str() + colon + 1);
  const std::string models_dir = std::getenv("OLLAMA_MODELS") ? std::getenv("OLLAMA_MODELS") : ".";
  g_store = models_dir + "/fake-models.json";
  load_store();

  if (knob("runner", false).get<bool>()) {
    // Forked before the socket and any thread exist, so the child does not inherit the listening
    // port. It sleeps until a signal ends it and outlives this process if nobody signals it.
    pid_t runner = ::fork();
    if (runner == 0) {
      for (;;) ::pause();
    }
    std::ofstream(models_dir + "/runner.pid") << runner;
  }
  if (const int after = knob("exit_after_ms", 0).get<int>(); after > 0) {
    std::thread([after] {
      std::this_thread::sleep_for(std::chrono::milliseconds(after));
      // Ends the process at once with status 3, running no destructors or exit handlers, as a
      // sudden death of the engine would look.
      std::_Exit(3);
    }).detach();
  }

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Lets a restarted engine bind the same port while connections of the previous one are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("fake engine listening on 127.0.0.1:%d (origins %s)\n", port,
              std::getenv("OLLAMA_ORIGINS") ? std::getenv("OLLAMA_ORIGINS") : "default");
  // Output to a pipe is buffered, so without the flush a parent reading it would not see this line
  // while the server runs.
  std::fflush(stdout);
  for (;;) {
    int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) continue;
    // Each connection has its own thread, so a slow pull does not hold up a status request or a
    // knob change.
    std::thread([client] {
      handle(client);
      ::shutdown(client, SHUT_WR);
      // Reads until the client closes. Closing with unread input would make TCP reset the
      // connection, which could destroy a reply still on its way.
      char drain[256];
      while (::recv(client, drain, sizeof drain, 0) > 0) {
      }
      ::close(client);
    }).detach();
  }
}
