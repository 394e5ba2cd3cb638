#include "kb/search.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <exception>
#include <limits>
#include <numeric>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "storage/database.h"
#include "util/text_util.h"

namespace parlova::kb {
namespace {

constexpr float kBonusWeight = 0.25f;
constexpr std::size_t kMaxHits = 12;
constexpr std::size_t kContextEntries = 5;
constexpr std::size_t kContextBudget = 4800;
constexpr std::size_t kMinTermChars = 3;
constexpr std::size_t kLanes = 8;
// Rows are parsed in pieces of this many on up to this many threads.
constexpr std::size_t kRowsPerPiece = 4096;
constexpr std::size_t kParseThreads = 8;

bool is_term_char(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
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

// One run of blocks of the same vector length: a group of one segment.
struct BlockRun {
  const float* data;
  std::size_t blocks;
  float* sims;
};

// Computes the blocks numbered [from, to) across the runs, in their order.
void dot_runs_range(const float* q, std::size_t dim, const std::vector<BlockRun>& runs, std::size_t from,
                    std::size_t to) {
  std::size_t start = 0;
  for (const auto& run : runs) {
    std::size_t end = start + run.blocks;
    if (end > from && start < to) {
      std::size_t a = std::max(from, start) - start, b = std::min(to, end) - start;
      dot_blocks_range(q, dim, run.data + a * dim * kLanes, b - a, run.sims + a * kLanes);
    }
    if (end >= to) break;
    start = end;
  }
}

// Large projects are split over a few threads: one core alone cannot read the vectors from
// memory fast enough. Each block is computed by exactly one thread, so results do not change.
void dot_runs(const float* q, std::size_t dim, const std::vector<BlockRun>& runs) {
  constexpr std::size_t kBlocksPerThread = 2048;
  std::size_t blocks = 0;
  for (const auto& run : runs) blocks += run.blocks;
  std::size_t threads = std::min<std::size_t>({4, std::max(1u, std::thread::hardware_concurrency()),
                                               blocks / kBlocksPerThread});
  if (threads <= 1) {
    dot_runs_range(q, dim, runs, 0, blocks);
    return;
  }
  std::size_t per = (blocks + threads - 1) / threads;
  std::vector<std::thread> workers;
  for (std::size_t t = 1; t < threads; ++t) {
    std::size_t from = std::min(blocks, t * per), to = std::min(blocks, from + per);
    if (from == to) break;
    try {
      workers.emplace_back([=, &runs] { dot_runs_range(q, dim, runs, from, to); });
    } catch (const std::system_error&) {
      dot_runs_range(q, dim, runs, from, to);
    }
  }
  dot_runs_range(q, dim, runs, 0, std::min(per, blocks));
  for (auto& w : workers) w.join();
}

// Calls work(i) for every i below count on up to `most` threads, the caller's included. The
// first failure is thrown again once every thread has stopped; the others stop early.
template <class F>
void for_each_parallel(std::size_t count, std::size_t most, F work) {
  std::atomic<std::size_t> next{0};
  std::mutex failed_mutex;
  std::exception_ptr failed;
  auto drain = [&] {
    try {
      for (std::size_t i = next++; i < count; i = next++) work(i);
    } catch (...) {
      next = count;
      std::lock_guard g(failed_mutex);
      if (!failed) failed = std::current_exception();
    }
  };
  std::size_t threads = std::min<std::size_t>({most, std::max(1u, std::thread::hardware_concurrency()), count});
  std::vector<std::thread> workers;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      workers.emplace_back(drain);
    } catch (const std::system_error&) {
      break;  // the threads already started and this one share the rest
    }
  }
  drain();
  for (auto& w : workers) w.join();
  if (failed) std::rethrow_exception(failed);
}

struct Candidate {
  float score;
  std::int64_t order;
  const ChunkSegment* segment;
  std::uint32_t row;
};

// Whether a goes before b: the lower score, then among equal scores the earlier row.
bool before(const Candidate& a, const Candidate& b) {
  if (a.score < b.score) return true;
  if (b.score < a.score) return false;
  return a.order < b.order;
}

// Keeps the best k in order; the same as inserting the rows in their order after every hit
// with a lower or equal score.
void insert_hit(std::vector<Candidate>& best, const Candidate& c, std::size_t k) {
  if (best.size() >= k && !before(c, best.back())) return;
  auto it = best.end();
  while (it != best.begin() && before(c, *(it - 1))) --it;
  best.insert(it, c);
  if (best.size() > k) best.pop_back();
}

}  // namespace

