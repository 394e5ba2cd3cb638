#include "kb/search.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "commands/db.h"
#include "util/text_util.h"

namespace parlova::kb {
namespace {

constexpr float kBonusWeight = 0.25f;
constexpr std::size_t kMaxHits = 12;
constexpr std::size_t kContextEntries = 5;
constexpr std::size_t kContextBudget = 4800;
constexpr std::size_t kMinTermChars = 3;
constexpr std::size_t kLanes = 8;
constexpr std::size_t kMaxCachedProjects = 4;

bool is_term_char(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Reads "[n,n,...]" into floats; nothing when the text is not an array of numbers.
bool parse_vector(std::string_view s, std::vector<float>& out) {
  out.clear();
  std::size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
  };
  skip();
  if (i >= s.size() || s[i] != '[') return false;
  ++i;
  skip();
  if (i < s.size() && s[i] == ']') {
    ++i;
    skip();
    return i == s.size();
  }
  while (true) {
    skip();
    if (i >= s.size() || !(s[i] == '-' || (s[i] >= '0' && s[i] <= '9'))) return false;
    double d;
    auto r = std::from_chars(s.data() + i, s.data() + s.size(), d);
    if (r.ec != std::errc()) return false;
    out.push_back(static_cast<float>(d));
    i = static_cast<std::size_t>(r.ptr - s.data());
    skip();
    if (i >= s.size()) return false;
    if (s[i] == ',') {
      ++i;
      continue;
    }
    if (s[i] == ']') {
      ++i;
      skip();
      return i == s.size();
    }
    return false;
  }
}

using v8 = float __attribute__((vector_size(32)));

// Dot products of eight rows at a time, each lane summing its own row in component order,
// so every score has the same bits as the plain loop. Four blocks run side by side so that
// the additions of one row never wait for each other across blocks.
template <int>
__attribute__((always_inline)) inline void dot_blocks_impl(const float* q, std::size_t dim, const float* data,
                                                           std::size_t blocks, float* sims) {
  std::size_t b = 0;
  const std::size_t stride = dim * kLanes;
  for (; b + 4 <= blocks; b += 4) {
    const float* x0 = data + b * stride;
    v8 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (std::size_t j = 0; j < dim; ++j) {
      v8 qq = {q[j], q[j], q[j], q[j], q[j], q[j], q[j], q[j]};
      v8 y0, y1, y2, y3;
      __builtin_memcpy(&y0, x0 + j * kLanes, sizeof y0);
      __builtin_memcpy(&y1, x0 + stride + j * kLanes, sizeof y1);
      __builtin_memcpy(&y2, x0 + 2 * stride + j * kLanes, sizeof y2);
      __builtin_memcpy(&y3, x0 + 3 * stride + j * kLanes, sizeof y3);
      v8 p0 = qq * y0, p1 = qq * y1, p2 = qq * y2, p3 = qq * y3;
      a0 = a0 + p0;
      a1 = a1 + p1;
      a2 = a2 + p2;
      a3 = a3 + p3;
    }
    __builtin_memcpy(sims + b * kLanes, &a0, sizeof a0);
    __builtin_memcpy(sims + (b + 1) * kLanes, &a1, sizeof a1);
    __builtin_memcpy(sims + (b + 2) * kLanes, &a2, sizeof a2);
    __builtin_memcpy(sims + (b + 3) * kLanes, &a3, sizeof a3);
  }
  for (; b < blocks; ++b) {
    const float* block = data + b * stride;
    v8 acc = {};
    for (std::size_t j = 0; j < dim; ++j) {
      v8 x;
      __builtin_memcpy(&x, block + j * kLanes, sizeof x);
      v8 qq = {q[j], q[j], q[j], q[j], q[j], q[j], q[j], q[j]};
      v8 prod = qq * x;
      acc = acc + prod;
    }
    __builtin_memcpy(sims + b * kLanes, &acc, sizeof acc);
  }
}

__attribute__((target("avx2"))) void dot_blocks_avx2(const float* q, std::size_t dim, const float* data,
                                                     std::size_t blocks, float* sims) {
  dot_blocks_impl<1>(q, dim, data, blocks, sims);
}

void dot_blocks_plain(const float* q, std::size_t dim, const float* data, std::size_t blocks, float* sims) {
  dot_blocks_impl<0>(q, dim, data, blocks, sims);
}

void dot_blocks_range(const float* q, std::size_t dim, const float* data, std::size_t blocks, float* sims) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    dot_blocks_avx2(q, dim, data, blocks, sims);
  } else {
    dot_blocks_plain(q, dim, data, blocks, sims);
  }
}

