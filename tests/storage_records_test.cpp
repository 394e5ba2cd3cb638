/*
 * Pins down how recordings are stored: their JSON text, the strictness of reading it back, the
 * time and path text kept with them, and the behaviour of the recordings table. The record tests
 * work on plain values, while each table test builds its own StorageHome and passes its db handle
 * to the table functions. Rows go in through those functions, or through raw SQL where a test
 * needs column contents chosen by hand. Many expectations compare exact text, so a change to
 * member order, number format or error wording fails here.
 */
#include <gtest/gtest.h>

#include "storage/database.h"
#include "storage/recordings_table.h"
#include "storage/records.h"
#include "support/storage_fixtures.h"
#include "util/text_util.h"
#include "util/time_text.h"

namespace parlova {
namespace {

using testing::query_texts;
using testing::run_sql;
using testing::StorageHome;

// Fills in the transcription, utterances, peaks, summary and folder, but leaves the first
// utterance without a speaker and the summary without a model, so one sample covers both present
// and absent nested members. The JSON test and the table tests share it, so a changed value here
// must be carried into their expected text.
Recording full_recording() {
  Recording r;
  r.id = "id-1";
  r.title = "Weekly";
  r.date = "2024-05-01T09:30:00.5+00:00";
  r.duration = 5.0;
  r.file_path = "/rec/id-1.wav";
  r.transcription = "hello";
  r.utterances = std::vector<Utterance>{{std::nullopt, 0.0, 1.5, "hi"}, {2u, 1.5, 3.0, "there"}};
  r.preview_peaks = std::vector<float>{0.1f, 1.0f};
  r.size = 1234;
  r.meeting_summary = MeetingSummary{"sum", "2024-05-01T10:00:00+00:00", "openai", std::nullopt};
  r.folder_id = "f1";
  return r;
}

TEST(StorageRecords, JsonFormKeepsFieldOrderAndLeavesOutAbsentMembers) {
  EXPECT_EQ(to_json_text(to_json(full_recording())),
            R"({"id":"id-1","title":"Weekly","date":"2024-05-01T09:30:00.5+00:00","duration":5.0,)"
            R"("filePath":"/rec/id-1.wav","transcription":"hello","utterances":[{"start":0.0,"end":1.5,"text":"hi"},)"
            R"({"speaker":2,"start":1.5,"end":3.0,"text":"there"}],"previewPeaks":[0.1,1.0],"size":1234,)"
            R"("meetingSummary":{"content":"sum","createdAt":"2024-05-01T10:00:00+00:00","provider":"openai"},)"
            R"("folderId":"f1"})");
  // Absence has two forms: a missing transcription is written as null, while missing utterances,
  // peaks, summary and folder drop out of the text altogether.
  Recording bare{.id = "b", .title = "t", .date = "d", .duration = 0.25, .file_path = "/b.wav", .size = 7};
  EXPECT_EQ(to_json_text(to_json(bare)),
            R"({"id":"b","title":"t","date":"d","duration":0.25,"filePath":"/b.wav","transcription":null,"size":7})");
}

// Widened to double, 0.1f is 0.10000000149011612, so a plain double printer would give the wrong
// text. float_json has to pick the fewest digits that still name the same float, which for a third
// is 0.33333334.
TEST(StorageRecords, Float32ValuesPrintInTheirOwnShortestForm) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {{0.1f, "0.1"}, {1.0f, "1.0"}, {1.0f / 3.0f, "0.33333334"}, {-0.5f, "-0.5"}, {1e-8f, "1e-08"}};
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_text(float_json(c.value)), c.text);
    // Parsing goes through double and then narrows, and must land on exactly the float that was
    // printed.
    EXPECT_EQ(static_cast<float>(parse_json(c.text).get<double>()), c.value);
  }
}