namespace {

// split_terms into `out`, whose strings are reused so that a loop over many texts does not
// allocate for every word.
void split_terms_into(std::string_view text, std::vector<std::string>& out) {
  std::size_t used = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t n = static_cast<int32_t>(text.size());
  int32_t i = 0, start = -1;
  std::size_t chars = 0;
  bool ascii = true;
  auto flush = [&](int32_t end) {
    if (start >= 0 && chars >= kMinTermChars) {
      if (used == out.size()) out.emplace_back();
      std::string& lower = out[used++];
      lower.clear();
      if (ascii) {
        lower.assign(text.data() + start, static_cast<std::size_t>(end - start));
        for (auto& ch : lower) {
          if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
      } else {
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data() + start, end - start)).toLower().toUTF8String(lower);
      }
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
  out.resize(used);
}

}  // namespace

std::vector<std::string> split_terms(std::string_view text) {
  std::vector<std::string> out;
  split_terms_into(text, out);
  return out;
}

bool parse_embedding_json(std::string_view s, std::vector<float>& out) {
  out.clear();
  const char* p = s.data();
  const char* const end = p + s.size();
  auto skip = [&] {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  };
  skip();
  if (p == end || *p != '[') return false;
  ++p;
  skip();
  if (p < end && *p == ']') {
    ++p;
    skip();
    return p == end;
  }
  while (true) {
    skip();
    if (p == end || !(*p == '-' || (*p >= '0' && *p <= '9'))) return false;
    float f;
    auto r = std::from_chars(p, end, f);
    if (r.ec == std::errc::result_out_of_range) {
      // Beyond the float range: as a double narrowed, so a tiny value reads as zero and a huge
      // one as infinity (whose rows no search can rank).
      double d;
      r = std::from_chars(p, end, d);
      f = static_cast<float>(d);
    }
    if (r.ec != std::errc()) return false;
    out.push_back(f);
    p = r.ptr;
    skip();
    if (p == end) return false;
    if (*p == ',') {
      ++p;
      continue;
    }
    if (*p == ']') {
      ++p;
      skip();
      return p == end;
    }
    return false;
  }
}

namespace {

// A region mapped at once for parsed vectors, in huge pages where the system gives them: a
// first search of a large project otherwise spends more time faulting its new memory in, a
// small page at a time, than reading and parsing its rows. Unmapped when the last vectors in
// it go, so a project let go gives its vectors back to the system at once.
struct Slab {
  char* base = nullptr;
  std::size_t size = 0, used = 0;
  Slab() = default;
  Slab(const Slab&) = delete;
  Slab& operator=(const Slab&) = delete;
  ~Slab() {
    if (base) munmap(base, size);
  }
};

constexpr std::size_t kHugePage = 2u << 20;
constexpr std::size_t kSlabBytes = 8u << 20;

// The slab being filled for each project, shared by its reading threads; a project's vectors
// never share a slab with another's, so letting one go frees its slabs whole.
class Slabs {
 public:
  // Room for `bytes`, zeroed; null when nothing could be mapped.
  std::shared_ptr<Slab> take(const std::string& key, std::size_t bytes, float*& out) {
    bytes = (bytes + 63) & ~std::size_t{63};
    std::lock_guard g(mutex_);
    std::erase_if(current_, [](const auto& c) { return c.second.expired(); });
    auto slab = current_[key].lock();
    if (!slab || slab->size - slab->used < bytes) {
      slab = map(std::max(kSlabBytes, (bytes + kHugePage - 1) / kHugePage * kHugePage));
      if (!slab) return nullptr;
      current_[key] = slab;
    }
    out = reinterpret_cast<float*>(slab->base + slab->used);
    slab->used += bytes;
    return slab;
  }
  // Hands back the end of a piece taken last, so that the next one starts there; what it
  // held is zeroed again for that one.
  void give_back(Slab& slab, const float* piece, std::size_t taken, std::size_t kept) {
    taken = (taken + 63) & ~std::size_t{63};
    kept = (kept + 63) & ~std::size_t{63};
    std::lock_guard g(mutex_);
    auto* start = reinterpret_cast<const char*>(piece);
    if (start + taken != slab.base + slab.used || kept >= taken) return;
    std::memset(slab.base + (start - slab.base) + kept, 0, taken - kept);
    slab.used -= taken - kept;
  }

 private:
  static std::shared_ptr<Slab> map(std::size_t size) {
    // Mapped a huge page larger, then cut to a huge page's alignment.
    void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    auto at = reinterpret_cast<std::uintptr_t>(raw);
    auto aligned = (at + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
    if (aligned > at) munmap(raw, aligned - at);
    auto end = at + size + kHugePage;
    if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    auto slab = std::make_shared<Slab>();
    slab->base = reinterpret_cast<char*>(aligned);
    slab->size = size;
    return slab;
  }

  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<Slab>> current_;
};

Slabs& slabs() {
  static Slabs* s = new Slabs();  // never destroyed: segments may outlive static destruction
  return *s;
}

// The floats of a group: in a slab, or in a vector of its own when no slab could be mapped.
class FloatStore {
 public:
  float* data() { return p_; }
  const float* data() const { return p_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }

  // Room for `n` floats in the key's slabs.
  void reserve(const std::string& key, std::size_t n) {
    if (n <= cap_) return;
    float* at = nullptr;
    auto slab = slabs().take(key, n * sizeof(float), at);
    std::vector<float> own;
    if (!slab) {
      own.assign(n, 0.0f);
      at = own.data();
    }
    if (size_) std::memcpy(at, p_, size_ * sizeof(float));
    slab_ = std::move(slab);
    own_ = std::move(own);
    p_ = at;
    cap_ = n;
  }
  // `n` more floats, zero.
  void grow(const std::string& key, std::size_t n) {
    if (size_ + n > cap_) reserve(key, std::max(size_ + n, cap_ * 2));
    size_ += n;  // the room is zero already
  }
  // Gives back the room not used, when the slab allows.
  void shrink() {
    if (slab_ && cap_ > size_) {
      slabs().give_back(*slab_, p_, cap_ * sizeof(float), size_ * sizeof(float));
      cap_ = size_;
    }
  }

