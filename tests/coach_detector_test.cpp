// The help detector: its request body, the checks on its reply, both routes against a
// stand-in service on 127.0.0.1, and cancellation while the exchange runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "ai/coach/detector.h"
#include "storage/settings.h"
#include "net/device_token.h"
#include "support/provider_double.h"
#include "support/temp_home.h"

namespace parlova {
namespace {

using testing::ProviderDouble;
using testing::ScriptedReply;

// Follows the help detector from reply parsing to the wire. The JevReply tests alter one valid
// reply and compare error texts, the JevRequestBody tests check the body, model, time limit and
// argument reading, and the JevExchange tests run decide_help against a local double that records
// what it was sent. ScopedEnv puts one environment variable into a chosen state and restores the
// earlier one when it is destroyed, so two scopes on the same name must end in reverse order.
// JevExchange relies on this: its members point both routes at the double, and a test may override
// one of them for a block.
class ScopedEnv {
 public:
  // The old value is copied into a string before setenv or unsetenv runs, because the pointer from
  // getenv may not survive the change. Only the pointer to the name is kept, so the name must
  // outlive the object; a string literal does.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty old_ means the variable did not exist, which is not the same as an empty value, so
    // it is removed again rather than set to "".
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The numbers are the probabilities of wait, suggest and research, in that order. Neither their
// sum nor their agreement with the choice is checked here, so a test can build a contradictory
// reply.
Json reply_with(const std::string& choice, double w, double s, double r) {
  return Json{{"answers",
               {{"action", {{"type", "choice"}, {"choice", choice}, {"probabilities", {{"wait", w}, {"suggest", s}, {"research", r}}}, {"confidence", 0.8}}}}},
              {"model", "jev-1.13.0"},
              {"usage", {{"input_tokens", 12}, {"output_tokens", 3}}}};
}

// An empty result means that the reply was accepted and a decision came back.
std::string parse_error(const Json& reply) {
  auto r = parse_jev_response(reply);
  return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "";
}

TEST(JevReply, ChecksInOrder) {
  auto good = reply_with("suggest", 0.2, 0.7, 0.1);
  // Several cases fix which check speaks first. A wait of 1.5 also spoils the sum, yet the range
  // error is expected, so ranges are checked before the sum. The fourth member is 0.0, which
  // leaves the sum at one, so only the check on the set of names can refuse it. The two sum cases
  // bracket the tolerance: 0.209 + 0.7 + 0.1 = 1.009 passes and 0.211 + 0.7 + 0.1 = 1.011 fails.
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string error;
  } cases[] = {
      {"valid", [](Json&) {}, ""},
      {"no answers", [](Json& j) { j.erase("answers"); }, "TypeSafe response is missing the action answer"},
      {"wrong type", [](Json& j) { j["answers"]["action"]["type"] = "text"; }, "TypeSafe response has an invalid answer type"},
      {"no choice", [](Json& j) { j["answers"]["action"]["choice"] = 3; }, "TypeSafe response is missing the choice"},
      {"unknown choice", [](Json& j) { j["answers"]["action"]["choice"] = "Suggest"; }, "TypeSafe response contains an unknown action"},
      {"no probabilities", [](Json& j) { j["answers"]["action"]["probabilities"] = Json::array(); }, "TypeSafe response is missing probabilities"},
      {"fourth member", [](Json& j) { j["answers"]["action"]["probabilities"]["other"] = 0.0; }, "TypeSafe response has an invalid probability set"},
      {"missing member", [](Json& j) { j["answers"]["action"]["probabilities"].erase("wait"); }, "TypeSafe response has an invalid probability set"},
      {"out of range", [](Json& j) { j["answers"]["action"]["probabilities"]["wait"] = 1.5; }, "TypeSafe response has an invalid probability"},
      {"string number", [](Json& j) { j["answers"]["action"]["probabilities"]["wait"] = "0.2"; }, "TypeSafe response has an invalid probability"},
      {"sum 1.011", [](Json& j) { j["answers"]["action"]["probabilities"]["wait"] = 0.211; }, "TypeSafe probabilities do not sum to one"},
      {"sum 1.009", [](Json& j) { j["answers"]["action"]["probabilities"]["wait"] = 0.209; }, ""},
      {"bad confidence", [](Json& j) { j["answers"]["action"]["confidence"] = -0.1; }, "TypeSafe response has an invalid confidence"},
      {"blank model", [](Json& j) { j["model"] = "  "; }, "TypeSafe response is missing the model"},
      {"no usage", [](Json& j) { j.erase("usage"); }, ""},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so one case's damage cannot cause the next one's error.
    Json j = good;
    c.change(j);
    EXPECT_EQ(parse_error(j), c.error) << c.name;
  }
}

TEST(JevReply, ChoiceMustCarryTheLargestProbability) {
  EXPECT_EQ(parse_error(reply_with("suggest", 0.5, 0.3, 0.2)), "TypeSafe choice does not match its probabilities");
  EXPECT_EQ(parse_error(reply_with("wait", 0.5, 0.3, 0.2)), "");
  // On a tie at 0.4 either of the leading choices is accepted: the choice has to reach the
  // maximum, not be the sole holder of it.
  EXPECT_EQ(parse_error(reply_with("wait", 0.4, 0.4, 0.2)), "");
  EXPECT_EQ(parse_error(reply_with("suggest", 0.4, 0.4, 0.2)), "");
}

TEST(JevReply, DecisionFieldsAndTokens) {
  auto j = reply_with("research", 0.1, 0.2, 0.7);
  // A token count that is not a whole number does not fail the reply; it comes out as null, while
  // the valid output count beside it is kept.
  j["usage"]["input_tokens"] = 12.5;
  // A model of nothing but blanks is refused, but one with blanks around it is kept exactly as
  // received.
  j["model"] = " jev-x ";
  auto d = std::get<JevDecision>(parse_jev_response(j));
  auto out = to_json(d);
  EXPECT_EQ(out["action"], "research");
  EXPECT_EQ(out["model"], " jev-x ");
  EXPECT_TRUE(out["inputTokens"].is_null());
  EXPECT_EQ(out["outputTokens"], 3);
  // Parsing alone measures no time, so the field stays at zero here.
  EXPECT_EQ(out["elapsedMs"], 0);
  // The expected order is not alphabetical, so this also holds to_json and the Json type to
  // keeping members in the order they were inserted.
  std::vector<std::string> keys;
  for (auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "confidence", "probabilities", "model", "inputTokens",
                                            "outputTokens", "elapsedMs"}));
}