TEST(StorageRecords, ReadingIsStrictAboutRequiredMembersAndTypes) {
  // Has no braces and no size, so each case can close the object with one defect of its own. The
  // whole-number duration also shows that an integer is accepted for a floating-point member.
  const std::string base = R"("id":"a","title":"t","date":"d","duration":3,"filePath":"/p")";
  // A null or unknown member is tolerated where the value is optional, but numbers are never
  // wrapped or rounded to fit: speaker 4294967296 is one above the largest 32-bit value and must
  // be refused, not read as 0.
  struct Case {
    std::string text;
    const char* error;  // nullptr: readable
  } cases[] = {
      {"{" + base + R"(,"size":1})", nullptr},
      {"{" + base + R"(,"size":1,"transcription":null,"utterances":null,"extra":[1]})", nullptr},
      {"{" + base + R"(,"size":-1})", "invalid value: integer `-1`, expected u64"},
      {"{" + base + R"(,"size":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"{" + base + "}", "missing field `size`"},
      {R"({"id":null,"title":"t","date":"d","duration":3,"filePath":"/p","size":1})",
       "invalid type: null, expected a string"},
      {"{" + base + R"(,"size":1,"utterances":[{"start":0,"end":1}]})", "missing field `text`"},
      {"{" + base + R"(,"size":1,"utterances":[{"speaker":-1,"start":0,"end":1,"text":""}]})",
       "invalid value: integer `-1`, expected u32"},
      {"{" + base + R"(,"size":1,"utterances":[{"speaker":4294967296,"start":0,"end":1,"text":""}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {"{" + base + R"(,"size":1,"meetingSummary":{"content":"c","createdAt":"t"}})", "missing field `provider`"},
  };
  for (const auto& c : cases) {
    try {
      read_json<Recording>(parse_json_strict(c.text));
      EXPECT_EQ(c.error, nullptr) << c.text;
    } catch (const JsonReadError& e) {
      // Must come before the text comparison, which needs a non-null c.error; ASSERT leaves the
      // test here, where EXPECT would carry on into it.
      ASSERT_NE(c.error, nullptr) << c.text << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), c.error) << c.text;
    }
  }
  // Text read from disk or a column may not name a key twice.
  EXPECT_THROW(parse_json_strict("{" + base + R"(,"size":1,"id":"b"})"), JsonReadError);
  // The duplicate check also reaches nested objects, yet it counts keys per object: the next line
  // repeats k in two sibling objects and has to pass.
  EXPECT_THROW(parse_json_strict(R"({"a":{"k":1,"k":2}})"), JsonReadError);
  EXPECT_NO_THROW(parse_json_strict(R"({"a":{"k":1},"b":{"k":2}})"));
}

// Reading normalises what is written next: the integer 3 comes back out as 3.0, and a model given
// as null counts as absent, so it is left out instead of being written as null.
TEST(StorageRecords, ReadBackValuesKeepTheirMeaning) {
  auto u = read_json<Utterance>(parse_json(R"({"start":3,"end":4.5,"text":"x"})"));
  EXPECT_EQ(u.start, 3.0);
  EXPECT_FALSE(u.speaker);
  EXPECT_EQ(to_json_text(to_json(u)), R"({"start":3.0,"end":4.5,"text":"x"})");
  auto s = read_json<MeetingSummary>(parse_json(R"({"content":"c","createdAt":"t","provider":"p","model":null})"));
  EXPECT_EQ(to_json_text(to_json(s)), R"({"content":"c","createdAt":"t","provider":"p"})");
}

