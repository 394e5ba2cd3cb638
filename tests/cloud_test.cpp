// The maker's cloud and Deepgram from the core: error kinds, addresses, the device token,
// the transcript text rules, and each command against a loopback double of the service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "cloud/cloud_client.h"
#include "cloud/cloud_stt.h"
#include "cloud/deepgram.h"
#include "cloud/live_endpoints.h"
#include "storage/settings.h"
#include "ipc/bridge.h"
#include "net/device_token.h"
#include "platform/paths.h"
#include "support/scripted_http_server.h"
#include "support/temp_home.h"
#include "support/test_core.h"
#include "support/wav_file.h"

namespace fs = std::filesystem;
using namespace parlova;
using namespace parlova::testing;

namespace {

// Builds a response by hand, with the other fields at their defaults, so that the status mapping
// can be tested without a server.
net::HttpResponse answer(long status, std::string body = "") {
  net::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Compares kinds by name, so a failed row of the table prints a readable word.
std::string kind_of(const CloudError& e) { return std::string(cloud_error_kind_name(e.kind)); }

// A WAV recording of `seconds` of a tone at 16 kHz in the recordings folder.
fs::path make_recording(const std::string& name, double seconds) {
  // Dereferenced without a check, so the folder must resolve in the current environment. Every
  // caller here creates a TestCore or a TempHome first.
  auto dir = *platform::recordings_dir();
  fs::create_directories(dir);
  // The length is cut to whole samples: 5.5 seconds give 88000. Zero seconds give no samples, and
  // so a WAV without audio data.
  std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * 16000));
  // A rising ramp that repeats every 40 samples, which is 400 Hz at 16 kHz. It runs from -4000 to
  // 3800, well inside 16 bits.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>((i % 40) * 200 - 4000);
  auto path = dir / name;
  // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
  // closed before a test reads it.
  std::ofstream(path, std::ios::binary) << wav_bytes(16000, 1, 16, pcm16_data(samples));
  return path;
}

// Lists what still carries the cloud prefix in the temporary folder, files and folders alike. The
// iterator throws when the folder is missing, so callers hold a PrivateTemp, which creates it.
std::vector<std::string> cloud_temp_leftovers() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(platform::temp_dir()))
    if (e.path().filename().string().rfind("parlova-cloud-", 0) == 0) out.push_back(e.path().string());
  return out;
}

// A temporary folder of the test's own, so that other tests running beside it leave no
// folders in it.
struct PrivateTemp {
  // Declare it after the home it lives in: it is then destroyed first, and TMPDIR no longer points
  // into the home when that goes away.
  fs::path dir;
  ScopedEnv env;
  explicit PrivateTemp(const fs::path& home) : dir(home / "tmp"), env("TMPDIR", (home / "tmp").c_str()) { fs::create_directories(dir); }
};

// The cloud and its token pointed at a double for one test.
struct CloudEnv {
  // The address carries a path on purpose. Requests must still arrive at /v1/..., so each test
  // that checks a path through this helper also shows that only the origin of the base is used.
  ScopedEnv base;
  ScopedEnv token;
  // The default token is the one the tests look for in the authorization header as "Bearer
  // dev-token-1".
  CloudEnv(const ScriptedHttpServer& server, const char* device_token = "dev-token-1")
      : base("PARLOVA_API_BASE", server.url("/ignored/prefix").c_str()), token("PARLOVA_DEVICE_TOKEN", device_token) {}
};

}  // namespace

TEST(CloudError, JsonFormHasDetailOnlyForLocal) {
  EXPECT_EQ(to_json_text(cloud_error_json({CloudErrorKind::NoCredits, {}})), R"({"kind":"NoCredits"})");
  // A detail set on any kind but Local must not reach the screens. Comparing the text instead of
  // the parsed value also fixes the order of the keys.
  EXPECT_EQ(to_json_text(cloud_error_json({CloudErrorKind::Server, "ignored"})), R"({"kind":"Server"})");
  EXPECT_EQ(to_json_text(cloud_error_json(CloudError::local("bad file"))), R"({"kind":"Local","detail":"bad file"})");
}

