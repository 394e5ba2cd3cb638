#include <gtest/gtest.h>

#include "ai/wiki/queries.h"

namespace parlova {
namespace {

using List = std::vector<std::string>;

std::string words(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += (i > from ? " w" : "w") + std::to_string(i);
  return out;
}

TEST(WikiQueries, QueriesComeFromTheQuestionClausesAndWordWindows) {
  struct Case {
    std::string question;
    List queries;
  };
  std::vector<Case> cases = {
      {"", {}},
      {" \n\t\u3000 ", {}},
      // Fewer than six words, no clause: only the question, white space collapsed.
      {"  what   is\tthe price ", {"what is the price"}},
      {"Hola equipo. ¿Cuál es el límite de la APIv2 para clientes? Gracias",
       {"Hola equipo. ¿Cuál es el límite de la APIv2 para clientes? Gracias", "APIv2",
        "la APIv2 para clientes? Gracias"}},
      // A cue clause before the lead-in; the lead-in's own words are left out of it.
      {"no sabemos si el cliente aceptará el precio necesitamos consultar la wiki",
       {"no sabemos si el cliente aceptará el precio necesitamos consultar la wiki",
        "no sabemos si el cliente aceptará el precio", "precio necesitamos consultar la wiki"}},
      // A two-word "¿...?" clause is not used; the cue clauses are tried instead.
      {"¿Por qué? cuando el pedido llega tarde al almacén central",
       {"¿Por qué? cuando el pedido llega tarde al almacén central",
        "cuando el pedido llega tarde al almacén central", "llega tarde al almacén central"}},
      // A cue clause of four words is dropped; a cue after the lead-in is ignored.
      {"y si llega tarde para responder cuando el pedido llega tarde",
       {"y si llega tarde para responder cuando el pedido llega tarde", "cuando el pedido llega tarde",
        "responder cuando el pedido llega tarde"}},
      // Thirty words and no clause: windows at words 7..13 and 20..26.
      {words(0, 30), {words(0, 30), words(7, 14), words(20, 27)}},
      // Two clauses, the more code-like first; their key tokens are the queries.
      {"¿Qué pasa con el campo userName ahora? ¿Y la tabla OrderItems2024 también?",
       {"¿Qué pasa con el campo userName ahora? ¿Y la tabla OrderItems2024 también?", "OrderItems2024",
        "userName"}},
      // A key token equal to the question apart from ASCII case is not added again.
      {"¿quién llama getUserName hoy? ¿y quién GetUserName mañana?",
       {"¿quién llama getUserName hoy? ¿y quién GetUserName mañana?", "getUserName",
        "hoy? ¿y quién GetUserName mañana?"}},
      // A one-word clause is not used; a clause without a key token is its own query.
      {"¿getUserName? ¿quién llama getusername?", {"¿getUserName? ¿quién llama getusername?", "quién llama getusername"}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_wiki_queries(c.question), c.queries) << c.question;
}

TEST(WikiQueries, CaseFoldingOfDuplicatesIsAsciiOnly) {
  // 'Ñandú' and 'ñandú' differ outside ASCII, so both stay.
  auto q = build_wiki_queries("¿dónde vive el ÑandúGrande? ¿y el ñandúGrande?");
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[1], "ñandúGrande");  // camel case scores above inner capitals
  EXPECT_EQ(q[2], "ÑandúGrande");
}

TEST(WikiQueries, GrepPatternsAreTheMostCodeLikeTokens) {
  struct Case {
    std::string question;
    List patterns;
  };
  std::vector<Case> cases = {
      {"el pedido PO-2291 del cliente getUserName y la API", {"PO-2291", "getUserName", "API"}},
      {"REF-1 y ref-1 son iguales", {"REF-1"}},
      {"a 7 x iPhone McDonald HTTP Hello", {"iPhone", "McDonald", "HTTP"}},
      {"solo palabras normales Hola", {}},
      // Equal scores keep the order of the question; only three are kept.
      {"AB CD EF GH", {"AB", "CD", "EF"}},
      {"ÑÑ añade", {"ÑÑ"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_grep_patterns(c.question), c.patterns) << c.question;
}

TEST(WikiQueries, DistinctivenessScoresEachToken) {
  struct Case {
    std::string text;
    std::uint32_t score;
  };
  std::vector<Case> cases = {
      {"getUserName b2 2024", 352},
      {"a 7 plain", 0},
      {"McDonald", 50 + 1},
      {"HTTP", 8},
      {"ñú", 8},  // no letter a..z
      {"extraordinary", 4},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(term_distinctiveness(c.text), c.score) << c.text;
}

}  // namespace
}  // namespace parlova