// The fraction has zero, three, six or nine digits, whichever is the first to hold the value
// exactly. For example, 1500 microseconds is 0.0015 s, which three digits cannot hold, so six are
// printed: .001500.
TEST(StorageRecords, TimesAreRfc3339InUtcWithTheShortestExactFraction) {
  using namespace std::chrono;
  const auto base = system_clock::time_point(seconds(1714555800));  // 2024-05-01T09:30:00Z
  struct Case {
    nanoseconds extra;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "2024-05-01T09:30:00+00:00"},
      {milliseconds(500), "2024-05-01T09:30:00.500+00:00"},
      {microseconds(1500), "2024-05-01T09:30:00.001500+00:00"},
      {nanoseconds(7), "2024-05-01T09:30:00.000000007+00:00"},
  };
  for (const auto& c : cases) {
    // The cast is needed because nanoseconds do not convert implicitly to a coarser clock
    // duration. The 7 ns case relies on a system clock that ticks in nanoseconds.
    EXPECT_EQ(rfc3339_utc(base + duration_cast<system_clock::duration>(c.extra)), c.text);
  }
  EXPECT_EQ(utc_minute_text(base), "2024-05-01 09:30");
}

// Bytes that do not form UTF-8 become U+FFFD while valid sequences pass unchanged. The lone \xe9
// gives one replacement, and the three bytes of the encoded surrogate give three. That literal is
// split before the b because a hex escape would otherwise take the b as another digit.
TEST(StorageRecords, PathsThatAreNotUtf8AreStoredWithReplacementCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/home/ana/Parlova", "/home/ana/Parlova"},
      {"/home/jos\xe9/x.wav", "/home/jos\uFFFD/x.wav"},
      {"caf\xc3\xa9", "caf\u00e9"},
      {"\xc3", "\uFFFD"},
      {"a\xed\xa0\x80" "b", "a\uFFFD\uFFFD\uFFFDb"},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in)));
  }
}

TEST(StorageRecordingsTable, UpsertReplacesEveryColumnButAnAbsentFolder) {
  StorageHome h;
  upsert_recording(*h.db, full_recording());
  EXPECT_EQ(get_recording_by_id(*h.db, "id-1"), full_recording());

  // Has no transcription, utterances, peaks, summary or folder, so the second write shows which of
  // the old values survive: the folder f1 stays and the others are cleared.
  Recording plain{.id = "id-1", .title = "New", .date = "2024-06-01T00:00:00+00:00", .file_path = "/n.wav"};
  upsert_recording(*h.db, plain);
  auto back = get_recording_by_id(*h.db, "id-1");
  ASSERT_TRUE(back);
  Recording expected = plain;
  expected.folder_id = "f1";
  EXPECT_EQ(*back, expected);

  // A folder that is present does replace the stored one, so only an absent folder means keep.
  plain.folder_id = "f2";
  upsert_recording(*h.db, plain);
  EXPECT_EQ(get_recording_by_id(*h.db, "id-1")->folder_id, "f2");
  EXPECT_FALSE(get_recording_by_id(*h.db, "nope"));
}

// Compares the raw column text instead of reading it back, because a round trip would not notice
// extra spaces or a peak of 0.1 stored with its widened digits.
TEST(StorageRecordingsTable, StoresJsonColumnsCompactly) {
  StorageHome h;
  upsert_recording(*h.db, full_recording());
  EXPECT_EQ(query_texts(*h.db, "SELECT preview_peaks FROM recordings"), std::vector<std::string>{"[0.1,1.0]"});
  EXPECT_EQ(query_texts(*h.db, "SELECT utterances FROM recordings"),
            std::vector<std::string>{R"([{"start":0.0,"end":1.5,"text":"hi"},{"speaker":2,"start":1.5,"end":3.0,"text":"there"}])"});
}