// The body counts only with status 503, and only as a JSON object whose "error" is "cloud_paused".
// The bare word, an array holding it, or the same object under 504 all stay Server. A 200 is
// Server too, which is what a caller gets when it expected another success status.
TEST(CloudError, StatusMapping) {
  struct Case {
    long status;
    std::string body;
    std::string kind;
  } cases[] = {
      {401, "", "Unauthorized"},   {402, "", "NoCredits"},  {429, "", "TooManyStreams"},
      {400, "", "Failed"},         {411, "", "Failed"},     {413, "", "Failed"},
      {415, "", "Failed"},         {502, "", "Failed"},     {500, "", "Server"},
      {403, "", "Server"},         {404, "", "Server"},     {200, "{}", "Server"},
      {503, R"({"error":"cloud_paused"})", "Paused"},       {503, R"({"error":"other"})", "Server"},
      {503, "cloud_paused", "Server"},                      {503, "", "Server"},
      {503, R"(["cloud_paused"])", "Server"},               {504, R"({"error":"cloud_paused"})", "Server"},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_of(cloud_error_from_status(answer(c.status, c.body))), c.kind) << c.status << " " << c.body;
}

TEST(CloudApiBase, EnvironmentOverridesOnlyWithAUsableAddress) {
  struct Case {
    const char* env;
    std::string endpoint;
  } cases[] = {
      {nullptr, "https://api.parlova.app/v1/credits"},
      {"", "https://api.parlova.app/v1/credits"},
      {"not a url", "https://api.parlova.app/v1/credits"},
      {"https://cloud.example.test/api/v2?x=1", "https://cloud.example.test/v1/credits"},
      {"http://127.0.0.1:8123/prefix", "http://127.0.0.1:8123/v1/credits"},
      // A token must never travel in the clear to another machine.
      {"http://cloud.example.test", "https://api.parlova.app/v1/credits"},
      {"ftp://cloud.example.test", "https://api.parlova.app/v1/credits"},
  };
  for (const auto& c : cases) {
    // Set inside the loop, so each row starts without the value of the last one. This works
    // because the address is read from the environment at each call and not kept from the first; a
    // null pointer stands for an unset variable.
    ScopedEnv env("PARLOVA_API_BASE", c.env);
    EXPECT_EQ(cloud_endpoint("/v1/credits"), c.endpoint) << (c.env ? c.env : "(unset)");
  }
}

TEST(LiveEndpoints, SocketAddressesAndPolicyFollowTheSettings) {
  {
    // Both variables are cleared first, so that values set in the shell running the tests cannot
    // change the defaults expected here.
    ScopedEnv a("PARLOVA_STREAM_BASE", nullptr), b("PARLOVA_DEEPGRAM_BASE", nullptr);
    EXPECT_EQ(cloud_stream_url(), "wss://api.parlova.app/v1/stt/stream");
    EXPECT_EQ(deepgram_stream_url(), "wss://api.deepgram.com/v1/listen");
    // The closing semicolon is part of the searched text. It proves that nothing else follows the
    // two addresses in the list of allowed connections.
    EXPECT_NE(content_security_policy().find("connect-src 'self' wss://api.parlova.app wss://api.deepgram.com;"), std::string::npos);
  }
  // The two overrides are judged separately: the loopback stream address is taken while the
  // Deepgram one is refused, and the policy below has to name the same pair of origins as the two
  // functions return.
  ScopedEnv a("PARLOVA_STREAM_BASE", "ws://127.0.0.1:9001"), b("PARLOVA_DEEPGRAM_BASE", "http://deepgram.example.test");
  EXPECT_EQ(cloud_stream_url(), "ws://127.0.0.1:9001/v1/stt/stream");
  EXPECT_EQ(deepgram_stream_url(), "wss://api.deepgram.com/v1/listen");  // plain http off loopback is refused
  EXPECT_NE(content_security_policy().find("connect-src 'self' ws://127.0.0.1:9001 wss://api.deepgram.com;"), std::string::npos);
}

TEST(DeviceToken, EnvironmentFirstThenAnOwnerOnlyFile) {
  TempHome home;
  // A token can come from the process, the environment or the file. The first two are emptied
  // here, so a token left by an earlier test cannot hide the one under test.
  set_device_token(std::nullopt);
  ScopedEnv unset("PARLOVA_DEVICE_TOKEN", nullptr);
  EXPECT_FALSE(current_device_token());

  auto file = *device_token_file();
  fs::create_directories(file.parent_path());
  // The stream closes at the end of the line. The mode is set explicitly afterwards, because the
  // one given at creation depends on the umask of the process. The blanks and the newline check
  // that the token is trimmed.
  std::ofstream(file) << "  file-token\n";
  ::chmod(file.c_str(), 0644);
  EXPECT_FALSE(current_device_token()) << "a token others can read is not used";
  ::chmod(file.c_str(), 0600);
  // Stops the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(current_device_token());
  EXPECT_EQ(current_device_token()->str(), "file-token");

  {
    // The file still holds a valid token at this point, so this shows that the environment wins
    // over it.
    ScopedEnv env("PARLOVA_DEVICE_TOKEN", " env-token ");
    EXPECT_EQ(current_device_token()->str(), "env-token");
  }
  {
    // A value of blanks only counts as unset after trimming, so the search goes on to the file.
    ScopedEnv blank("PARLOVA_DEVICE_TOKEN", "   ");
    EXPECT_EQ(current_device_token()->str(), "file-token");
  }
  // The file has to go first, because creating a link fails where a name already exists.
  fs::remove(file);
  fs::create_symlink("/etc/hostname", file);
  EXPECT_FALSE(current_device_token()) << "a link is not followed";
}