// Large projects are split over a few threads: one core alone cannot read the vectors from
// memory fast enough. Each block is computed by exactly one thread, so results do not change.
void dot_blocks(const float* q, std::size_t dim, const float* data, std::size_t blocks, float* sims) {
  constexpr std::size_t kBlocksPerThread = 2048;
  std::size_t threads = std::min<std::size_t>({4, std::max(1u, std::thread::hardware_concurrency()),
                                               blocks / kBlocksPerThread});
  if (threads <= 1) {
    dot_blocks_range(q, dim, data, blocks, sims);
    return;
  }
  std::size_t per = (blocks + threads - 1) / threads;
  std::vector<std::thread> workers;
  for (std::size_t t = 1; t < threads; ++t) {
    std::size_t from = t * per, count = std::min(per, blocks - std::min(blocks, from));
    if (count == 0) break;
    try {
      workers.emplace_back(dot_blocks_range, q, dim, data + from * dim * kLanes, count, sims + from * kLanes);
    } catch (const std::system_error&) {
      dot_blocks_range(q, dim, data + from * dim * kLanes, count, sims + from * kLanes);
    }
  }
  dot_blocks_range(q, dim, data, std::min(per, blocks), sims);
  for (auto& w : workers) w.join();
}

// Inserts after every hit with a lower or equal score; keeps at most k.
void insert_hit(std::vector<std::pair<float, std::size_t>>& best, float score, std::size_t row, std::size_t k) {
  if (best.size() >= k && !(score < best.back().first)) return;
  auto it = best.end();
  while (it != best.begin() && (it - 1)->first > score) --it;
  best.insert(it, {score, row});
  if (best.size() > k) best.pop_back();
}

}  // namespace

std::vector<std::string> split_terms(std::string_view text) {
  std::vector<std::string> out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t n = static_cast<int32_t>(text.size());
  int32_t i = 0, start = -1;
  std::size_t chars = 0;
  bool ascii = true;
  auto flush = [&](int32_t end) {
    if (start >= 0 && chars >= kMinTermChars) {
      std::string lower;
      if (ascii) {
        lower.assign(text.data() + start, static_cast<std::size_t>(end - start));
        for (auto& ch : lower) {
          if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
      } else {
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data() + start, end - start)).toLower().toUTF8String(lower);
      }
      out.push_back(std::move(lower));
    }
    start = -1;
    chars = 0;
    ascii = true;
  };
  while (i < n) {
    int32_t at = i;
    UChar32 c;
    if (s[i] < 0x80) {
      c = s[i++];
      bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (alnum) {
        if (start < 0) start = at;
        ++chars;
      } else {
        flush(at);
      }
      continue;
    }
    U8_NEXT(s, i, n, c);
    if (c >= 0 && is_term_char(c)) {
      ascii = false;
      if (start < 0) start = at;
      ++chars;
    } else {
      flush(at);
    }
  }
  flush(n);
  return out;
}

struct ChunkIndex::Impl {
  struct Group {
    std::size_t dim = 0;
    std::vector<std::size_t> rows;  // row positions, in row order
    std::vector<float> data;        // blocks of eight rows, component-major
  };
  std::vector<RagChunkRow> rows;
  std::map<std::size_t, Group> groups;  // by vector length
  std::unordered_map<std::string, std::vector<std::uint32_t>> postings;  // word -> rows holding it
};