TEST(StorageRecordingsTable, ListsNewestFirstAndReadsBadJsonColumnsAsAbsent) {
  StorageHome h;
  EXPECT_TRUE(list_recordings(*h.db).empty());
  // The rows go in as old, new, int and must come out by date as new, old, int. The row old has a
  // different kind of damage in each JSON column: no JSON at all, a cut-off array, and a member of
  // the wrong type. The row int has a trailing space after its array, which is still readable.
  run_sql(*h.db,
          "INSERT INTO recordings (id, title, created_at, duration, file_path, size, utterances, preview_peaks, "
          "meeting_summary) VALUES "
          "('old','o','2024-01-01T00:00:00+00:00',1,'/o',1,'not json','[0.5,0.2','{\"content\":1}'),"
          "('new','n','2024-02-01T00:00:00+00:00',2,'/n',2,'[]',NULL,NULL),"
          "('int','i','2023-01-01T00:00:00+00:00',7,'/i',3,'[{\"start\":0,\"end\":1,\"text\":\"a\"}] ',NULL,NULL)");
  auto list = list_recordings(*h.db);
  // An ASSERT, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "new");
  EXPECT_EQ(list[0].utterances, std::vector<Utterance>{});  // present and empty, not absent
  EXPECT_EQ(list[1].id, "old");
  EXPECT_FALSE(list[1].utterances);
  EXPECT_FALSE(list[1].preview_peaks);
  EXPECT_FALSE(list[1].meeting_summary);
  EXPECT_EQ(list[2].duration, 7.0);
  ASSERT_TRUE(list[2].utterances);
  EXPECT_EQ(list[2].utterances->size(), 1u);
}

// A plain column is one whose text already has the expected shape, so these checks look at
// grammar, member names, types and ranges together. Members may come in any order and speaker or
// model may be left out, but an unknown or repeated member fails. 1e999 is well-formed JSON and
// still fails, being beyond the range of a double.
TEST(StorageRecordingsTable, OnlyColumnsInTheirWrittenShapeGoOutAsStored) {
  struct Case {
    // A function pointer lets one table drive the three checkers.
    bool (*check)(std::string_view);
    std::string text;
    bool plain;
  } cases[] = {
      {is_plain_peaks_json, "[0.1,1.0,0,-0.5]", true},
      {is_plain_peaks_json, "[]", true},
      {is_plain_peaks_json, " [0.25, 0.5 ] ", true},
      {is_plain_peaks_json, "[0.1,]", false},
      {is_plain_peaks_json, "[01]", false},
      {is_plain_peaks_json, "[1.]", false},
      {is_plain_peaks_json, "[1e999]", false},
      {is_plain_peaks_json, "[\"0.5\"]", false},
      {is_plain_peaks_json, "[0.5] x", false},
      {is_plain_peaks_json, "[[0.5]]", false},
      {is_plain_utterances_json, R"([{"speaker":4294967295,"start":0.0,"end":1.5,"text":"a \"b\" \\ \u00e9"}])", true},
      {is_plain_utterances_json, R"([{"start":0,"end":1,"text":""},{"text":"x","end":2,"start":1}])", true},
      {is_plain_utterances_json, R"([{"speaker":4294967296,"start":0,"end":1,"text":"x"}])", false},
      {is_plain_utterances_json, R"([{"speaker":-1,"start":0,"end":1,"text":"x"}])", false},
      {is_plain_utterances_json, R"([{"speaker":1.5,"start":0,"end":1,"text":"x"}])", false},
      {is_plain_utterances_json, R"([{"start":0,"end":1,"text":"\q"}])", false},
      {is_plain_utterances_json, "[{\"start\":0,\"end\":1,\"text\":\"a\x01\"}]", false},
      {is_plain_utterances_json, R"([{"start":0,"end":1,"text":"x","text":"y"}])", false},
      {is_plain_utterances_json, R"([{"start":0,"end":1}])", false},
      {is_plain_utterances_json, R"([{"start":0,"end":1,"text":"x","mood":1}])", false},
      {is_plain_utterances_json, R"([[0,0,1,"x"]])", false},
      {is_plain_utterances_json, R"([{"start":0,"end":1,"text":"x"})", false},
      {is_plain_summary_json, R"({"content":"c","createdAt":"t","provider":"p","model":"m"})", true},
      {is_plain_summary_json, R"({"provider":"p","content":"c","createdAt":"t","model":null})", true},
      {is_plain_summary_json, R"({"content":"c","createdAt":"t"})", false},
      {is_plain_summary_json, R"({"content":1,"createdAt":"t","provider":"p"})", false},
      {is_plain_summary_json, "null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(c.text), c.plain) << c.text;
}