// A label is written only when the speaker changes. Here 0, 0, 1 and none give three blocks: the
// two lines of speaker 0 share one, speaker 1 opens the next, and the utterance without a speaker
// counts as 0 and so opens a third.
TEST(SpeakerLabelledText, RunsOfOneSpeakerShareALabel) {
  auto utt = [](std::optional<std::uint32_t> sp, std::optional<std::string> text) { return Utt{sp, std::move(text), 0, 0}; };
  EXPECT_EQ(speaker_labelled_text({utt(0, "First"), utt(0, "second"), utt(1, "Hi"), utt(std::nullopt, "last")}),
            "[Speaker 0]\nFirst\nsecond\n\n[Speaker 1]\nHi\n\n[Speaker 0]\nlast");
  // A blank utterance neither writes nor changes the speaker.
  EXPECT_EQ(speaker_labelled_text({utt(0, " Hello, there "), utt(1, "   "), utt(0, "again"), utt(1, "Hi")}),
            "[Speaker 0]\nHello, there\nagain\n\n[Speaker 1]\nHi");
  // Blank or missing texts alone leave an empty result, with no label standing by itself.
  EXPECT_EQ(speaker_labelled_text({utt(2, " "), utt(3, std::nullopt)}), "");
  // When the utterances give no text, the plain transcript is used instead. It is trimmed at its
  // ends only; the two spaces between A and C stay.
  EXPECT_EQ(cloud_transcript_text({utt(2, " ")}, "  A  C "), "A  C");
}

TEST(FileAnswer, ReadableAndUnreadableAnswers) {
  // Holds more than is wanted: only the first alternative of the first channel becomes the text,
  // and the unknown key "extra" is passed over.
  auto a = parse_file_answer(R"({"results":{"channels":[{"alternatives":[{"transcript":"one"},{"transcript":"two"}]},
      {"alternatives":[{"transcript":"three"}]}],"utterances":[{"speaker":1,"transcript":"x","start":1.5},{"end":2}],
      "extra":true}})");
  EXPECT_EQ(a.text, "one");
  // Must stop the test on failure, because the lines below index into the list.
  ASSERT_EQ(a.utterances.size(), 2u);
  EXPECT_EQ(a.utterances[0].speaker, 1u);
  EXPECT_EQ(a.utterances[0].start, 1.5);
  EXPECT_EQ(a.utterances[1].end, 2.0);
  // A missing speaker stays empty in the parsed answer. Counting it as speaker 0 happens later,
  // when the labels are written.
  EXPECT_FALSE(a.utterances[1].speaker);
  // An absent or null "results" is an empty answer and not an error. The chunk test relies on this
  // when it answers "{}" for a chunk.
  EXPECT_EQ(parse_file_answer("{}").text, "");
  EXPECT_EQ(parse_file_answer(R"({"results":null})").utterances.size(), 0u);

  // A key may be missing, but when present it must have the right type. So "start" set to null is
  // refused although leaving it out is fine, and so are a negative or fractional speaker, an
  // object in place of the channel list, and a key given twice.
  for (const char* bad : {"not json", "[]", R"({"results":{"utterances":[{"speaker":-1}]}})",
                          R"({"results":{"utterances":[{"speaker":1.5}]}})", R"({"results":{"utterances":[{"start":null}]}})",
                          R"({"results":{"utterances":[{"start":"1"}]}})", R"({"results":{"channels":{}}})",
                          R"({"results":{"channels":[],"channels":[]}})"}) {
    EXPECT_THROW(parse_file_answer(bad), std::exception) << bad;
  }
}