TEST(JevRequestBody, CarriesStateAndFixedQuestion) {
  JevRequest r;
  r.transcript = "so what about the budget?";
  r.recent_suggestions = {"one"};
  auto body = build_jev_request_body(r, "m");
  EXPECT_EQ(body["state"]["transcript"], r.transcript);
  EXPECT_EQ(body["state"]["recent_suggestions"], Json::array({"one"}));
  EXPECT_TRUE(body["state"]["project_name"].is_null());
  EXPECT_EQ(body["model"], "m");
  const auto& action = body["questions"]["action"];
  EXPECT_EQ(action["type"], "choice");
  // The fixed question texts are pinned by byte length, so an intended change of wording needs the
  // new length here as well.
  EXPECT_EQ(action["instructions"].get<std::string>().size(), 533u);
  EXPECT_EQ(action["criteria"]["wait"].get<std::string>().size(), 120u);
  EXPECT_EQ(action["criteria"]["suggest"].get<std::string>().size(), 98u);
  EXPECT_EQ(action["criteria"]["research"].get<std::string>().size(), 100u);
  // An empty project name is sent as "", and only an unset one becomes null; the two must not be
  // merged.
  r.project_name = "";
  EXPECT_EQ(build_jev_request_body(r, "m")["state"]["project_name"], "");
}

// The limit is held between 1000 and 15000 ms, and only an unset value gives 6000: 0 and 500 rise
// to 1000, and 60000 drops to 15000. A blank model falls back to the default name, while " m2 " is
// sent with its blanks.
TEST(JevRequestBody, ModelAndTimeLimit) {
  struct Case {
    std::optional<std::string> model;
    std::optional<std::uint64_t> timeout;
    std::string sent;
    long limit;
  } cases[] = {{std::nullopt, std::nullopt, "jev-1.13.0", 6000},
               {"   ", 0, "jev-1.13.0", 1000},
               {" m2 ", 500, " m2 ", 1000},
               {"m3", 60000, "m3", 15000}};
  for (const auto& c : cases) {
    JevRequest r;
    r.model = c.model;
    r.timeout_ms = c.timeout;
    EXPECT_EQ(jev_model_name(r), c.sent);
    EXPECT_EQ(jev_timeout(r).count(), c.limit);
  }
}