// A size of 12.5 cannot be read as a whole number. The listing skips that row and still returns
// the good one, while asking for the bad row by id throws, so the caller can tell unreadable from
// absent.
TEST(StorageRecordingsTable, UnreadableRowIsLeftOutOfTheListingOnly) {
  StorageHome h;
  run_sql(*h.db,
          "INSERT INTO recordings (id, title, created_at, duration, file_path, size) VALUES "
          "('good','g','2024-01-01T00:00:00+00:00',1,'/g',1), ('bad','b','2024-01-02T00:00:00+00:00',1,'/b',12.5)");
  auto list = list_recordings(*h.db);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "good");
  EXPECT_THROW(get_recording_by_id(*h.db, "bad"), CommandError);
  EXPECT_TRUE(get_recording_by_id(*h.db, "good"));
}

TEST(StorageRecordingsTable, RecoveredRowNeverOverwritesAnExistingOne) {
  StorageHome h;
  upsert_recording(*h.db, full_recording());
  // Differs from the stored row in path, duration and size, so any overwriting would show in the
  // comparison below.
  insert_recovered_recording(*h.db, "id-1", "/other.wav", 9, 9);
  EXPECT_EQ(get_recording_by_id(*h.db, "id-1"), full_recording());

  insert_recovered_recording(*h.db, "id-2", "/r.wav", 1.5, 44);
  auto r = get_recording_by_id(*h.db, "id-2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title.rfind("Recuperada ", 0), 0u);
  // The title ends in the current minute, so only its prefix and length can be checked: 11
  // characters of prefix plus 16 of date and time make 27.
  EXPECT_EQ(r->title.size(), std::string("Recuperada 2024-01-01 00:00").size());
  EXPECT_EQ(r->date.substr(r->date.size() - 6), "+00:00");
  EXPECT_EQ(r->duration, 1.5);
  EXPECT_EQ(r->size, 44u);
  EXPECT_FALSE(r->transcription || r->utterances || r->preview_peaks || r->meeting_summary || r->folder_id);
}

TEST(StorageRecordingsTable, UpdatesChangeOneColumnAndIgnoreUnknownIds) {
  StorageHome h;
  upsert_recording(*h.db, full_recording());
  // Runs the same updates on a missing id, which must neither throw nor create a row. The title
  // keeps its outer spaces, and an empty transcription is stored as empty text, not as absent.
  for (const char* id : {"id-1", "unknown"}) {
    set_recording_title(*h.db, id, "  spaced  ");
    set_recording_transcription(*h.db, id, "");
    set_recording_utterances(*h.db, id, {{1u, 0, 2, "x"}});
    set_recording_preview_peaks(*h.db, id, {0.25f});
    store_meeting_summary(*h.db, id, MeetingSummary{"c", "t", "ollama", "llama3"});
  }
  auto r = *get_recording_by_id(*h.db, "id-1");
  EXPECT_EQ(r.title, "  spaced  ");
  EXPECT_EQ(r.transcription, "");
  // The extra parentheses keep the preprocessor from splitting the macro arguments at the commas
  // inside the braces.
  EXPECT_EQ(r.utterances, (std::vector<Utterance>{{1u, 0, 2, "x"}}));
  EXPECT_EQ(r.preview_peaks, std::vector<float>{0.25f});
  EXPECT_EQ(r.meeting_summary, (MeetingSummary{"c", "t", "ollama", "llama3"}));
  EXPECT_FALSE(get_recording_by_id(*h.db, "unknown"));
  delete_recording_row(*h.db, "unknown");
  delete_recording_row(*h.db, "id-1");
  EXPECT_TRUE(list_recordings(*h.db).empty());
}

}  // namespace
}  // namespace parlova