 private:
  std::shared_ptr<Slab> slab_;
  std::vector<float> own_;
  float* p_ = nullptr;
  std::size_t size_ = 0, cap_ = 0;
};

}  // namespace

struct ChunkSegment {
  struct Group {
    std::size_t dim = 0;
    std::vector<std::uint32_t> rows;  // row positions, in row order
    FloatStore data;                  // blocks of eight rows, component-major
    std::size_t blocks() const { return (rows.size() + kLanes - 1) / kLanes; }
  };
  std::vector<RagChunkRow> rows;  // their vector text dropped once parsed
  std::vector<std::int64_t> order;  // each row's place among all rows, for ties
  std::vector<Group> groups;  // by vector length
  std::unordered_map<std::string, std::vector<std::uint32_t>> postings;  // word -> rows holding it
  std::size_t bytes = 0;  // about what all of it holds in memory
};

namespace {

// Heap bytes of a string beyond its own object, with the allocator's overhead.
std::size_t heap_of(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 17 : 0; }

std::size_t measure(const ChunkSegment& seg) {
  std::size_t n = sizeof(ChunkSegment) + seg.rows.capacity() * sizeof(RagChunkRow) + seg.order.capacity() * 8;
  for (const auto& r : seg.rows) {
    n += heap_of(r.chunk_id) + heap_of(r.document_name) + heap_of(r.document_id) + heap_of(r.source_path) +
         heap_of(r.text);
  }
  for (const auto& g : seg.groups) n += g.rows.capacity() * 4 + g.data.capacity() * sizeof(float);
  n += seg.postings.bucket_count() * sizeof(void*);
  for (const auto& [word, rows] : seg.postings) {
    n += 48 + heap_of(word) + rows.capacity() * 4 + sizeof(rows) + 16;
  }
  return n;
}

// Builds one segment a row at a time, so that a stored row's vector can be read straight
// from the database's own copy of its text.
class SegmentBuilder {
 public:
  // `key`: whose slabs the vectors go in (a project's id).
  explicit SegmentBuilder(std::size_t expected_rows, std::string key = {})
      : expected_(expected_rows), key_(std::move(key)) {
    seg_->rows.reserve(expected_rows);
    seg_->order.reserve(expected_rows);
  }

  // Adds a row whose vector is `embedding` (its own embedding_json is ignored). False when
  // the text is not an array of numbers: the row is kept but never ranked.
  bool add(RagChunkRow row, std::int64_t order, std::string_view embedding) {
    auto r = static_cast<std::uint32_t>(seg_->rows.size());
    bool read = parse_embedding_json(embedding, v_);
    if (read && !v_.empty()) {
      auto& g = by_dim_[v_.size()];
      if (g.dim == 0) {
        g.dim = v_.size();
        g.data.reserve(key_, (std::max<std::size_t>(expected_, 1) + kLanes - 1) / kLanes * g.dim * kLanes);
      }
      std::size_t k = g.rows.size();
      if (k % kLanes == 0) g.data.grow(key_, g.dim * kLanes);
      float* block = g.data.data() + (k / kLanes) * g.dim * kLanes;
      for (std::size_t j = 0; j < g.dim; ++j) block[j * kLanes + k % kLanes] = v_[j];
      g.rows.push_back(r);
    }
    std::string().swap(row.embedding_json);
    seg_->rows.push_back(std::move(row));
    seg_->order.push_back(order);
    return read;
  }

  std::shared_ptr<const ChunkSegment> finish() {
    for (auto& [dim, g] : by_dim_) {
      // Room reserved for rows that did not come is not kept for the life of the index.
      g.data.shrink();
      seg_->groups.push_back(std::move(g));
    }
    by_dim_.clear();
    std::vector<std::string> terms;
    for (std::size_t r = 0; r < seg_->rows.size(); ++r) {
      split_terms_into(seg_->rows[r].text, terms);
      const auto row = static_cast<std::uint32_t>(r);
      // Rows come in order, so a word seen before in this row ends its list with this row.
      for (const auto& t : terms) {
        auto& list = seg_->postings[t];
        if (list.empty() || list.back() != row) list.push_back(row);
      }
    }
    seg_->bytes = measure(*seg_);
    return std::move(seg_);
  }

 private:
  std::size_t expected_;
  std::string key_;
  std::shared_ptr<ChunkSegment> seg_ = std::make_shared<ChunkSegment>();
  std::map<std::size_t, ChunkSegment::Group> by_dim_;
  std::vector<float> v_;
};

// Parses the rows' vectors and words; `order` gives each row's place for ties.
std::shared_ptr<const ChunkSegment> make_segment(std::vector<RagChunkRow> rows, std::vector<std::int64_t> order) {
  SegmentBuilder b(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::string json = std::move(rows[r].embedding_json);
    b.add(std::move(rows[r]), order[r], json);
  }
  return b.finish();
}

}  // namespace

ChunkIndex::ChunkIndex(std::vector<RagChunkRow> rows) : size_(rows.size()) {
  std::size_t pieces = (rows.size() + kRowsPerPiece - 1) / kRowsPerPiece;
  segments_.resize(pieces);
  for_each_parallel(pieces, kParseThreads, [&](std::size_t p) {
    std::size_t from = p * kRowsPerPiece, to = std::min(rows.size(), from + kRowsPerPiece);
    std::vector<RagChunkRow> part(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(from)),
                                  std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(to)));
    std::vector<std::int64_t> order(to - from);
    std::iota(order.begin(), order.end(), static_cast<std::int64_t>(from));
    segments_[p] = make_segment(std::move(part), std::move(order));
  });
}

ChunkIndex::ChunkIndex(std::vector<std::shared_ptr<const ChunkSegment>> segments) : segments_(std::move(segments)) {
  for (const auto& s : segments_) size_ += s->rows.size();
}

ChunkIndex::~ChunkIndex() = default;

std::size_t ChunkIndex::size() const { return size_; }

std::size_t ChunkIndex::bytes() const {
  std::size_t n = sizeof(ChunkIndex) + segments_.capacity() * sizeof(segments_[0]);
  for (const auto& s : segments_) n += s->bytes;
  return n;
}