TEST(Credits, RequiredAndOptionalKeys) {
  // Leaves out the two optional keys and adds an unknown one, to cover both kinds of difference in
  // one answer.
  const std::string full =
      R"({"balance_mc":5000,"balance_credits":5.0,"rates_mc_per_sec":{"live":14,"live_multi":16,"file":6,"file_multi":8},
          "estimate":{"live_seconds":357,"file_seconds":833},"new_key":1})";
  // The unknown key is dropped, a missing "cloud_paused" becomes false and a missing
  // "jev_mc_per_call" becomes null, so the screens find the same keys in each answer.
  EXPECT_EQ(to_json_text(read_credits(parse_json(full))),
            R"({"balance_mc":5000,"balance_credits":5.0,"rates_mc_per_sec":{"live":14,"live_multi":16,"file":6,"file_multi":8},)"
            R"("estimate":{"live_seconds":357,"file_seconds":833},"cloud_paused":false,"jev_mc_per_call":null})");
  // One row for each kind of refusal: a required block missing, a number sent as a text, and a
  // negative rate.
  for (const char* bad : {R"({"balance_mc":1,"balance_credits":1,"rates_mc_per_sec":{"live":1,"live_multi":1,"file":1,"file_multi":1}})",
                          R"({"balance_mc":"1","balance_credits":1,"rates_mc_per_sec":{"live":1,"live_multi":1,"file":1,"file_multi":1},"estimate":{"live_seconds":1,"file_seconds":1}})",
                          R"({"balance_mc":1,"balance_credits":1,"rates_mc_per_sec":{"live":-1,"live_multi":1,"file":1,"file_multi":1},"estimate":{"live_seconds":1,"file_seconds":1}})"}) {
    try {
      read_credits(parse_json(bad));
      // Reached only if the reader accepted the bad answer. An exception of another type would
      // leave the test and fail it as well.
      ADD_FAILURE() << bad;
    } catch (const CloudException& e) {
      EXPECT_EQ(e.error().kind, CloudErrorKind::Server);
    }
  }
}

// The type comes from the extension, whatever its case, and anything unknown falls back to
// audio/webm. ".wav" is a file name without an extension, so it falls back too.
TEST(Deepgram, ContentTypeAndTranscriptRules) {
  EXPECT_EQ(deepgram_content_type("a/x.WAV"), "audio/wav");
  EXPECT_EQ(deepgram_content_type("a/x.wav"), "audio/wav");
  EXPECT_EQ(deepgram_content_type("x.Mp3"), "audio/mpeg");
  EXPECT_EQ(deepgram_content_type("x.ogg"), "audio/ogg");
  EXPECT_EQ(deepgram_content_type("x"), "audio/webm");
  EXPECT_EQ(deepgram_content_type(".wav"), "audio/webm");
  EXPECT_EQ(deepgram_content_type("x.flac"), "audio/webm");

  // The slash at the end of the base is not doubled, and the "&" and "=" in the model are escaped,
  // so a value cannot add parameters of its own. The language is passed before the model but
  // follows it in the query.
  EXPECT_EQ(deepgram_listen_url("https://dg.test/", "multi", "nova 3&x=1"),
            "https://dg.test/v1/listen?model=nova+3%26x%3D1&language=multi&diarize=true&utterances=true&punctuate=true&smart_format=true");

  EXPECT_EQ(deepgram_transcript_text("{}"), "");
  EXPECT_EQ(deepgram_transcript_text(R"({"results":{"utterances":[{"speaker":0,"transcript":" Hello, there "},
      {"speaker":0,"transcript":"again"},{"speaker":1,"transcript":"Hi"}]}})"),
            "[Speaker 0]\nHello, there\nagain\n\n[Speaker 1]\nHi");
  // Blank utterances give an empty text here and the channel's transcript is not used, unlike
  // cloud_transcript_text above. Only an empty or missing list of utterances leads to the
  // transcript, which then keeps its outer blanks, as the next check shows.
  EXPECT_EQ(deepgram_transcript_text(R"({"results":{"channels":[{"alternatives":[{"transcript":" kept "}]}],
      "utterances":[{"transcript":"  "}]}})"),
            "");
  EXPECT_EQ(deepgram_transcript_text(R"({"results":{"channels":[{"alternatives":[{"transcript":" kept "}]}],"utterances":[]}})"),
            " kept ");
  // Answers that cannot be read surface as runtime_error here, while parse_file_answer is only
  // held to std::exception.
  EXPECT_THROW(deepgram_transcript_text(R"({"results":{"utterances":[{"speaker":-2}]}})"), std::runtime_error);
  EXPECT_THROW(deepgram_transcript_text("<html>"), std::runtime_error);
}

TEST(FormEncode, EncodesLikeAUrlQuery) {
  // Follows the rules of HTML forms: a space becomes "+", "*" and "-" stay, and "~" is escaped.
  // The letter ñ is two bytes in UTF-8 and so becomes two escapes, %C3%B1. Pairs keep the order
  // they are given in.
  EXPECT_EQ(form_encode({{"a b", "x&y=z"}, {"lang", "es-ES"}, {"u", "ñ*~"}}), "a+b=x%26y%3Dz&lang=es-ES&u=%C3%B1*%7E");
}