ChunkIndex::ChunkIndex(std::vector<RagChunkRow> rows) : impl_(std::make_unique<Impl>()) {
  impl_->rows = std::move(rows);
  std::vector<float> v;
  std::vector<std::vector<float>> vectors(impl_->rows.size());
  for (std::size_t r = 0; r < impl_->rows.size(); ++r) {
    if (!parse_vector(impl_->rows[r].embedding_json, v) || v.empty()) continue;
    impl_->groups[v.size()].rows.push_back(r);
    vectors[r] = v;
  }
  for (auto& [dim, g] : impl_->groups) {
    g.dim = dim;
    std::size_t blocks = (g.rows.size() + kLanes - 1) / kLanes;
    g.data.assign(blocks * dim * kLanes, 0.0f);
    for (std::size_t k = 0; k < g.rows.size(); ++k) {
      const auto& vec = vectors[g.rows[k]];
      float* block = g.data.data() + (k / kLanes) * dim * kLanes;
      for (std::size_t j = 0; j < dim; ++j) block[j * kLanes + k % kLanes] = vec[j];
    }
  }
  for (std::size_t r = 0; r < impl_->rows.size(); ++r) {
    auto terms = split_terms(impl_->rows[r].text);
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    for (auto& t : terms) impl_->postings[t].push_back(static_cast<std::uint32_t>(r));
  }
}

ChunkIndex::~ChunkIndex() = default;

std::size_t ChunkIndex::size() const { return impl_->rows.size(); }

std::vector<RagSearchHit> ChunkIndex::rank(const std::vector<float>& query, std::string_view query_text,
                                           std::size_t limit) const {
  std::size_t k = limit == 0 ? 1 : std::min(limit, kMaxHits);
  auto git = impl_->groups.find(query.size());
  if (query.empty() || git == impl_->groups.end()) return {};
  const auto& g = git->second;

  // Shared words: how many of the query's words (repeats counted) each row holds.
  auto qterms = split_terms(query_text);
  std::size_t n = qterms.size();
  std::vector<std::uint32_t> matched;
  if (n > 0) {
    matched.assign(impl_->rows.size(), 0);
    std::map<std::string, std::uint32_t> counts;
    for (auto& t : qterms) ++counts[t];
    for (auto& [term, count] : counts) {
      auto p = impl_->postings.find(term);
      if (p == impl_->postings.end()) continue;
      for (auto row : p->second) matched[row] += count;
    }
  }

  std::size_t blocks = (g.rows.size() + kLanes - 1) / kLanes;
  std::vector<float> sims(blocks * kLanes);
  dot_blocks(query.data(), g.dim, g.data.data(), blocks, sims.data());

  std::vector<std::pair<float, std::size_t>> best;
  best.reserve(k + 1);
  for (std::size_t i = 0; i < g.rows.size(); ++i) {
    std::size_t row = g.rows[i];
    float bonus = 0.0f;
    if (n > 0 && matched[row] > 0) bonus = (static_cast<float>(matched[row]) / static_cast<float>(n)) * kBonusWeight;
    float score = (1.0f - sims[i]) - bonus;
    if (!std::isfinite(score)) continue;
    insert_hit(best, score, row, k);
  }

  std::vector<RagSearchHit> hits;
  for (auto& [score, row] : best) {
    const auto& r = impl_->rows[row];
    RagSearchHit h;
    h.chunk_id = r.chunk_id;
    h.document_name = r.document_name;
    h.document_id = r.document_id;
    if (r.chunk_index >= 0) h.chunk_index = static_cast<std::uint64_t>(r.chunk_index);
    h.source_path = r.source_path;
    h.text = r.text;
    h.score = score;
    hits.push_back(std::move(h));
  }
  return hits;
}

std::vector<RagSearchHit> rank_chunks(const std::vector<RagChunkRow>& rows, const std::vector<float>& query,
                                      std::string_view query_text, std::size_t limit) {
  return ChunkIndex(rows).rank(query, query_text, limit);
}