std::vector<RagSearchHit> ChunkIndex::rank(const std::vector<float>& query, std::string_view query_text,
                                           std::size_t limit) const {
  std::size_t k = limit == 0 ? 1 : std::min(limit, kMaxHits);
  if (query.empty()) return {};
  struct Part {
    const ChunkSegment* segment;
    const ChunkSegment::Group* group;
  };
  std::vector<Part> parts;
  std::size_t blocks = 0;
  for (const auto& s : segments_) {
    for (const auto& g : s->groups) {
      if (g.dim != query.size()) continue;
      parts.push_back({s.get(), &g});
      blocks += g.blocks();
    }
  }
  if (parts.empty()) return {};

  std::vector<float> sims(blocks * kLanes);
  std::vector<BlockRun> runs;
  runs.reserve(parts.size());
  std::size_t offset = 0;
  for (const auto& part : parts) {
    runs.push_back({part.group->data.data(), part.group->blocks(), sims.data() + offset});
    offset += part.group->blocks() * kLanes;
  }
  dot_runs(query.data(), query.size(), runs);

  // Shared words: how many of the query's words (repeats counted) each row holds.
  auto qterms = split_terms(query_text);
  std::size_t n = qterms.size();
  std::map<std::string, std::uint32_t> counts;
  for (auto& t : qterms) ++counts[t];
  std::vector<std::uint32_t> matched;
  const ChunkSegment* matched_for = nullptr;

  std::vector<Candidate> best;
  best.reserve(k + 1);
  offset = 0;
  for (const auto& [seg, g] : parts) {
    if (n > 0 && matched_for != seg) {
      matched.assign(seg->rows.size(), 0);
      for (auto& [term, count] : counts) {
        auto p = seg->postings.find(term);
        if (p == seg->postings.end()) continue;
        for (auto row : p->second) matched[row] += count;
      }
      matched_for = seg;
    }
    for (std::size_t i = 0; i < g->rows.size(); ++i) {
      std::uint32_t row = g->rows[i];
      float bonus = 0.0f;
      if (n > 0 && matched[row] > 0) bonus = (static_cast<float>(matched[row]) / static_cast<float>(n)) * kBonusWeight;
      float score = (1.0f - sims[offset + i]) - bonus;
      if (!std::isfinite(score)) continue;
      insert_hit(best, {score, seg->order[row], seg, row}, k);
    }
    offset += g->blocks() * kLanes;
  }

  std::vector<RagSearchHit> hits;
  for (const auto& c : best) {
    const auto& r = c.segment->rows[c.row];
    RagSearchHit h;
    h.chunk_id = r.chunk_id;
    h.document_name = r.document_name;
    h.document_id = r.document_id;
    if (r.chunk_index >= 0) h.chunk_index = static_cast<std::uint64_t>(r.chunk_index);
    h.source_path = r.source_path;
    h.text = r.text;
    h.score = c.score;
    hits.push_back(std::move(h));
  }
  return hits;
}

std::vector<RagSearchHit> rank_chunks(const std::vector<RagChunkRow>& rows, const std::vector<float>& query,
                                      std::string_view query_text, std::size_t limit) {
  return ChunkIndex(rows).rank(query, query_text, limit);
}

std::string build_project_rag_context(const std::vector<RagSearchHit>& hits, const std::optional<std::string>& prompt,
                                      bool spanish, bool searched) {
  std::string p = prompt ? std::string(trim_unicode_whitespace(*prompt)) : std::string();
  if (hits.empty() && p.empty()) return "";
  std::string out = spanish ? "\n\n## CONTEXTO RAG DEL PROYECTO\n" : "\n\n## PROJECT RAG CONTEXT\n";
  if (!p.empty()) {
    out += spanish ? "Instrucciones del proyecto: " : "Project instructions: ";
    out += p;
    out += '\n';
  }
  if (hits.empty() && !searched) {
    out += spanish ? "(no se pudo buscar en los documentos del proyecto)\n" : "(the project's documents could not be searched)\n";
    return out;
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

// The project's searchable documents with what their rows depend on: the name and path
// copied into every hit, the id of its first row (every write of its rows draws new ids, even
// when the row numbers come back), and the first and last of its row numbers. The document's
// own time is not asked: the folder sync refreshes it on every pass without touching a row.
#define PARLOVA_DOCUMENT_COLUMNS                                                                       \
  "SELECT d.id, d.name, d.source_path, "                                                               \
  "COALESCE((SELECT c.id FROM rag_chunks c WHERE c.document_id = d.id ORDER BY c.rowid LIMIT 1), '-'), " \
  "(SELECT MIN(c.rowid) FROM rag_chunks c WHERE c.document_id = d.id), "                                \
  "(SELECT MAX(c.rowid) FROM rag_chunks c WHERE c.document_id = d.id) "
const char* const kDocumentsSql =
    PARLOVA_DOCUMENT_COLUMNS "FROM rag_documents d WHERE d.project_id = ?1 AND d.status = 'indexed'";
// The same for one document.
const char* const kDocumentSql =
    PARLOVA_DOCUMENT_COLUMNS "FROM rag_documents d WHERE d.project_id = ?1 AND d.id = ?2 AND d.status = 'indexed'";
#undef PARLOVA_DOCUMENT_COLUMNS

std::string column_or_dash(const Stmt& s, int i) {
  if (s.type(i) == SQLITE_NULL) return "-";
  if (s.type(i) == SQLITE_INTEGER) return std::to_string(s.integer(i));
  return s.text(i);
}

// What a document's rows depend on, from a row of kDocumentsSql or kDocumentSql.
std::string fingerprint_of(const Stmt& s) {
  return s.text(1) + '\n' + s.text(2) + '\n' + s.text(3) + '\n' + column_or_dash(s, 4) + '\n' + column_or_dash(s, 5);
}

// Rows of one document after a row number, a few at a time, in the order
// `load_indexed_chunks` gives them.
const char* const kDocumentSliceSql =
    "SELECT c.rowid, c.id, c.chunk_index, c.text, c.embedding_json FROM rag_chunks c "
    "WHERE c.document_id = ?1 AND c.project_id = ?2 AND c.rowid > ?3 ORDER BY c.rowid LIMIT ?4";
// One row, read again to fail with the column's own message.
const char* const kChunkRowSql =
    "SELECT c.rowid, c.id, c.chunk_index, c.text, c.embedding_json FROM rag_chunks c WHERE c.rowid = ?1";

// Rows read in one read transaction: a writer that comes meanwhile waits for no more.
constexpr std::size_t kRowsPerRead = 256;
// Rows per thread below which another thread costs more than it saves.
constexpr std::size_t kRowsPerReader = 1024;
// Most rows reserved ahead for one document, whose row numbers may be spread out.
constexpr std::size_t kMostReserved = 4096;
// Lists of a project's documents, each but the last followed by reading what changed without
// the lock; after the last, what is still missing is read under it, so that a project written
// to without pause still gets its search.
constexpr int kMostRounds = 3;
// Rows of an index whose release is worth handing its memory back to the system for.
constexpr std::size_t kRowsWorthTrimming = 20000;

// A read-only connection to `file` for one reader; null when none opens. Its pages are read,
// not mapped: faulting a mapped page in costs more here than reading it.
sqlite3* open_reader(const std::string& file) {
  if (file.empty()) return nullptr;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(h);
    return nullptr;
  }
  sqlite3_extended_result_codes(h, 1);
  sqlite3_busy_timeout(h, 5000);
  return h;
}

struct Reader {
  sqlite3* h;
  explicit Reader(const std::string& file) : h(open_reader(file)) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    if (h) sqlite3_close_v2(h);
  }
};