// ---- commands against the loopback doubles ---------------------------------------------

TEST(CloudCommands, WithoutATokenNothingIsSent) {
  TestCore core;
  set_device_token(std::nullopt);
  // The double would answer with the success the preflight expects, so a request sent by mistake
  // would not pass for a refusal.
  ScriptedHttpServer server([](const ScriptedRequest&) { return ScriptedAnswer{204}; });
  ScopedEnv base("PARLOVA_API_BASE", server.url().c_str()), token("PARLOVA_DEVICE_TOKEN", nullptr);
  // The file named for the transcription is neither a WAV nor in the recordings folder. Getting
  // Unauthorized and not Local shows that the token is checked before the file.
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"cloud_device_token", Json::object()},
           {"cloud_credits", Json::object()},
           {"cloud_credit_packs", Json::object()},
           {"cloud_stream_preflight", Json{{"query", Json::object()}}},
           {"transcribe_audio_cloud", Json{{"filePath", "x.mp3"}, {"language", "en"}, {"model", "nova-3"}}}}) {
    auto r = core.invoke(command, args);
    EXPECT_EQ(to_json_text(r.value), R"({"kind":"Unauthorized"})") << command;
  }
  EXPECT_TRUE(server.requests().empty());
}

// The screens ask whether a token is held; the answer never carries the token itself.
TEST(CloudCommands, TokenStatusSaysWhetherOneIsHeldAndWhereItGoes) {
  TestCore core;
  set_device_token(std::nullopt);
  ScopedEnv token("PARLOVA_DEVICE_TOKEN", nullptr);
  auto none = core.invoke("cloud_token_status");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.value["held"], false);
  // The path is given even when no token is held, so that the screen can say where one belongs.
  EXPECT_EQ(none.value["file"], (core.home.path() / "config" / "Parlova" / "device_token").string());
  ScopedEnv held("PARLOVA_DEVICE_TOKEN", "  dev-token-9 ");
  auto some = core.invoke("cloud_token_status");
  EXPECT_EQ(some.value["held"], true);
  // Searches the whole answer as text, so the token would be found under any key.
  EXPECT_EQ(some.value.dump().find("dev-token-9"), std::string::npos);
}

