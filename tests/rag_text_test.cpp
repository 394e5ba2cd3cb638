/*
 * Pins down the text side of project search with small inputs and exact outputs, without a
 * database. Text is normalised and split into sentences, sentences are grouped into chunks, and
 * query and chunk words are compared when rows are ranked. The ranked hits then become the context
 * block for the prompt. Scores are distances, so the lowest comes first, and many are compared bit
 * for bit rather than within a tolerance.
 */
#include <gtest/gtest.h>

#include <random>

#include "kb/search.h"
#include "kb/store.h"
#include "kb/text.h"

namespace parlova::kb {
namespace {

// bytes must be at least 1, since 0 would wrap round in the subtraction.
std::string sentence(std::size_t bytes, char fill) {
  // `bytes` long with the final point, no white space inside.
  return std::string(bytes - 1, fill) + ".";
}

TEST(RagChunking, NormalisesAndKeepsShortTextsWhole) {
  EXPECT_TRUE(chunk_text_for_rag("").empty());
  EXPECT_TRUE(chunk_text_for_rag(" \n\t\r\n  \n").empty());
  // Lines are trimmed and blank ones dropped, while the break between the remaining two is kept.
  EXPECT_EQ(chunk_text_for_rag("  a  \n\n b\r\n"), std::vector<std::string>{"a\nb"});
  std::string exact(1400, 'x');
  EXPECT_EQ(chunk_text_for_rag(exact), std::vector<std::string>{exact});
  // One byte more goes through the sentence grouping; a sentence without white space is cut
  // to its first 1400 characters.
  auto long_one = chunk_text_for_rag(std::string(1401, 'x'));
  ASSERT_EQ(long_one.size(), 1u);
  EXPECT_EQ(long_one[0], std::string(1400, 'x'));
}

TEST(RagChunking, GroupsSentencesWithOneSentenceOverlap) {
  std::vector<std::string> s;
  std::string text;
  // Twenty sentences of 99 bytes with 19 spaces make 1999 bytes, too long to stay whole.
  for (int i = 0; i < 20; ++i) {
    s.push_back(sentence(99, static_cast<char>('a' + i)));
    text += (i ? " " : "") + s.back();
  }
  auto chunks = chunk_text_for_rag(text);
  ASSERT_GE(chunks.size(), 2u);
  std::string first;
  // Ten sentences and nine spaces give 990 + 9 = 999 bytes; an eleventh would bring the chunk to
  // 1099.
  for (int i = 0; i < 10; ++i) first += (i ? " " : "") + s[i];
  EXPECT_EQ(chunks[0], first);
  EXPECT_EQ(chunks[0].size(), 999u);
  // The last sentence of one chunk opens the next. rfind from position 0 tests for a prefix.
  EXPECT_EQ(chunks[1].rfind(s[9], 0), 0u);
}

TEST(RagChunking, LongSentenceAfterAGroup) {
  std::string a = "First short sentence.", b = "Second short sentence.";
  std::string words;
  while (words.size() < 2000) words += "word ";
  // The words come to 2000 bytes and "end." makes a single sentence of 2004, over the 1400 a chunk
  // may hold.
  std::string text = a + " " + b + " " + words + "end.";
  auto chunks = chunk_text_for_rag(text);
  ASSERT_GE(chunks.size(), 4u);
  EXPECT_EQ(chunks[0], a + " " + b);
  // The overlap sentence stands alone here, because the long sentence cannot join it. The pieces
  // of the long one follow from index 2.
  EXPECT_EQ(chunks[1], b);
  for (std::size_t i = 2; i < chunks.size(); ++i) EXPECT_LT(chunks[i].size(), 1400u);
  // Unicode characters are never split in the final cut.
  auto cjk = chunk_text_for_rag(std::string(600, ' ') + [] {
    std::string t;
    for (int i = 0; i < 1500; ++i) t += "\xE6\x97\xA5";  // 4500 bytes without a break
    return t;
  }());
  ASSERT_EQ(cjk.size(), 1u);
  // The cut counts characters: 1400 of three bytes each are 4200 bytes. A cut at 1400 bytes would
  // keep 466 characters and two bytes of the next.
  EXPECT_EQ(cjk[0].size(), 1400u * 3);
}

TEST(RagSentences, MarksEndSentences) {
  // The literal is broken before "C" because a hex escape takes in every hex digit after it, and C
  // is one.
  EXPECT_EQ(split_sentences("Hola. \xC2\xBF" "C\xC3\xB3mo est\xC3\xA1s?"),
            (std::vector<std::string>{"Hola.", "\xC2\xBF" "C\xC3\xB3mo est\xC3\xA1s?"}));
  // A full stop ends a sentence even inside a number, and in a run of stops each further one
  // becomes a sentence of its own.
  EXPECT_EQ(split_sentences("Pi is 3.5 ok"), (std::vector<std::string>{"Pi is 3.", "5 ok"}));
  EXPECT_EQ(split_sentences("wait... what"), (std::vector<std::string>{"wait.", ".", ".", "what"}));
  EXPECT_TRUE(split_sentences("  \n ").empty());
}

TEST(RagSentences, LastQuestions) {
  // At most three questions are kept, the latest ones in their order. Without a question the last
  // three sentences stand in for them.
  EXPECT_EQ(last_question_sentences("Q1? A. Q2? B. Q3? C. Q4? D."), "Q2? Q3? Q4?");
  EXPECT_EQ(last_question_sentences("One. Two. Three. Four."), "Two. Three. Four.");
  // An opening question word is enough without a question mark, in either case, but the accented
  // opening of the third example does not count.
  EXPECT_TRUE(is_question_sentence("Como se hace"));
  EXPECT_TRUE(is_question_sentence("como se hace"));
  EXPECT_FALSE(is_question_sentence("Qu\xC3\xA9 bien"));
  EXPECT_EQ(last_question_sentences(""), "");
  // The label is trimmed and stands alone when there is no text; a blank label leaves no empty
  // line behind.
  EXPECT_EQ(labelled_last_question_sentences("", std::string("  Label  ")), "Label");
  EXPECT_EQ(labelled_last_question_sentences("Why? Yes.", std::string(" L ")), "L\nWhy?");
  EXPECT_EQ(labelled_last_question_sentences("Why? Yes.", std::string("  ")), "Why?");
}

TEST(RagDocuments, SupportedTypes) {
  for (auto [name, ok] : std::vector<std::pair<const char*, bool>>{
           {"a.md", true}, {"b.MARKDOWN", true}, {"c.TxT", true}, {"d.pdf", true}, {".md", false},
           {"data.json", false}, {"noext", false}, {"x.docx", false}}) {
    EXPECT_EQ(is_supported_document(name), ok) << name;
  }
  EXPECT_EQ(document_extension("report.DOCX"), "docx");
  // A name that is just a dot and letters has no extension, which is why ".md" is unsupported
  // above.
  EXPECT_EQ(document_extension(".md"), "");
}

TEST(RagTerms, SplitsOnNonAlphanumerics) {
  // Terms are lower-cased, accented letters belong to words, and terms under three characters are
  // dropped: "a" and "ab" go, "abc" stays.
  EXPECT_EQ(split_terms("Hola, Canción-DEL año 2024; a ab abc"),
            (std::vector<std::string>{"hola", "canción", "del", "año", "2024", "abc"}));
  EXPECT_EQ(split_terms("東京都 x"), (std::vector<std::string>{"東京都"}));
}

// The vector is stored as JSON text, as in the database, so ranking these rows also exercises the
// parser.
RagChunkRow row(std::string id, std::vector<float> v, std::string text = "", std::int64_t index = 0) {
  return {id, "doc", "d-" + id, index, "/src/" + id, std::move(text), embedding_to_json(v)};
}

TEST(RagRanking, LimitsTiesAndBadRows) {
  std::vector<RagChunkRow> rows;
  for (int i = 0; i < 20; ++i) rows.push_back(row("r" + std::to_string(i), {1, 0}));
  // The limit is held between 1 and 12: 0 still gives one hit, and 50 gives twelve of the twenty.
  EXPECT_EQ(rank_chunks(rows, {1, 0}, "", 0).size(), 1u);
  EXPECT_EQ(rank_chunks(rows, {1, 0}, "", 50).size(), 12u);
  // Equal scores keep the row order.
  auto hits = rank_chunks(rows, {1, 0}, "", 3);
  EXPECT_EQ(hits[0].chunk_id, "r0");
  EXPECT_EQ(hits[2].chunk_id, "r2");

  // Rows whose vector has another length, is empty or does not parse are left out without an
  // error. Of the six, "neg" scores 1 - 1 = 0 and "good" 1 - 0 = 1.
  std::vector<RagChunkRow> bad = {row("good", {0, 1}), row("short", {1})};
  bad.push_back({"empty", "doc", "d", 0, "/s", "", "[]"});
  bad.push_back({"junk", "doc", "d", 0, "/s", "", "not json"});
  bad.push_back({"null", "doc", "d", 0, "/s", "", "[1,null]"});
  bad.push_back({"neg", "doc", "d", -1, "/s", "", "[1,0]"});
  hits = rank_chunks(bad, {1, 0}, "", 12);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].chunk_id, "neg");
  // A negative index becomes no index, and its key is then missing from the JSON.
  EXPECT_FALSE(hits[0].chunk_index.has_value());
  EXPECT_EQ(to_json(hits[0]).dump(), R"({"chunkId":"neg","documentName":"doc","documentId":"d","sourcePath":"/s","text":"","score":0.0})");
  EXPECT_EQ(hits[1].chunk_id, "good");
  EXPECT_FLOAT_EQ(hits[1].score, 1.0f);
}

