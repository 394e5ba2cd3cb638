/*
 * Checks the loading and saving of two JSON settings documents against real files under a
 * temporary home, along with the Deepgram key lookup, the tray language check and the sweep of
 * leftover temporary copies. The tests plant raw bytes or call the save functions, then judge the
 * result by what a load returns or throws and by the bytes, modes and names on disk. Threads
 * produce overlapping saves and reads, and forked children let a save be killed or refused without
 * ending the test process. The paths derive from the fixture's home, so a loop that needs a clean
 * start removes the folder itself.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "cloud/deepgram_key.h"
#include "storage/settings.h"
#include "errors.h"
#include "support/storage_fixtures.h"

namespace parlova {
namespace {

using testing::file_mode;
using testing::read_bytes;
using testing::TempHome;
using testing::write_bytes;

struct Settings : ::testing::Test {
  TempHome home;
  std::filesystem::path dir() const { return home.path() / "config" / "Parlova"; }
  std::filesystem::path app() const { return dir() / "appConfig.json"; }
  std::filesystem::path transcription() const { return dir() / "transcriptionConfig.json"; }
  // Sorted because directory iteration has no defined order. The folder must exist, as the
  // iterator throws otherwise.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Gives the message of a CommandError, or an empty string when nothing is thrown. Any other
// exception type passes through and fails the calling test, so the type of the error is checked
// along with its text.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const CommandError& e) {
    return e.what();
  }
  return "";
}

TEST_F(Settings, MissingDocumentsReadAsDefaultsWithoutBeingWritten) {
  Json config = load_app_config();
  // Loading creates the folder, private to the owner, but not the document: defaults come back
  // while the file stays absent.
  EXPECT_TRUE(std::filesystem::is_directory(dir()));
  EXPECT_EQ(file_mode(dir()), 0700);
  EXPECT_FALSE(std::filesystem::exists(app()));
  EXPECT_EQ(config, default_app_config());

  std::vector<std::string> groups;
  for (auto it = config.begin(); it != config.end(); ++it) groups.push_back(it.key());
  EXPECT_EQ(groups, (std::vector<std::string>{"meetingDetection", "meetingSummary", "recording", "transcription"}));
  EXPECT_EQ(config["recording"]["autoTranscribe"], false);
  EXPECT_EQ(config["meetingDetection"]["checkInterval"], 500);
  auto tmpl = config["meetingSummary"]["executivePromptTemplate"].get<std::string>();
  EXPECT_EQ(tmpl.size(), 332u);
  EXPECT_EQ(std::count(tmpl.begin(), tmpl.end(), '\n'), 7);
  // The tail is 26 bytes: two newlines, the 11 of "Transcript:", one newline and the 12 of
  // "{transcript}".
  EXPECT_EQ(tmpl.substr(tmpl.size() - 26), "\n\nTranscript:\n{transcript}");

  EXPECT_EQ(to_json_text(load_transcription_config()),
            R"({"autoTranscribe":false,"enabled":false,"language":"en","modelType":"deepgram",)"
            R"("selectedModel":"nova-3","webhookEnabled":false})");
  EXPECT_FALSE(std::filesystem::exists(transcription()));
}

TEST_F(Settings, SaveWritesSortedPrettyJsonReadableByTheOwnerOnly) {
  // Keys are given out of order to show the sorting, which goes by byte value: "B" comes before
  // "a" and "b". The empty object stays on one line, and the file has no newline at its end.
  Json doc = parse_json(R"({"recording":{"b":1,"a":[1,2.5,{}],"B":"é"},"appearance":{},"aiCoach":{"t":0.35}})");
  save_app_config(doc);
  EXPECT_EQ(read_bytes(app()),
            "{\n"
            "  \"aiCoach\": {\n    \"t\": 0.35\n  },\n"
            "  \"appearance\": {},\n"
            "  \"recording\": {\n    \"B\": \"é\",\n    \"a\": [\n      1,\n      2.5,\n      {}\n    ],\n"
            "    \"b\": 1\n  }\n"
            "}");
  EXPECT_EQ(file_mode(app()), 0600);
  EXPECT_EQ(load_app_config(), parse_json(read_bytes(app())));
  EXPECT_EQ(entries(), std::vector<std::string>{"appConfig.json"});  // no temporary file left

  // A document need not be an object; a bare number makes the round trip too.
  save_transcription_config(Json(42));
  EXPECT_EQ(read_bytes(transcription()), "42");
  EXPECT_EQ(load_transcription_config(), Json(42));
}

TEST_F(Settings, DocumentsThatDoNotReadFailWithTheReason) {
  struct Case {
    std::string bytes;
    std::string error_start;  // empty: reads
  } cases[] = {
      {"", "[json.exception.parse_error.101] parse error at line 1, column 1"},
      {"{\"a\":", "[json.exception.parse_error.101] parse error at line 1, column 6"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"a\":\"\xff\"}", "stream did not contain valid UTF-8"},
      {"[]", ""},
      {" 42 ", ""},
  };
  for (const auto& c : cases) {
    write_bytes(app(), c.bytes);
    auto error = error_of([] { load_app_config(); });
    // Compares only the start of the message, so the parser's further wording may vary. An empty
    // error_start matches any message, which is why the next check is needed to prove that "[]"
    // and " 42 " load without error.
    EXPECT_EQ(error.substr(0, c.error_start.size()), c.error_start) << c.bytes;
    EXPECT_EQ(error.empty(), c.error_start.empty()) << c.bytes << ": " << error;
  }
  // With a duplicate key the last value wins.
  write_bytes(app(), R"({"a":1,"a":2})");
  EXPECT_EQ(load_app_config(), parse_json(R"({"a":2})"));
  std::filesystem::remove(app());
  // A directory in the document's place exists but cannot be read as a file, so it must give an
  // error and not the defaults.
  std::filesystem::create_directory(app());
  EXPECT_EQ(error_of([] { load_app_config(); }), "Is a directory");
}

// A blank key, here including the Unicode space U+2003, or one that is not a string gives way to
// the transcription document. Whichever key is chosen comes back untrimmed, as "  k1 " shows.
TEST_F(Settings, DeepgramKeyPrefersANonBlankAppConfigKey) {
  struct Case {
    const char* app;            // nullptr: no file
    const char* transcription;  // nullptr: no file
    std::string key;
  } cases[] = {
      {R"({"transcription":{"apiKey":"  k1 "}})", R"({"apiKey":"k2"})", "  k1 "},
      {R"({"transcription":{"apiKey":" \u2003 "}})", R"({"apiKey":"k2"})", "k2"},
      {R"({"transcription":{}})", R"({"apiKey":""})", ""},
      {R"({"transcription":{"apiKey":5}})", R"({"apiKey":5})", ""},
      {nullptr, nullptr, ""},
      {"[]", R"({"apiKey":"  "})", "  "},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir());
    if (c.app) write_bytes(app(), c.app);
    if (c.transcription) write_bytes(transcription(), c.transcription);
    EXPECT_EQ(deepgram_api_key(), c.key) << (c.app ? c.app : "-");
  }
  // An app document that does not parse is an error even though the other document holds a usable
  // key.
  write_bytes(app(), "{broken");
  write_bytes(transcription(), R"({"apiKey":"k2"})");
  EXPECT_NE(error_of([] { deepgram_api_key(); }), "");
}

TEST_F(Settings, TrayIsSpanishOnlyForExactlyEs) {
  EXPECT_FALSE(tray_prefers_spanish());
  EXPECT_FALSE(std::filesystem::exists(dir()));  // looking does not create the folder
  struct Case {
    const char* doc;
    bool spanish;
  } cases[] = {
      {R"({"appearance":{"locale":"es"}})", true}, {R"({"appearance":{"locale":"es-ES"}})", false},
      {R"({"appearance":{"locale":"ES"}})", false}, {R"({"appearance":{"locale":" es"}})", false},
      {R"({"appearance":{"locale":1}})", false},    {R"({"appearance":"es"})", false},
      {R"({"other":{}})", false},                   {"not json", false},
  };
  for (const auto& c : cases) {
    write_bytes(app(), c.doc);
    EXPECT_EQ(tray_prefers_spanish(), c.spanish) << c.doc;
  }
}

TEST_F(Settings, OverlappingSavesNeverMixTwoDocuments) {
  std::vector<Json> docs;
  // Pads run from 1000 to 8000 characters, so a short document written over a longer one in place
  // would leave a tail that no longer parses. The vector is complete before the threads start,
  // since they hold references into it.
  for (int i = 0; i < 8; ++i) docs.push_back(Json{{"n", i}, {"pad", std::string(1000 * (i + 1), 'x')}});
  std::vector<std::thread> writers;
  for (const auto& d : docs) {
    writers.emplace_back([&d] {
      for (int k = 0; k < 5; ++k) save_app_config(d);
    });
  }
  std::atomic<bool> torn{false};
  std::thread reader([&] {
    for (int k = 0; k < 200; ++k) {
      try {
        // A read before the first save finds no file and gets the defaults, so it does not count
        // as torn.
        load_app_config();
      } catch (const CommandError&) {
        torn = true;
      }
    }
  });
  for (auto& t : writers) t.join();
  reader.join();
  EXPECT_FALSE(torn);
  Json last = load_app_config();
  // Any writer may finish last, so the final document may be any of the eight, but must equal one
  // of them entirely.
  EXPECT_NE(std::find(docs.begin(), docs.end(), last), docs.end());
  EXPECT_EQ(entries(), std::vector<std::string>{"appConfig.json"});
}

TEST_F(Settings, ASaveCutShortLeavesTheOldDocumentIntact) {
  const Json old_doc{{"appearance", {{"locale", "es"}}}};
  save_app_config(old_doc);
  const Json big{{"pad", std::string(20 * 1024 * 1024, 'y')}};

  // The process dies while writing.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) save_app_config(big);
  }
  usleep(150 * 1000);
  // SIGKILL cannot be caught, so the child gets no chance to tidy up. Waiting for it below ensures
  // that nothing is still writing when the document is loaded.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  Json now = load_app_config();
  EXPECT_TRUE(now == old_doc || now == big);

  // The disk refuses the write part-way.
  save_app_config(old_doc);
  child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Passing the file size limit raises SIGXFSZ, which would kill the child by default. Ignored,
    // it lets the write fail with an error that the save can report.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    bool failed = false;
    try {
      save_app_config(Json{{"pad", std::string(64 * 1024, 'z')}});
    } catch (const CommandError&) {
      failed = true;
    }
    // Leaves at once, so the child never returns into the test runner or destroys its copy of the
    // fixture. The exit status carries the result to the parent.
    _exit(failed ? 0 : 1);
  }
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save did not report the failure";
  EXPECT_EQ(load_app_config(), old_doc);
  auto names = entries();
  // Holds whether or not the kill left a file: 0 hidden names of 1, or 1 of 2.
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n[0] == '.'; }),
            names.size() - 1)
      << "only the killed save's temporary file may remain";
  // The next start removes it: it may hold the user's keys.
  sweep_settings_leftovers();
  EXPECT_EQ(entries(), std::vector<std::string>{"appConfig.json"});
}

TEST_F(Settings, StartSweepsOnlyTheSavesOwnTemporaryCopies) {
  save_app_config(Json{{"a", 1}});
  struct Case {
    std::string name;
    bool swept;
  } cases[] = {
      {".appConfig.json.Xy12Zq", true},
      {".transcriptionConfig.json.000000", true},
      {".appConfig.json.toolong", false},
      {".appConfig.json.unreadable-2024-01-01T00-00-00.json", false},
      {"appConfig.unreadable-2024-01-01T00-00-00.json", false},
      {".api-keys.json.Xy12Zq", false},
      {"notes.txt", false},
  };
  // The contents are the same throughout, so only the name can decide. The swept names end in six
  // characters after the document's name; "toolong" has seven.
  for (const auto& c : cases) write_bytes(dir() / c.name, R"({"transcription":{"apiKey":"k"}})");
  sweep_settings_leftovers();
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir() / c.name), !c.swept) << c.name;
  EXPECT_EQ(load_app_config(), (Json{{"a", 1}}));
}

TEST_F(Settings, UnreadableDocumentIsKeptAsideBeforeTheFirstSaveReplacesIt) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"syntax error", "{\"transcription\": {\"apiKey\": \"sk-live-123\"},}"},
      {"not UTF-8", "{\"transcription\": {\"apiKey\": \"\xff\"}}"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir());
    write_bytes(app(), c.bytes);
    // The save returns the path of the copy set aside, or nothing when no copy was needed. An
    // empty file counts as unreadable, not as absent.
    auto aside = save_app_config(Json{{"recording", {{"saveRecording", true}}}});
    ASSERT_TRUE(aside) << c.name;
    EXPECT_EQ(aside->parent_path(), dir()) << c.name;
    EXPECT_EQ(aside->filename().string().rfind("appConfig.unreadable-", 0), 0u) << *aside;
    EXPECT_EQ(aside->extension(), ".json");
    EXPECT_EQ(testing::read_bytes(*aside), c.bytes) << c.name;
    EXPECT_EQ(testing::file_mode(*aside), 0600) << c.name;
    EXPECT_EQ(load_app_config(), parse_json(R"({"recording":{"saveRecording":true}})")) << c.name;
    // Readable now: later saves replace it as usual and keep nothing more.
    EXPECT_FALSE(save_app_config(Json{{"a", 1}})) << c.name;
    EXPECT_EQ(entries().size(), 2u) << c.name;
  }
  // Two unreadable documents in the same second keep two copies.
  write_bytes(app(), "{");
  auto first = save_app_config(Json::object());
  // The first save left a readable document, so it has to be spoiled again for the second to set
  // anything aside.
  write_bytes(app(), "[");
  auto second = save_app_config(Json::object());
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(testing::read_bytes(*first), "{");
  EXPECT_EQ(testing::read_bytes(*second), "[");
  // A readable or absent document is simply replaced.
  std::filesystem::remove_all(dir());
  // The first call finds no folder at all, the second the document just written.
  EXPECT_FALSE(save_transcription_config(Json::object()));
  EXPECT_FALSE(save_transcription_config(Json::object()));
}

}  // namespace
}  // namespace parlova