std::string build_project_rag_context(const std::vector<RagSearchHit>& hits, const std::optional<std::string>& prompt,
                                      bool spanish) {
  std::string p = prompt ? std::string(trim_unicode_whitespace(*prompt)) : std::string();
  if (hits.empty() && p.empty()) return "";
  std::string out = spanish ? "\n\n## CONTEXTO RAG DEL PROYECTO\n" : "\n\n## PROJECT RAG CONTEXT\n";
  if (!p.empty()) {
    out += spanish ? "Instrucciones del proyecto: " : "Project instructions: ";
    out += p;
    out += '\n';
  }
  if (hits.empty()) {
    out += spanish ? "(sin fragmentos relevantes encontrados)\n" : "(no relevant fragments found)\n";
    return out;
  }
  out += spanish ? "Usa estos fragmentos solo si aportan datos concretos. Si no contienen la respuesta, no inventes.\n"
                 : "Use these fragments only if they provide concrete facts. If they do not contain the answer, do not "
                   "make things up.\n";
  std::size_t used = 0;
  for (std::size_t i = 0; i < hits.size() && i < kContextEntries; ++i) {
    if (used >= kContextBudget) break;
    const auto& h = hits[i];
    std::size_t room = kContextBudget - used;
    std::string_view taken = h.text;
    if (taken.size() > room) taken = first_code_points(taken, room);
    char score[64];
    std::snprintf(score, sizeof score, "%.3f", static_cast<double>(h.score));
    out += '\n';
    out += std::to_string(i + 1);
    out += ". [";
    out += h.document_name;
    out += '#';
    out += h.chunk_index ? std::to_string(*h.chunk_index) : std::string("?");
    out += "] score ";
    out += score;
    out += '\n';
    out += trim_unicode_whitespace(taken);
    out += '\n';
    used += taken.size();
  }
  return out;
}

namespace {

// What the searchable chunks of a project depend on: their number and row ids, the indexed
// documents and their times, and the project's time, which every chunk change moves.
std::string project_fingerprint(sqlite3* c, const std::string& project_id) {
  Stmt s(c,
         "SELECT (SELECT quote(COUNT(*)) || '/' || quote(TOTAL(rowid)) || '/' || quote(MAX(rowid)) "
         "FROM rag_chunks WHERE project_id = ?1), "
         "(SELECT quote(COUNT(*)) || '/' || quote(MAX(updated_at)) || '/' || quote(TOTAL(rowid)) || '/' || "
         "quote(MAX(name)) || '/' || quote(MAX(source_path)) FROM rag_documents "
         "WHERE project_id = ?1 AND status = 'indexed'), "
         "(SELECT quote(updated_at) FROM rag_projects WHERE id = ?1)");
  s.bind(1, project_id);
  std::string out;
  if (s.step()) {
    for (int i = 0; i < 3; ++i) out += (s.type(i) == SQLITE_NULL ? std::string("-") : s.text(i)) + "|";
  }
  return out;
}

}  // namespace

std::shared_ptr<const ChunkIndex> ProjectSearchCache::index_for(Db& db, const std::string& project_id) {
  std::int64_t changes = 0;
  std::string fingerprint;
  std::vector<RagChunkRow> rows;
  std::shared_ptr<const ChunkIndex> cached;
  db.with([&](sqlite3* c) {
    changes = sqlite3_total_changes64(c);
    std::lock_guard g(mutex_);
    for (auto& e : entries_) {
      if (e.project_id != project_id) continue;
      if (e.changes == changes) {
        cached = e.index;
        return;
      }
      // The database changed somewhere; reuse the rows when this project's did not.
      fingerprint = project_fingerprint(c, project_id);
      if (fingerprint == e.fingerprint) {
        e.changes = changes;
        cached = e.index;
        return;
      }
    }
    if (fingerprint.empty()) fingerprint = project_fingerprint(c, project_id);
    rows = load_indexed_chunks(c, project_id);
  });
  if (cached) return cached;
  auto index = std::make_shared<const ChunkIndex>(std::move(rows));
  std::lock_guard g(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.project_id == project_id; });
  entries_.push_back({project_id, changes, fingerprint, index});
  if (entries_.size() > kMaxCachedProjects) entries_.erase(entries_.begin());
  return index;
}

}  // namespace parlova::kb