TEST(RagRanking, SharedWordBonus) {
  std::vector<RagChunkRow> rows = {row("a", {1, 0}, "Pricing plans and pricing"), row("b", {1, 0}, "prices only")};
  // "pricing" twice in a query of three words, found in a: 2/3 of the bonus.
  auto hits = rank_chunks(rows, {1, 0}, "pricing PRICING plan", 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].chunk_id, "a");
  // Both vectors equal the query, so the distance is 0 and the bonus takes the score to about
  // -0.167. Writing the same float expression allows an exact comparison.
  EXPECT_EQ(hits[0].score, (1.0f - 1.0f) - (2.0f / 3.0f) * 0.25f);
  EXPECT_EQ(hits[1].score, 0.0f);  // "plan" is only part of "plans"; short words never count
  EXPECT_EQ(rank_chunks(rows, {1, 0}, "of an", 2)[1].score, 0.0f);
}

// The blocked, vectorised ranking gives the same scores and order as the plain definition.
TEST(RagRanking, MatchesThePlainDefinition) {
  std::mt19937 rng(3);
  std::normal_distribution<float> dist;
  std::vector<RagChunkRow> rows;
  std::vector<std::vector<float>> vectors;
  const char* words[] = {"alpha", "beta", "gamma", "delta"};
  // 203 is odd, so ranking in blocks of two, four or eight rows leaves some over.
  for (int i = 0; i < 203; ++i) {
    std::vector<float> v(384);
    for (auto& x : v) x = dist(rng) / 20.0f;
    // Rows 7, 57, 107 and 157 repeat the vector before them. 7 and 107 tie in the final score too,
    // while 57 and 157 contain "beta" and move ahead by the bonus.
    if (i % 50 == 7) v = vectors[static_cast<std::size_t>(i - 1)];  // exact ties
    vectors.push_back(v);
    rows.push_back(row("r" + std::to_string(i), v, std::string(words[i % 4]) + " text"));
  }
  std::vector<float> q(384);
  for (auto& x : q) x = dist(rng) / 20.0f;
  std::vector<std::pair<float, int>> plain;
  for (int i = 0; i < 203; ++i) {
    float sim = 0;
    // Added strictly in index order: another order of float additions can round differently, and
    // the scores below must be equal to the last bit.
    for (int j = 0; j < 384; ++j) sim += q[j] * vectors[i][j];
    // "beta" is one of the two query words, so every fourth row gets 1/2 of 0.25, that is 0.125.
    float bonus = i % 4 == 1 ? (1.0f / 2.0f) * 0.25f : 0.0f;
    plain.push_back({(1.0f - sim) - bonus, i});
  }
  // The sort must be stable, since equal scores have to keep the row order.
  std::stable_sort(plain.begin(), plain.end(), [](auto& a, auto& b) { return a.first < b.first; });
  auto hits = rank_chunks(rows, q, "beta zzz", 12);
  ASSERT_EQ(hits.size(), 12u);
  for (std::size_t k = 0; k < 12; ++k) {
    EXPECT_EQ(hits[k].chunk_id, "r" + std::to_string(plain[k].second));
    EXPECT_EQ(hits[k].score, plain[k].first);
  }
}