TEST(JevRequestBody, ArgumentReadingRefusesBadShapes) {
  // An explicit null for an optional member reads as if the member were absent.
  EXPECT_NO_THROW(read_jev_request(Json{{"runId", "r"}, {"transcript", "t"}, {"model", nullptr}}));
  // Each entry breaks one rule: no runId, no transcript, a negative time limit, a fractional one,
  // and a list item that is not a string.
  const Json bad[] = {Json{{"transcript", "t"}}, Json{{"runId", "r"}},
                      Json{{"runId", "r"}, {"transcript", "t"}, {"timeoutMs", -1}},
                      Json{{"runId", "r"}, {"transcript", "t"}, {"timeoutMs", 1.5}},
                      Json{{"runId", "r"}, {"transcript", "t"}, {"recentSuggestions", Json::array({1})}}};
  for (const auto& b : bad) EXPECT_THROW(read_jev_request(b), JsonReadError) << b.dump();
}

// Member order matters here. The service must exist before the scopes that call service.base(),
// and since members are destroyed in reverse, the variables are restored before the service goes
// away. Both routes share the one double, so the path tells them apart: /v1/systemone for TypeSafe
// and /v1/jev for the cloud.
class JevExchange : public ::testing::Test {
 protected:
  testing::TempHome home;
  ProviderDouble service;
  ScopedEnv base{"TYPESAFE_API_BASE", service.base()};
  ScopedEnv cloud{"PARLOVA_API_BASE", service.base()};
  ScopedEnv key{"TYPESAFE_API_KEY", std::string("ts-env-key")};
  JevState state;

  // A scripted reply answers more than one request, and scripting the same path again replaces it;
  // the tests below depend on both.
  void reply(const std::string& path, int status, const std::string& body) {
    service.script(path, ScriptedReply{.status = status, .content_type = "application/json", .pieces = {body}});
  }
  // Every call uses the run id "d1", so a second call in a test succeeds only if the first one
  // released its registration. With no provider given, the TypeSafe route is taken.
  std::variant<JevDecision, std::string> decide(std::optional<std::string> provider = std::nullopt) {
    JevRequest r;
    r.run_id = "d1";
    r.transcript = "Can we ship on Friday?";
    r.provider = std::move(provider);
    return decide_help(state, r);
  }
  static std::string error_of(const std::variant<JevDecision, std::string>& r) {
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "";
  }
};

TEST_F(JevExchange, TypeSafeRouteSendsTheKeyAndReadsTheDecision) {
  reply("/v1/systemone", 200, to_json_text(reply_with("suggest", 0.2, 0.7, 0.1)));
  auto r = decide("jev");
  // An ASSERT, because std::get on the next line would throw if the result held an error text.
  ASSERT_EQ(error_of(r), "");
  EXPECT_EQ(std::get<JevDecision>(r).action, JevAction::Suggest);
  auto req = service.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.headers.at("authorization"), "Bearer ts-env-key");
  EXPECT_EQ(parse_json(req.body)["model"], "jev-1.13.0");
  // The registration is gone: the same id runs again.
  EXPECT_EQ(error_of(decide()), "");
}

TEST_F(JevExchange, TypeSafeKeyFromSettingsWinsUnlessBlank) {
  reply("/v1/systemone", 200, to_json_text(reply_with("wait", 0.7, 0.2, 0.1)));
  save_app_config(Json{{"aiCoach", {{"jev", {{"apiKey", "ts-settings"}}}}}});
  decide();
  EXPECT_EQ(service.requests().back().headers.at("authorization"), "Bearer ts-settings");
  // A blank key in the settings counts as none, so the environment's key is used again.
  save_app_config(Json{{"aiCoach", {{"jev", {{"apiKey", "   "}}}}}});
  decide();
  EXPECT_EQ(service.requests().back().headers.at("authorization"), "Bearer ts-env-key");
  // The settings still hold the blank key, so with the variable gone neither source has one left.
  ScopedEnv none("TYPESAFE_API_KEY", std::nullopt);
  EXPECT_EQ(error_of(decide()), "TypeSafe API key is not configured");
}