TEST(CloudCommands, DeviceTokenPreflightAndCredits) {
  TestCore core;
  // The language in the query selects the preflight's answer, which lets a single server play each
  // outcome.
  ScriptedHttpServer server([](const ScriptedRequest& r) -> ScriptedAnswer {
    if (r.path == "/v1/stt/preflight") {
      if (r.query.find("language=busy") != std::string::npos) return {429};
      if (r.query.find("language=paused") != std::string::npos) return {503, R"({"error":"cloud_paused"})"};
      if (r.query.find("language=ok200") != std::string::npos) return {200, "{}"};
      return {204};
    }
    if (r.path == "/v1/credits")
      return {200, R"({"balance_mc":0,"balance_credits":0.4,"rates_mc_per_sec":{"live":14,"live_multi":16,"file":6,"file_multi":8},"estimate":{"live_seconds":0,"file_seconds":0},"cloud_paused":true,"jev_mc_per_call":3})"};
    if (r.path == "/v1/credits/packs")
      return {200, R"({"packs":[{"id":"p1","credits":100,"price_eur":9.5,"live_seconds":7140,"checkout_url":"https://pay.test/p1"}]})"};
    return {404};
  });
  CloudEnv env(server);
  EXPECT_EQ(core.invoke("cloud_device_token").value, Json("dev-token-1"));

  // The keys are given out of order and one value holds a space. The address expected below has
  // them sorted, with "e s" sent as "e+s".
  auto ok = core.invoke("cloud_stream_preflight", Json{{"query", Json{{"sample_rate", "48000"}, {"channels", "1"}, {"language", "e s"}}}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.value.is_null());
  auto reqs = server.requests();
  // Stops the test before reqs[0] is read from an empty list. It also shows that the
  // cloud_device_token command above sent no request.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/stt/preflight?channels=1&language=e+s&sample_rate=48000");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer dev-token-1");
  EXPECT_EQ(reqs[0].method, "GET");

  // The row "ok200" matters most: the preflight takes 204 as its success, so a 200 with a body is
  // reported as Server.
  for (const auto& [language, kind] : std::vector<std::pair<std::string, std::string>>{
           {"busy", "TooManyStreams"}, {"paused", "Paused"}, {"ok200", "Server"}}) {
    auto r = core.invoke("cloud_stream_preflight", Json{{"query", Json{{"language", language}}}});
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(r.value, (Json{{"kind", kind}})) << language;
  }
  // A value that is not a text is refused before anything goes out.
  const auto before = server.requests().size();
  // The number 48000 in place of the text "48000" makes the arguments invalid. The answer is then
  // a plain message and not an object with a kind.
  auto bad = core.invoke("cloud_stream_preflight", Json{{"query", Json{{"sample_rate", 48000}}}});
  EXPECT_TRUE(bad.value.is_string());
  EXPECT_EQ(server.requests().size(), before);

  auto credits = core.invoke("cloud_credits");
  EXPECT_EQ(credits.value["balance_mc"], 0);
  // A paused cloud is ordinary data in this answer. It becomes the error Paused only when it
  // arrives with a 503.
  EXPECT_EQ(credits.value["cloud_paused"], true);
  EXPECT_EQ(credits.value["jev_mc_per_call"], 3);
  auto packs = core.invoke("cloud_credit_packs");
  // The service wraps the packs in an object; the command hands on the bare list.
  ASSERT_TRUE(packs.value.is_array());
  EXPECT_EQ(packs.value[0]["checkout_url"], "https://pay.test/p1");
}

TEST(CloudCommands, CreditsUnreadableOrUnreachable) {
  TestCore core;
  ScriptedHttpServer server([](const ScriptedRequest& r) -> ScriptedAnswer {
    // A 200 whose body lacks required keys, which has to end as Server and not as a half-filled
    // balance.
    if (r.path == "/v1/credits") return {200, R"({"balance_mc":1,"balance_credits":1})"};
    return {402};
  });
  {
    CloudEnv env(server);
    EXPECT_EQ(core.invoke("cloud_credits").value, (Json{{"kind", "Server"}}));
    EXPECT_EQ(core.invoke("cloud_credit_packs").value, (Json{{"kind", "NoCredits"}}));
  }
  // Points at loopback port 1, where no server is expected to listen, so the connection itself
  // fails and the kind is Network.
  ScopedEnv base("PARLOVA_API_BASE", "http://127.0.0.1:1"), token("PARLOVA_DEVICE_TOKEN", "t");
  EXPECT_EQ(core.invoke("cloud_credits").value, (Json{{"kind", "Network"}}));
  // The escape ends before the "z", which is no hexadecimal digit, so the token holds one control
  // character between two letters.
  ScopedEnv bad_token("PARLOVA_DEVICE_TOKEN", "a\x01z");
  EXPECT_EQ(core.invoke("cloud_credits").value, (Json{{"kind", "Network"}}));
}

TEST(CloudFileTranscription, RefusalsBeforeAnyWork) {
  TestCore core;
  PrivateTemp temp(core.home.path());
  ScriptedHttpServer server([](const ScriptedRequest&) { return ScriptedAnswer{200, "{}"}; });
  CloudEnv env(server);
  // Only talk.wav exists. The names tried below do not, yet they get the message about WAV files,
  // so the extension is judged before the file is looked for.
  make_recording("talk.wav", 1);
  const std::string wav_only = "Cloud transcription accepts WAV files only. Convert this file to WAV, or transcribe it locally.";
  for (const std::string name : {"talk.mp3", "talk.wav.txt", "talk", ".wav"}) {
    auto r = core.invoke("transcribe_audio_cloud", Json{{"filePath", (*platform::recordings_dir() / name).string()}, {"language", "en"}, {"model", "nova-3"}});
    EXPECT_EQ(r.value, (Json{{"kind", "Local"}, {"detail", wav_only}})) << name;
  }
  // Only recordings may be uploaded.
  auto outside = core.home.path() / "secret.wav";
  // A well-formed WAV, so its place outside the recordings folder is the only reason left to
  // refuse it.
  std::ofstream(outside, std::ios::binary) << wav_bytes(16000, 1, 16, pcm16_data({1, 2, 3}));
  auto r = core.invoke("transcribe_audio_cloud", Json{{"filePath", outside.string()}, {"language", "en"}, {"model", "nova-3"}});
  EXPECT_EQ(r.value["kind"], "Local");
  EXPECT_NE(r.value["detail"].get<std::string>().find("not inside the recordings folder"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
  // No chunk may have been written either: the refusal comes before the recording is cut up.
  EXPECT_TRUE(cloud_temp_leftovers().empty());
}

TEST(CloudFileTranscription, ChunksJoinedSortedAndStoppedPartWay) {
  TempHome home;
  PrivateTemp temp(home.path());
  // With chunks of two seconds this makes three, of 2, 2 and 1.5 seconds. The upper-case extension
  // has to be accepted as well.
  const auto file = make_recording("meeting.WAV", 5.5);
  struct Case {
    std::vector<ScriptedAnswer> replies;  // one per chunk, in order
    std::string result;                  // JSON, or the rejection's JSON
  } cases[] = {
      // Utterances shifted by their chunk's start and sorted across chunks.
      {{{200, R"({"results":{"channels":[{"alternatives":[{"transcript":"A"}]}],"utterances":[{"speaker":1,"transcript":"late","start":1.5},{"speaker":0,"transcript":"early","start":0.5}]}})"},
        {200, R"({"results":{"utterances":[{"speaker":0,"transcript":"second chunk","start":0.1}]}})"},
        {200, "{}"}},
       R"({"text":"[Speaker 0]\nearly\n\n[Speaker 1]\nlate\n\n[Speaker 0]\nsecond chunk","incomplete":null})"},
      // No utterances anywhere: chunk texts joined with one space each, empty ones included.
      {{{200, R"({"results":{"channels":[{"alternatives":[{"transcript":"A"}]}]}})"}, {200, "{}"},
        {200, R"({"results":{"channels":[{"alternatives":[{"transcript":"C"}]}]}})"}},
       R"({"text":"A  C","incomplete":null})"},
      {{{200, R"({"results":{"channels":[{"alternatives":[{"transcript":"A"}]}]}})"}, {402}},
       R"({"text":"A","incomplete":{"kind":"NoCredits"}})"},
      {{{402}}, R"({"kind":"NoCredits"})"},
      {{{200, "not json"}}, R"({"kind":"Server"})"},
      {{{204}}, R"({"kind":"Server"})"},
      {{{503, R"({"error":"cloud_paused"})"}}, R"({"kind":"Paused"})"},
  };
  // In the first case the second chunk's start of 0.1 becomes 2.1, after "early" at 0.5 and "late"
  // at 1.5. An empty middle chunk leaves two spaces in "A  C". A failure after some text was
  // received keeps that text and names the error under "incomplete"; a failure on the first chunk
  // leaves nothing to keep and is thrown.
  for (const auto& c : cases) {
    std::size_t next = 0;
    std::mutex m;
    // The handler uses the counter and the lock by reference, so they are declared before the
    // server and outlive it. Once the replies run out it answers 500, so a request too many would
    // show in the result.
    ScriptedHttpServer server([&](const ScriptedRequest&) {
      std::lock_guard lock(m);
      return next < c.replies.size() ? c.replies[next++] : ScriptedAnswer{500};
    });
    CloudEnv env(server);
    Json got;
    try {
      // Called directly and not through the command, to set a chunk length of two seconds.
      got = transcribe_file_with_cloud(file.string(), "multi", "nova-3", 2);
    } catch (const CloudException& e) {
      // Puts a thrown error into the same JSON form as a result, so that each case needs only one
      // expected text.
      got = cloud_error_json(e.error());
    }
    EXPECT_EQ(to_json_text(got), c.result);
    auto reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].target, "/v1/stt/file?model=nova-3&language=multi&diarize=true&utterances=true&punctuate=true&smart_format=true");
    EXPECT_EQ(reqs[0].headers["content-type"], "audio/wav");
    EXPECT_EQ(reqs[0].headers["authorization"], "Bearer dev-token-1");
    EXPECT_EQ(reqs[0].body.substr(0, 4), "RIFF");
    // 44 bytes of header and 2 seconds of 16000 samples at 2 bytes each, 64044 in all.
    EXPECT_EQ(reqs[0].body.size(), 44u + 2 * 16000 * 2) << "the first chunk is a complete two-second WAV";
    // Runs for each case, so the chunks must be gone after a failure as well as after a success.
    EXPECT_TRUE(cloud_temp_leftovers().empty());
  }
}

// Another copy of the program starting meanwhile sweeps the temporary folder: the chunks
// of a transcription that runs stay until it is done with them.
TEST(CloudFileTranscription, AStartSweepOfAnotherCopyLeavesTheChunksOfOneThatRuns) {
  TempHome home;
  PrivateTemp temp(home.path());
  const auto file = make_recording("meeting.wav", 5.5);
  // Counted in the server's handler and read by the test, hence atomic.
  std::atomic<int> sent{0};
  ScriptedHttpServer server([&](const ScriptedRequest&) {
    // The old value of the counter is tested, so the sweep runs once, during the first request. If
    // it removed the waiting chunks, the later parts would be missing from the text.
    if (sent++ == 0) sweep_cloud_leftovers();  // while the later chunks wait on disk
    return ScriptedAnswer{200, R"({"results":{"channels":[{"alternatives":[{"transcript":"part"}]}]}})"};
  });
  CloudEnv env(server);
  Json got;
  try {
    got = transcribe_file_with_cloud(file.string(), "en", "nova-3", 2);
  } catch (const CloudException& e) {
    got = cloud_error_json(e.error());
  }
  EXPECT_EQ(to_json_text(got), R"({"text":"part part part","incomplete":null})");
  // One request for each chunk of the 5.5 seconds: the sweep caused neither a loss nor a repeat.
  EXPECT_EQ(sent.load(), 3);
  EXPECT_TRUE(cloud_temp_leftovers().empty());
}

TEST(CloudFileTranscription, EmptyRecordingSendsNothing) {
  TestCore core;
  // An error answer, so anything sent would change the result from an empty text to a failure.
  ScriptedHttpServer server([](const ScriptedRequest&) { return ScriptedAnswer{500}; });
  CloudEnv env(server);
  auto file = make_recording("empty.wav", 0);
  auto r = core.invoke("transcribe_audio_cloud", Json{{"filePath", file.string()}, {"language", "en"}, {"model", "nova-3"}});
  // A recording without audio is a success with an empty text and no error.
  EXPECT_EQ(to_json_text(r.value), R"({"text":"","incomplete":null})");
  EXPECT_TRUE(server.requests().empty());
}

TEST(DeepgramFileTranscription, StreamsTheFileAndReadsTheAnswer) {
  TestCore core;
  ScriptedHttpServer server([](const ScriptedRequest& r) -> ScriptedAnswer {
    // Deepgram takes the key with the scheme "Token", where the maker's cloud takes "Bearer". A
    // missing header makes at() throw.
    if (r.headers.at("authorization") != "Token dg-key") return {401, R"({"err_code":"INVALID_AUTH"})"};
    return {200, R"({"metadata":{},"results":{"channels":[{"alternatives":[{"transcript":"hello"}]}],"utterances":[{"speaker":0,"transcript":"hello","start":0,"end":1}]}})"};
  });
  ScopedEnv base("PARLOVA_DEEPGRAM_BASE", server.url().c_str());
  const auto file = make_recording("call.WAV", 0.5);
  // This command gets its key as an argument, so no device token is set up here.
  auto ok = core.invoke("transcribe_audio", Json{{"filePath", file.string()}, {"apiKey", "dg-key"}, {"language", "pt BR"}, {"model", "nova-3"}});
  EXPECT_EQ(ok.value, Json("[Speaker 0]\nhello"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/listen?model=nova-3&language=pt+BR&diarize=true&utterances=true&punctuate=true&smart_format=true");
  EXPECT_EQ(reqs[0].headers["content-type"], "audio/wav");
  std::ifstream in(file, std::ios::binary);
  // Compares every byte: unlike the cloud command, this one sends the recording whole and does not
  // cut it into chunks.
  EXPECT_EQ(reqs[0].body, std::string(std::istreambuf_iterator<char>(in), {})) << "the file goes unchanged";

  auto refused = core.invoke("transcribe_audio", Json{{"filePath", file.string()}, {"apiKey", "wrong"}, {"language", "en"}, {"model", "nova-3"}});
  // The message joins the status, its reason phrase and the body as received, so the service's own
  // explanation reaches the user.
  EXPECT_EQ(refused.value, Json(R"(Deepgram API error 401 Unauthorized: {"err_code":"INVALID_AUTH"})"));

  // A key that would smuggle a header, a file outside the recordings, a missing file.
  auto injected = core.invoke("transcribe_audio", Json{{"filePath", file.string()}, {"apiKey", "k\r\nX-Evil: 1"}, {"language", "en"}, {"model", "nova-3"}});
  EXPECT_TRUE(injected.value.is_string());
  auto outside = core.invoke("transcribe_audio", Json{{"filePath", "/etc/passwd"}, {"apiKey", "dg-key"}, {"language", "en"}, {"model", "nova-3"}});
  EXPECT_NE(outside.value.get<std::string>().find("not inside the recordings folder"), std::string::npos);
  auto missing = core.invoke("transcribe_audio", Json{{"filePath", (file.parent_path() / "gone.wav").string()}, {"apiKey", "dg-key"}, {"language", "en"}, {"model", "nova-3"}});
  EXPECT_TRUE(missing.value.is_string());
  // Only the accepted and the refused call above reached the server; the last three were stopped
  // before anything was sent.
  EXPECT_EQ(server.requests().size(), 2u);
}