// Runs one read transaction: on a reader's own connection, or, when it has none, on the
// shared one under the database lock, held for that one read.
class ReadTurns {
 public:
  ReadTurns(sqlite3* own, Db* shared) : own_(own), shared_(shared) {}
  template <class F>
  void run(F&& body) {
    if (own_) {
      Transaction tx(own_);
      body(own_);
      return;
    }
    shared_->with([&](sqlite3* c) {
      Transaction tx(c);
      body(c);
    });
  }

 private:
  sqlite3* own_;
  Db* shared_;
};

struct CopiedRow {
  RagChunkRow row;
  std::int64_t rowid = 0;
  std::string json;
};

// Reads and parses one document a few rows at a time, each piece in a read transaction of
// its own that first checks that the document is still the one whose first rows were read;
// the rows are parsed once it has ended. Null when the document changed, went or stopped
// being searchable meanwhile, once `cancel` is set, or while `give_way` counts a search
// under way. A value that is not text, or not
// UTF-8, fails with the column's own message, as when the rows were copied out whole.
std::shared_ptr<const ChunkSegment> read_document(ReadTurns& turns, const std::string& project_id,
                                                  const std::string& document_id, std::size_t expected_rows,
                                                  std::string& fingerprint, const std::atomic<bool>* cancel,
                                                  const std::function<void()>& after_read,
                                                  const std::atomic<int>* give_way = nullptr) {
  SegmentBuilder builder(expected_rows, project_id);
  std::vector<CopiedRow> batch(kRowsPerRead);
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  std::string name, source;
  fingerprint.clear();
  while (true) {
    if ((cancel && cancel->load()) || (give_way && give_way->load() > 0)) return nullptr;
    std::size_t count = 0;
    bool gone = false;
    turns.run([&](sqlite3* c) {
      Stmt head(c, kDocumentSql);
      head.bind(1, project_id).bind(2, document_id);
      if (!head.step()) {
        gone = true;
        return;
      }
      std::string now = fingerprint_of(head);
      if (fingerprint.empty()) {
        fingerprint = std::move(now);
        name = head.text(1);
        source = head.text(2);
      } else if (now != fingerprint) {
        gone = true;
        return;
      }
      Stmt slice(c, kDocumentSliceSql);
      slice.bind(1, document_id).bind(2, project_id).bind(3, after).bind(4, static_cast<std::int64_t>(kRowsPerRead));
      while (slice.step()) {
        auto& r = batch[count++];
        r.rowid = slice.integer(0);
        r.row.chunk_id = slice.text(1);
        r.row.document_name = name;
        r.row.document_id = document_id;
        r.row.chunk_index = slice.integer(2);
        r.row.source_path = source;
        r.row.text = slice.text(3);
        if (slice.type(4) != SQLITE_TEXT) slice.text(4);  // throws
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(slice.handle(), 4));
        r.json.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(slice.handle(), 4)));
      }
    });
    if (gone) return nullptr;
    if (after_read) after_read();
    for (std::size_t i = 0; i < count; ++i) {
      auto& r = batch[i];
      // Text that reads as numbers is ASCII; only the rest needs the UTF-8 check.
      if (builder.add(std::move(r.row), r.rowid, r.json) || is_valid_utf8(r.json)) continue;
      turns.run([&](sqlite3* c) {
        Stmt one(c, kChunkRowSql);
        one.bind(1, r.rowid);
        if (one.step()) one.text(4);  // throws
      });
      return nullptr;  // written again meanwhile
    }
    if (count < kRowsPerRead) break;
    after = batch[count - 1].rowid;
  }
  return builder.finish();
}

}  // namespace

// A document a reading round wants: as listed and, once the round is over, its failure.
struct ProjectSearchCache::Wanted {
  std::string id, fingerprint;
  std::size_t expected_rows = 0;
  bool done = false, taken = false;
  std::exception_ptr failed;
};

void ProjectSearchCache::set_load_threads(std::size_t most) { load_threads_ = most; }

ProjectSearchCache::Entry* ProjectSearchCache::entry_of(const std::string& project_id) {
  for (auto& e : entries_) {
    if (e.project_id == project_id && !e.index.expired()) return &e;
  }
  return nullptr;
}