TEST_F(JevExchange, TypeSafeFailuresHaveTheirTexts) {
  struct Case {
    int status;
    std::string body, error;
  } cases[] = {{401, "{}", "TypeSafe request failed (HTTP 401)"},
               {200, "not json", "TypeSafe returned an invalid response"},
               {200, "{}", "TypeSafe response is missing the action answer"}};
  for (const auto& c : cases) {
    reply("/v1/systemone", c.status, c.body);
    EXPECT_EQ(error_of(decide()), c.error);
  }
  {
    // Nothing is expected to listen on this port, so the connection itself fails and the text
    // carries no HTTP status.
    ScopedEnv dead("TYPESAFE_API_BASE", std::string("http://127.0.0.1:1"));
    EXPECT_EQ(error_of(decide()), "TypeSafe request failed");
  }
}

TEST_F(JevExchange, CloudRouteUsesTheDeviceToken) {
  set_device_token(std::nullopt);
  EXPECT_EQ(error_of(decide("parlova-cloud")), "cloud_ai_error:unauthorized");
  // Without a device token the route fails before it sends anything.
  EXPECT_EQ(service.request_count(), 0u);

  set_device_token(std::string("dev-token"));
  reply("/v1/jev", 200, to_json_text(reply_with("research", 0.1, 0.1, 0.8)));
  auto r = decide("parlova-cloud");
  ASSERT_EQ(error_of(r), "");
  EXPECT_EQ(service.requests().back().headers.at("authorization"), "Bearer dev-token");
  // This route reports short codes in place of the parser's texts. The 503 is told apart by the
  // error member in its body, and a reply without an answer ends in the same code as one that is
  // not JSON.
  struct Case {
    int status;
    std::string body, error;
  } cases[] = {{402, "{}", "cloud_ai_error:no_credits"},
               {503, R"({"error":"cloud_paused"})", "cloud_ai_error:paused"},
               {200, "{}", "cloud_ai_error:unavailable"},
               {200, "garbage", "cloud_ai_error:unavailable"}};
  for (const auto& c : cases) {
    reply("/v1/jev", c.status, c.body);
    EXPECT_EQ(error_of(decide("parlova-cloud")), c.error);
  }
  // The token is set through a free function and not held by the fixture, so it has to be cleared
  // by hand for the tests that follow.
  set_device_token(std::nullopt);
}

TEST_F(JevExchange, CredentialsGoOnlyOverHttpsOrToThisComputer) {
  // Both routes refuse plain http to another host before anything is sent; the double on
  // 127.0.0.1 (plain http) is reached, as the other tests show.
  set_device_token(std::string("dev-token"));
  {
    ScopedEnv remote("TYPESAFE_API_BASE", std::string("http://detector.example.invalid"));
    EXPECT_EQ(error_of(decide("jev")), "Could not prepare TypeSafe request");
  }
  {
    // A private network address is still another computer, so plain http to it is refused too.
    ScopedEnv remote("PARLOVA_API_BASE", std::string("http://10.1.2.3:8080"));
    EXPECT_EQ(error_of(decide("parlova-cloud")), "cloud_ai_error:unavailable");
  }
  EXPECT_EQ(service.request_count(), 0u);
  set_device_token(std::nullopt);
}

TEST_F(JevExchange, CancelDuringTheExchangeEndsItAtOnce) {
  // One byte of the body arrives and then the double stalls, which leaves decide_help in the
  // middle of reading a reply.
  service.script("/v1/systemone", ScriptedReply{.status = 200, .content_type = "application/json",
                                                .pieces = {"{"}, .stall = true});
  std::thread canceller([&] {
    // Waiting for the stall makes the cancel land during the exchange. An earlier cancel would be
    // remembered for the id and give the same error text without testing the exchange at all.
    service.wait_stalled(std::chrono::seconds(10));
    state.cancel_decision("d1");
  });
  EXPECT_EQ(error_of(decide()), "Decision cancelled");
  canceller.join();
  // The double is released only after decide has returned, so the result above cannot have come
  // from the reply being completed.
  service.release();
  // Released: a later cancel of the same id waits for a decision that begins.
  reply("/v1/systemone", 200, to_json_text(reply_with("wait", 0.8, 0.1, 0.1)));
  EXPECT_EQ(error_of(decide()), "");
}

}  // namespace
}  // namespace parlova