// The default score 0.125 is exact in binary, so its three printed decimals involve no rounding.
RagSearchHit hit(std::string text, std::optional<std::uint64_t> index = 0, float score = 0.125f) {
  RagSearchHit h;
  h.chunk_id = "c";
  h.document_name = "doc.md";
  h.chunk_index = index;
  h.text = std::move(text);
  h.score = score;
  return h;
}

TEST(RagContext, HeaderPromptAndBudget) {
  // Blank instructions and no hits give no block at all, not even the heading.
  EXPECT_EQ(build_project_rag_context({}, std::string("   "), false), "");
  EXPECT_EQ(build_project_rag_context({}, std::string(" Be brief "), false),
            "\n\n## PROJECT RAG CONTEXT\nProject instructions: Be brief\n(no relevant fragments found)\n");
  // No search could be made (the search model is missing): said as such, not as "nothing found".
  EXPECT_EQ(build_project_rag_context({}, std::string(" Be brief "), false, false),
            "\n\n## PROJECT RAG CONTEXT\nProject instructions: Be brief\n(the project's documents could not be searched)\n");
  EXPECT_EQ(build_project_rag_context({}, std::string("Breve"), true, false),
            "\n\n## CONTEXTO RAG DEL PROYECTO\nInstrucciones del proyecto: Breve\n(no se pudo buscar en los documentos del "
            "proyecto)\n");
  // A missing index prints as "?", and a tiny negative score keeps its sign when rounded to three
  // decimals.
  EXPECT_EQ(build_project_rag_context({hit(" x ", std::nullopt, -0.0001f)}, std::nullopt, true),
            "\n\n## CONTEXTO RAG DEL PROYECTO\nUsa estos fragmentos solo si aportan datos concretos. Si no contienen "
            "la respuesta, no inventes.\n\n1. [doc.md#?] score -0.000\nx\n");

  std::vector<RagSearchHit> six(6, hit(std::string(1000, 'a')));
  auto text = build_project_rag_context(six, std::nullopt, false);
  EXPECT_NE(text.find("\n5. [doc.md#0] score 0.125\n"), std::string::npos);
  EXPECT_EQ(text.find("\n6. "), std::string::npos);

  std::vector<RagSearchHit> three(3, hit(std::string(3000, 'b')));
  text = build_project_rag_context(three, std::nullopt, false);
  // The line breaks on both sides fix the length: the second fragment shows exactly 1800 of its
  // 3000 characters. Five shorter fragments fitted above but only two of these, so length limits
  // the block as well as number.
  EXPECT_NE(text.find("\n2. [doc.md#0] score 0.125\n" + std::string(1800, 'b') + "\n"), std::string::npos);
  EXPECT_EQ(text.find("\n3. "), std::string::npos);
}

TEST(RagRecords, EmbeddingTextRoundTrips) {
  // Floats are written in their shortest form that reads back the same. Widened to double first,
  // 0.2f would print as 0.20000000298023224.
  EXPECT_EQ(embedding_to_json({0.012f, -0.5f, 0.25f}), "[0.012,-0.5,0.25]");
  EXPECT_EQ(embedding_to_json({}), "[]");
  EXPECT_EQ(to_json_text(Json::object({{"s", float_json(0.2f)}})), R"({"s":0.2})");
}

}  // namespace
}  // namespace parlova::kb