ProjectSearchCache::ProjectSearchCache() = default;
ProjectSearchCache::~ProjectSearchCache() = default;

ProjectSearchCache::Garbage ProjectSearchCache::keep_only(const std::optional<std::string>& project_id) {
  Garbage garbage;
  std::lock_guard g(mutex_);
  kept_ = project_id;
  for (auto& e : entries_) {
    if (project_id && e.project_id == *project_id) {
      e.kept = e.index.lock();
      if (e.recent) garbage.push_back(std::move(e.recent));
      e.recent = nullptr;
    } else if (e.kept) {
      // The coach searched it: it stays as a project searched lately, within the limits.
      if (e.searched) e.recent = e.kept;
      garbage.push_back(std::move(e.kept));
      e.kept = nullptr;
    }
  }
  for (auto it = prepared_.begin(); it != prepared_.end();) {
    if (project_id && it->first == *project_id) {
      ++it;
    } else {
      garbage.push_back(std::make_shared<std::map<std::string, Document>>(std::move(prepared_.extract(it++).mapped())));
    }
  }
  trim_recent(false, garbage);
  return garbage;
}

void ProjectSearchCache::set_recent_limits(const RecentLimits& limits) {
  Garbage garbage;
  std::lock_guard g(mutex_);
  limits_ = limits;
  trim_recent(false, garbage);
}

bool ProjectSearchCache::memory_short() {
  std::uint64_t available = 0;
  if (available_memory) {
    available = available_memory();
  } else {
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (!f) return false;
    char line[256];
    unsigned long long kb = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
        found = true;
        break;
      }
    }
    std::fclose(f);
    if (!found) return false;
    available = static_cast<std::uint64_t>(kb) * 1024;
  }
  return available < limits_.least_available;
}

void ProjectSearchCache::trim_recent(bool all, Garbage& garbage) {
  std::vector<Entry*> recent;
  for (auto& e : entries_) {
    if (e.recent) recent.push_back(&e);
  }
  if (recent.empty()) return;
  const bool short_of_memory = all || memory_short();
  std::stable_sort(recent.begin(), recent.end(), [](const Entry* a, const Entry* b) { return a->searched > b->searched; });
  const auto now = clock();
  std::size_t count = 0, bytes = 0;
  for (auto* e : recent) {
    const std::size_t size = e->recent->bytes();
    const bool stays = !short_of_memory && count < limits_.projects && bytes + size <= limits_.bytes &&
                       e->searched && now - *e->searched < limits_.idle;
    if (stays) {
      ++count;
      bytes += size;
    } else {
      garbage.push_back(std::move(e->recent));
      e->recent = nullptr;
    }
  }
}

void ProjectSearchCache::note_search(const std::string& project_id, const std::shared_ptr<const ChunkIndex>& index,
                                     Garbage& garbage) {
  auto* e = entry_of(project_id);
  if (!e || e->index.lock() != index) return;
  e->searched = clock();
  if (!(kept_ && *kept_ == project_id)) e->recent = index;
  trim_recent(false, garbage);
}

ProjectSearchCache::Garbage ProjectSearchCache::let_go_recent(bool all) {
  Garbage garbage;
  std::lock_guard g(mutex_);
  trim_recent(all, garbage);
  std::erase_if(entries_, [](const Entry& e) { return e.index.expired(); });
  return garbage;
}

ProjectSearchCache::Garbage ProjectSearchCache::forget(const std::string& project_id) {
  Garbage garbage;
  std::lock_guard g(mutex_);
  for (auto& e : entries_) {
    if (e.project_id != project_id) continue;
    if (e.kept) garbage.push_back(std::move(e.kept));
    if (e.recent) garbage.push_back(std::move(e.recent));
    e.kept = e.recent = nullptr;
  }
  std::erase_if(entries_, [&](const Entry& e) { return e.project_id == project_id; });
  if (auto p = prepared_.find(project_id); p != prepared_.end()) {
    garbage.push_back(std::make_shared<std::map<std::string, Document>>(std::move(prepared_.extract(p).mapped())));
  }
  return garbage;
}

bool ProjectSearchCache::holds(const std::string& project_id) {
  std::lock_guard g(mutex_);
  auto* e = entry_of(project_id);
  return e && (e->kept || e->recent);
}

void ProjectSearchCache::read_documents(Db* db, const std::string& file, const std::string& project_id,
                                        std::vector<Wanted>& wanted, std::size_t threads,
                                        const std::atomic<bool>* cancel, bool search) {
  // The largest first, so that a long document is not the one left running alone at the end.
  std::vector<Wanted*> queue;
  for (auto& w : wanted) queue.push_back(&w);
  std::stable_sort(queue.begin(), queue.end(),
                   [](const Wanted* a, const Wanted* b) { return a->expected_rows > b->expected_rows; });
  // With mutex_ held: whether the document is read already, as listed.
  auto held = [&](const Wanted& w) {
    if (auto p = prepared_.find(project_id); p != prepared_.end()) {
      auto d = p->second.find(w.id);
      if (d != p->second.end() && d->second.fingerprint == w.fingerprint) return true;
    }
    if (auto* e = entry_of(project_id)) {
      auto d = e->documents.find(w.id);
      if (d != e->documents.end() && d->second.first == w.fingerprint && !d->second.second.expired()) return true;
    }
    return false;
  };
  auto drain = [&](sqlite3* own) {
    ReadTurns turns(own, own ? nullptr : db);
    std::unique_lock g(mutex_);
    while (true) {
      // A preparation reads at low priority: while a search is under way it starts nothing,
      // so that the search, at ordinary priority, reads what is left instead of waiting for it.
      while (!search && searches_ > 0 && !(cancel && cancel->load())) {
        read_done_.wait_for(g, std::chrono::milliseconds(50));
      }
      if (cancel && cancel->load()) break;
      Wanted* next = nullptr;
      bool elsewhere = false;
      for (auto* w : queue) {
        if (w->done || w->taken) continue;
        if (held(*w)) {
          w->done = true;
        } else if (reading_.count({project_id, w->id}) > 0) {
          // Another reader has it in hand: a search waits for it, a preparation leaves it.
          if (search) {
            elsewhere = true;
          } else {
            w->done = true;
          }
        } else {
          next = w;
          break;
        }
      }
      if (!next) {
        if (!elsewhere) break;
        read_done_.wait(g);
        continue;
      }
      next->taken = true;
      reading_.insert({project_id, next->id});
      g.unlock();
      std::string fingerprint;
      std::shared_ptr<const ChunkSegment> segment;
      std::exception_ptr failed;
      try {
        segment = read_document(turns, project_id, next->id, next->expected_rows, fingerprint, cancel,
                                after_read_ahead, search ? nullptr : &searches_);
        if (segment && on_document_read) on_document_read(next->id);
      } catch (...) {
        failed = std::current_exception();
      }
      g.lock();
      reading_.erase({project_id, next->id});
      next->taken = false;
      // Left half-read for a search: taken up again once the search has ended, if still needed.
      next->done = segment || failed || search || searches_ == 0;
      // A preparation leaves what does not read to the search, which says what is wrong.
      if (search) next->failed = failed;
      if (segment && !(cancel && cancel->load())) {
        prepared_[project_id][next->id] = {std::move(fingerprint), std::move(segment)};
      }
      read_done_.notify_all();
    }
  };
  if (search) {
    std::lock_guard g(mutex_);
    ++searches_;
  }
  struct Ended {
    ProjectSearchCache& cache;
    bool search;
    ~Ended() {
      if (!search) return;
      {
        std::lock_guard g(cache.mutex_);
        --cache.searches_;
      }
      cache.read_done_.notify_all();
    }
  } ended{*this, search};
  auto reader = [&] {
    Reader own(file);
    if (!own.h && !db) return;  // the others read its share
    drain(own.h);
  };
  threads = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(1, wanted.size()));
  std::vector<std::thread> workers;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      workers.emplace_back(reader);
    } catch (const std::system_error&) {
      break;  // the threads already started and this one share the rest
    }
  }
  reader();
  for (auto& w : workers) w.join();
}

std::shared_ptr<const ChunkIndex> ProjectSearchCache::index_for(Db& db, const std::string& project_id, bool searched) {
  for (int round = 1;; ++round) {
    std::int64_t changes = 0;
    std::string file;
    std::shared_ptr<const ChunkIndex> in_hand, answer;
    std::map<std::string, Document> documents;
    std::vector<Wanted> missing;
    std::size_t rows = 0;
    // The list is read after the count of changes, so an index is never taken for newer than
    // what it holds; on a connection of its own, so that several searches listing at once,
    // or one listing a large project, never hold the lock but for the count.
    auto list_documents = [&](sqlite3* c) {
      std::map<std::string, std::pair<std::string, std::weak_ptr<const ChunkSegment>>> known;
      std::map<std::string, Document> ready;
      {
        std::lock_guard g(mutex_);
        if (auto* e = entry_of(project_id)) {
          in_hand = e->index.lock();
          if (in_hand && e->changes == changes) {
            answer = in_hand;
            return;
          }
          if (in_hand) known = e->documents;
        }
        if (auto p = prepared_.find(project_id); p != prepared_.end()) ready = p->second;
      }
      bool unchanged = in_hand != nullptr;
      Stmt list(c, kDocumentsSql);
      list.bind(1, project_id);
      while (list.step()) {
        std::string id = list.text(0);
        std::string fingerprint = fingerprint_of(list);
        if (auto it = known.find(id); it != known.end() && it->second.first == fingerprint) {
          if (auto segment = it->second.second.lock()) {
            documents[id] = {std::move(fingerprint), std::move(segment)};
            continue;
          }
        }
        unchanged = false;
        if (auto it = ready.find(id); it != ready.end() && it->second.fingerprint == fingerprint) {
          documents[id] = it->second;
          continue;
        }
        auto& w = missing.emplace_back();
        if (list.type(4) == SQLITE_INTEGER && list.type(5) == SQLITE_INTEGER && list.integer(5) >= list.integer(4)) {
          auto span = static_cast<std::uint64_t>(list.integer(5) - list.integer(4)) + 1;
          w.expected_rows = static_cast<std::size_t>(std::min<std::uint64_t>(span, kMostReserved));
        }
        rows += w.expected_rows;
        w.id = std::move(id);
        w.fingerprint = std::move(fingerprint);
      }
      // Nothing of this project changed: the index in hand stays.
      if (unchanged && documents.size() == known.size()) {
        std::lock_guard g(mutex_);
        if (auto* e = entry_of(project_id); e && e->index.lock() == in_hand) e->changes = changes;
        answer = in_hand;
        return;
      }
      if (round < kMostRounds || missing.empty()) return;
      // Changed again at every list: what is still missing is read while nothing can write.
      ReadTurns turns(c, nullptr);
      for (auto& w : missing) {
        std::string fingerprint;
        auto segment = read_document(turns, project_id, w.id, w.expected_rows, fingerprint, nullptr, {});
        if (segment) documents[w.id] = {std::move(fingerprint), std::move(segment)};
      }
      missing.clear();
    };
    db.with([&](sqlite3* c) {
      changes = sqlite3_total_changes64(c);
      const char* name = sqlite3_db_filename(c, "main");
      file = name ? name : "";
    });
    bool listed = false;
    // A project with an index in hand is listed on the shared connection, whose cache holds
    // the pages a list reads (a short hold of the lock); a first search lists on its own.
    bool cold = true;
    {
      std::lock_guard g(mutex_);
      cold = entry_of(project_id) == nullptr;
    }
    if (cold && round < kMostRounds && !file.empty()) {
      Reader own(file);
      if (own.h) {
        try {
          Transaction tx(own.h);
          list_documents(own.h);
          listed = true;
        } catch (const CommandError&) {
          // Listed again under the lock, which says what is wrong if anything is.
          in_hand = answer = nullptr;
          documents.clear();
          missing.clear();
          rows = 0;
        }
      }
    }
    if (!listed) db.with([&](sqlite3* c) { list_documents(c); });
    if (answer) {
      Garbage garbage;
      std::lock_guard g(mutex_);
      if (searched) note_search(project_id, answer, garbage);
      return answer;
    }

    if (!missing.empty()) {
      std::size_t most = load_threads_;
      const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
      if (most == 0) most = std::min<std::size_t>(kParseThreads, cores);
      std::size_t threads = std::min({most, missing.size(), std::max<std::size_t>(1, rows / kRowsPerReader)});
      {
        // Searches at once share the cores: each reads on at least its own thread.
        std::lock_guard g(mutex_);
        std::size_t spare = cores > readers_ ? cores - readers_ : 0;
        threads = std::max<std::size_t>(1, std::min(threads, spare));
        readers_ += threads;
      }
      struct Readers {
        ProjectSearchCache& cache;
        std::size_t count;
        ~Readers() {
          std::lock_guard g(cache.mutex_);
          cache.readers_ -= count;
        }
      } reserved{*this, threads};
      read_documents(&db, file, project_id, missing, threads, nullptr, true);
      for (const auto& w : missing) {
        if (!w.failed) continue;
        std::lock_guard g(mutex_);
        if (kept_ != project_id) prepared_.erase(project_id);
        std::rethrow_exception(w.failed);
      }
      // Nothing written since the list: what was read, as listed, completes it. Otherwise the
      // project is listed again.
      if (db.with([](sqlite3* c) { return sqlite3_total_changes64(c); }) != changes) continue;
      {
        std::lock_guard g(mutex_);
        auto p = prepared_.find(project_id);
        for (const auto& w : missing) {
          if (p == prepared_.end()) break;
          auto d = p->second.find(w.id);
          if (d == p->second.end() || d->second.fingerprint != w.fingerprint) break;
          documents[w.id] = d->second;
        }
      }
      if (std::any_of(missing.begin(), missing.end(), [&](const Wanted& w) { return !documents.count(w.id); })) {
        continue;
      }
    }

    std::vector<std::shared_ptr<const ChunkSegment>> segments;
    segments.reserve(documents.size());
    for (const auto& [id, d] : documents) segments.push_back(d.segment);
    // A large index, once let go, gives its memory back to the system: the parsed rows of a
    // project nobody keeps are not left in the allocator's free lists of the reading threads.
    std::shared_ptr<const ChunkIndex> index(new ChunkIndex(std::move(segments)), [](const ChunkIndex* i) {
      const bool large = i->size() >= kRowsWorthTrimming;
      delete i;
      if (large) malloc_trim(0);
    });
    Garbage garbage;
    std::lock_guard g(mutex_);
    // What was read for the documents listed now is in the index or out of date; for a
    // project that is not kept, what else was read goes too.
    if (auto p = prepared_.find(project_id); p != prepared_.end()) {
      if (kept_ == project_id) {
        std::erase_if(p->second, [&](const auto& d) { return documents.count(d.first) > 0; });
      }
      if (kept_ != project_id || p->second.empty()) prepared_.erase(p);
    }
    for (auto& old : entries_) {
      if (old.project_id != project_id) continue;
      if (old.kept) garbage.push_back(std::move(old.kept));
      if (old.recent) garbage.push_back(std::move(old.recent));
    }
    std::erase_if(entries_, [&](const Entry& e) { return e.project_id == project_id || e.index.expired(); });
    Entry& e = entries_.emplace_back();
    e.project_id = project_id;
    e.changes = changes;
    for (const auto& [id, d] : documents) e.documents[id] = {d.fingerprint, d.segment};
    e.index = index;
    if (kept_ == project_id) e.kept = index;
    if (searched) note_search(project_id, index, garbage);
    return index;
  }
}

bool ProjectSearchCache::prepare(const std::filesystem::path& file, const std::string& project_id,
                                 const std::atomic<bool>& cancel, std::size_t threads) {
  std::vector<Wanted> wanted;
  {
    Reader first(file.string());
    if (!first.h) return false;
    try {
      Stmt list(first.h, kDocumentsSql);
      list.bind(1, project_id);
      while (list.step()) {
        auto& w = wanted.emplace_back();
        w.id = list.text(0);
        w.fingerprint = fingerprint_of(list);
        if (list.type(4) == SQLITE_INTEGER && list.type(5) == SQLITE_INTEGER && list.integer(5) >= list.integer(4)) {
          auto span = static_cast<std::uint64_t>(list.integer(5) - list.integer(4)) + 1;
          w.expected_rows = static_cast<std::size_t>(std::min<std::uint64_t>(span, kMostReserved));
        }
      }
    } catch (const CommandError&) {
      // The list did not read (a writer held the file too long): the search reads it all.
      return !cancel.load();
    }
  }
  read_documents(nullptr, file.string(), project_id, wanted, threads, &cancel, false);
  return !cancel.load();
}

std::size_t ProjectSearchCache::prepared_documents(const std::string& project_id) {
  std::lock_guard g(mutex_);
  auto p = prepared_.find(project_id);
  return p == prepared_.end() ? 0 : p->second.size();
}

}  // namespace parlova::kb
