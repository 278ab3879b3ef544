#include "ingestion/chunking/tokenizer.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <queue>
#include <string>

namespace tessaryn::ingestion {

namespace cl100k_data {
// Generated at build time from the vocabulary file (see scripts/gen_cl100k.py).
extern const std::size_t kTokenCount;
extern const std::size_t kTokenBytesSize;
extern const char kTokenBytes[];
extern const char kTokenOffsets[];
extern const std::size_t kMaxTokenBytes;
extern const std::size_t kTableSlots;
extern const std::uint64_t kTableCheck;
extern const char kTable[];
extern const std::size_t kSpecialCount;
extern const char* const kSpecialTexts[];
extern const std::uint32_t kSpecialIds[];
}  // namespace cl100k_data

namespace {

constexpr std::uint32_t kNoRank = std::numeric_limits<std::uint32_t>::max();
// The generator writes this text's hash beside its table.
constexpr std::string_view kTableCheckText = "cl100k_base lookup table check: 0123456789";
static_assert(std::endian::native == std::endian::little, "the embedded tables are little-endian");

// The cl100k_base pre-split pattern. `\s` is spelled out as the Unicode
// White_Space set: PCRE2's own `\s` under UCP leaves out U+0085, which the
// reference encoding counts as white space. Letters and numbers are PCRE2's
// \p{L} and \p{N} plus those added in Unicode 15.0 to 16.0, which the
// reference's tables have and Debian's PCRE2 (Unicode 14) does not yet.
// clang-format off
#define WS "\\t-\\r\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"
#define LX \
  "\\p{L}\\x{1C89}-\\x{1C8A}\\x{A7CB}-\\x{A7CD}\\x{A7DA}-\\x{A7DC}\\x{105C0}-\\x{105F3}" \
  "\\x{10D4A}-\\x{10D65}\\x{10D6F}-\\x{10D85}\\x{10EC2}-\\x{10EC4}\\x{1123F}-\\x{11240}" \
  "\\x{11380}-\\x{11389}\\x{1138B}\\x{1138E}\\x{11390}-\\x{113B5}\\x{113B7}\\x{113D1}\\x{113D3}" \
  "\\x{11BC0}-\\x{11BE0}\\x{11F02}\\x{11F04}-\\x{11F10}\\x{11F12}-\\x{11F33}\\x{1342F}" \
  "\\x{13441}-\\x{13446}\\x{13460}-\\x{143FA}\\x{16100}-\\x{1611D}\\x{16D40}-\\x{16D6C}" \
  "\\x{18CFF}\\x{1B132}\\x{1B155}\\x{1DF25}-\\x{1DF2A}\\x{1E030}-\\x{1E06D}\\x{1E4D0}-\\x{1E4EB}" \
  "\\x{1E5D0}-\\x{1E5ED}\\x{1E5F0}\\x{2B739}\\x{2EBF0}-\\x{2EE5D}\\x{31350}-\\x{323AF}"
#define NX \
  "\\p{N}\\x{10D40}-\\x{10D49}\\x{116D0}-\\x{116E3}\\x{11BF0}-\\x{11BF9}\\x{11F50}-\\x{11F59}" \
  "\\x{16130}-\\x{16139}\\x{16D70}-\\x{16D79}\\x{1CCF0}-\\x{1CCF9}\\x{1D2C0}-\\x{1D2D3}" \
  "\\x{1E4F0}-\\x{1E4F9}\\x{1E5F1}-\\x{1E5FA}"
constexpr const char kPattern[] =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)"
    "|[^\\r\\n" LX NX "]?[" LX "]+"
    "|[" NX "]{1,3}"
    "| ?[^" WS LX NX "]+[\\r\\n]*"
    "|[" WS "]*[\\r\\n]+"
    "|[" WS "]+(?![^" WS "])"
    "|[" WS "]+";
#undef WS
#undef LX
#undef NX
// clang-format on

inline std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline std::uint64_t load32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

// Fast hash for short byte strings; reads only inside [p, p + n).
std::uint64_t hash_bytes(const unsigned char* p, std::size_t n) {
  constexpr std::uint64_t k0 = 0xa0761d6478bd642fULL;
  constexpr std::uint64_t k1 = 0xe7037ed1a0b428dbULL;
  constexpr std::uint64_t k2 = 0x8ebc6af09c88c6e3ULL;
  std::uint64_t a;
  std::uint64_t b;
  std::uint64_t seed = k2;
  if (n <= 16) {
    if (n >= 4) {
      const std::size_t d = (n >> 3) << 2;
      a = (load32(p) << 32) | load32(p + d);
      b = (load32(p + n - 4) << 32) | load32(p + n - 4 - d);
    } else if (n > 0) {
      a = (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[n >> 1]} << 8) | p[n - 1];
      b = 0;
    } else {
      a = b = 0;
    }
  } else {
    std::size_t i = n;
    const unsigned char* q = p;
    while (i > 16) {
      seed = mix(load64(q) ^ k1, load64(q + 8) ^ seed);
      q += 16;
      i -= 16;
    }
    a = load64(p + n - 16);
    b = load64(p + n - 8);
  }
  return mix(k1 ^ n, mix(a ^ k1, b ^ seed ^ k0));
}

struct Slot {
  std::uint32_t tag = 0;
  std::uint32_t rank = kNoRank;
};

// Per-thread PCRE2 match state, so encoding needs no lock.
struct MatchState {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  MatchState() {
    data = pcre2_match_data_create(1, nullptr);
    context = pcre2_match_context_create(nullptr);
    stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
    if (context && stack) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~MatchState() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(stack);
  }
  MatchState(const MatchState&) = delete;
  MatchState& operator=(const MatchState&) = delete;
};

MatchState& match_state() {
  thread_local MatchState state;
  return state;
}

struct VectorSink {
  std::vector<std::uint32_t>* out;
  void operator()(std::uint32_t id) const { out->push_back(id); }
};
struct CountSink {
  std::size_t* n;
  void operator()(std::uint32_t) const { ++*n; }
};

}  // namespace

struct Tokenizer::Impl {
  // The embedded arrays are read with memcpy: they are char data.
  const unsigned char* bytes = nullptr;
  const unsigned char* offsets = nullptr;  // rank -> start in bytes (u32), one extra at the end
  const unsigned char* slots = nullptr;    // hash table of Slot
  std::vector<Slot> own_slots;             // used when the embedded table cannot be trusted
  std::size_t token_count = 0;
  std::uint64_t mask = 0;
  std::uint32_t byte_rank[256] = {};
  std::size_t max_token_len = 0;
  std::vector<std::pair<std::string, std::uint32_t>> specials;
  pcre2_code* code = nullptr;
  bool jit = false;

  ~Impl() { pcre2_code_free(code); }

  std::uint32_t offset(std::uint32_t rank) const {
    std::uint32_t v;
    std::memcpy(&v, offsets + std::size_t{rank} * 4, 4);
    return v;
  }
  Slot slot(std::uint64_t i) const {
    Slot s;
    std::memcpy(&s, slots + i * sizeof(Slot), sizeof(Slot));
    return s;
  }
  bool same(std::uint32_t rank, const unsigned char* p, std::size_t n) const {
    const std::uint32_t off = offset(rank);
    return offset(rank + 1) - off == n && std::memcmp(bytes + off, p, n) == 0;
  }

  std::uint32_t rank_of(const unsigned char* p, std::size_t n) const {
    if (n > max_token_len) return kNoRank;
    const std::uint64_t h = hash_bytes(p, n);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::uint64_t i = h & mask;; i = (i + 1) & mask) {
      const Slot s = slot(i);
      if (s.rank == kNoRank) return kNoRank;
      if (s.tag == tag && same(s.rank, p, n)) return s.rank;
    }
  }

  // Fills own_slots the way the generator fills its table.
  bool build_table() {
    std::size_t cap = 1;
    while (cap < token_count * 2 + token_count / 2) cap <<= 1;
    own_slots.assign(cap, Slot{});
    mask = cap - 1;
    for (std::uint32_t r = 0; r < token_count; ++r) {
      const unsigned char* p = bytes + offset(r);
      const std::size_t n = offset(r + 1) - offset(r);
      const std::uint64_t h = hash_bytes(p, n);
      std::uint64_t i = h & mask;
      while (own_slots[i].rank != kNoRank) {
        if (same(own_slots[i].rank, p, n)) return false;  // the same bytes twice
        i = (i + 1) & mask;
      }
      own_slots[i] = Slot{static_cast<std::uint32_t>(h >> 32), r};
    }
    slots = reinterpret_cast<const unsigned char*>(own_slots.data());
    return true;
  }

  // Merges for short pieces: a flat array scanned for the lowest rank, which
  // beats any cleverer structure while the piece fits in a few cache lines.
  template <class Sink>
  void merge_small(const unsigned char* p, std::size_t n, const Sink& sink) const {
    struct Part {
      std::uint32_t start;
      std::uint32_t rank;  // rank of this part joined with the next one
    };
    Part buf[kSmallPiece + 1];
    std::size_t size = n + 1;  // the last entry only marks the end
    for (std::size_t i = 0; i + 1 < n; ++i) buf[i] = {static_cast<std::uint32_t>(i), rank_of(p + i, 2)};
    buf[n - 1] = {static_cast<std::uint32_t>(n - 1), kNoRank};
    buf[n] = {static_cast<std::uint32_t>(n), kNoRank};
    auto pair_rank = [&](std::size_t i, std::size_t skip) -> std::uint32_t {
      // rank of parts i .. i+skip joined, when part i+skip exists
      if (i + skip + 1 >= size) return kNoRank;
      return rank_of(p + buf[i].start, buf[i + skip + 1].start - buf[i].start);
    };
    while (size > 2) {
      std::uint32_t best = kNoRank;
      std::size_t at = 0;
      for (std::size_t i = 0; i + 2 < size; ++i) {
        if (buf[i].rank < best) {
          best = buf[i].rank;
          at = i;
        }
      }
      if (best == kNoRank) break;
      buf[at].rank = pair_rank(at, 2);
      if (at > 0) buf[at - 1].rank = pair_rank(at - 1, 2);
      std::memmove(&buf[at + 1], &buf[at + 2], (size - at - 2) * sizeof(Part));
      --size;
    }
    for (std::size_t i = 0; i + 1 < size; ++i) {
      sink(rank_of(p + buf[i].start, buf[i + 1].start - buf[i].start));
    }
  }

  // Merges for long pieces (a run of one letter, Base64, long CJK runs):
  // parts in a linked list, candidate pairs in a heap ordered by rank and
  // then position, so the lowest rank, leftmost pair merges first, exactly
  // as a full rescan would choose, in O(n log n).
  template <class Sink>
  void merge_large(const unsigned char* p, std::size_t n, const Sink& sink) const {
    struct Candidate {
      std::uint32_t rank;
      std::uint32_t start;
      std::uint32_t end;
      bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : start > o.start; }
    };
    constexpr std::uint32_t kDead = std::numeric_limits<std::uint32_t>::max();
    const auto len = static_cast<std::uint32_t>(n);
    std::vector<std::uint32_t> next(n);  // part start -> next part start (n at the end)
    std::vector<std::uint32_t> prev(n);
    std::vector<Candidate> storage;
    storage.reserve(n);
    for (std::uint32_t i = 0; i < len; ++i) {
      next[i] = i + 1;
      prev[i] = i == 0 ? kDead : i - 1;
      if (i + 1 < len) {
        const std::uint32_t r = rank_of(p + i, 2);
        if (r != kNoRank) storage.push_back({r, i, i + 2});
      }
    }
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap(std::greater<>{}, std::move(storage));
    auto push_pair = [&](std::uint32_t start) {
      const std::uint32_t mid = next[start];
      if (mid >= len) return;
      const std::uint32_t end = next[mid];
      const std::uint32_t r = rank_of(p + start, end - start);
      if (r != kNoRank) heap.push({r, start, end});
    };
    while (!heap.empty()) {
      const Candidate c = heap.top();
      heap.pop();
      if (next[c.start] == kDead) continue;
      const std::uint32_t mid = next[c.start];
      if (mid >= len || next[mid] != c.end) continue;  // stale: a side has merged since
      next[c.start] = c.end;
      next[mid] = kDead;
      if (c.end < len) prev[c.end] = c.start;
      push_pair(c.start);
      if (prev[c.start] != kDead) push_pair(prev[c.start]);
    }
    for (std::uint32_t s = 0; s < len; s = next[s]) sink(rank_of(p + s, next[s] - s));
  }

  template <class Sink>
  void encode_piece(const unsigned char* p, std::size_t n, const Sink& sink) const {
    if (n == 1) {
      sink(byte_rank[p[0]]);
      return;
    }
    if (const std::uint32_t r = rank_of(p, n); r != kNoRank) {
      sink(r);
      return;
    }
    if (n <= kSmallPiece) {
      merge_small(p, n, sink);
    } else {
      merge_large(p, n, sink);
    }
  }

  // Bytes the pattern cannot match (invalid UTF-8) still count: they go
  // through the merge like any piece.
  template <class Sink>
  void encode_ordinary(const unsigned char* p, std::size_t n, const Sink& sink) const {
    MatchState& ms = match_state();
    PCRE2_SIZE pos = 0;
    while (pos < n) {
      int rc;
      if (jit && ms.context) {
        rc = pcre2_jit_match(code, p, n, pos, 0, ms.data, ms.context);
      } else {
        rc = pcre2_match(code, p, n, pos, 0, ms.data, ms.context);
      }
      if (rc < 0) {
        // No further match (or a matcher limit): the rest is one piece.
        encode_piece(p + pos, n - pos, sink);
        return;
      }
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(ms.data);
      const PCRE2_SIZE mstart = ov[0];
      PCRE2_SIZE mend = ov[1];
      if (mstart > pos) encode_piece(p + pos, mstart - pos, sink);
      if (mend == mstart) {  // the pattern has no empty match; guard anyway
        if (mend >= n) break;
        mend = mstart + 1;
      }
      encode_piece(p + mstart, mend - mstart, sink);
      pos = mend;
    }
  }

  template <class Sink>
  void encode(std::string_view text, const Sink& sink) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t start = 0;
    std::size_t find = 0;
    while (start < n) {
      // Next special token at or after `find`.
      std::size_t hit = std::string_view::npos;
      std::size_t hit_len = 0;
      std::uint32_t hit_id = 0;
      for (std::size_t at = text.find("<|", find); at != std::string_view::npos; at = text.find("<|", at + 1)) {
        for (const auto& [s, id] : specials) {
          if (text.compare(at, s.size(), s) == 0) {
            hit = at;
            hit_len = s.size();
            hit_id = id;
            break;
          }
        }
        if (hit != std::string_view::npos) break;
      }
      const std::size_t end = hit == std::string_view::npos ? n : hit;
      if (end > start) encode_ordinary(p + start, end - start, sink);
      if (hit == std::string_view::npos) break;
      sink(hit_id);
      start = find = hit + hit_len;
    }
  }

  static constexpr std::size_t kSmallPiece = 96;
};

std::unique_ptr<Tokenizer> Tokenizer::build_cl100k(Table table) {
  namespace d = cl100k_data;
  auto impl = std::make_unique<Impl>();
  impl->bytes = reinterpret_cast<const unsigned char*>(d::kTokenBytes);
  impl->offsets = reinterpret_cast<const unsigned char*>(d::kTokenOffsets);
  impl->token_count = d::kTokenCount;
  impl->max_token_len = d::kMaxTokenBytes;
  if (impl->offset(0) != 0 || impl->offset(static_cast<std::uint32_t>(d::kTokenCount)) != d::kTokenBytesSize) {
    return nullptr;
  }
  const auto* check = reinterpret_cast<const unsigned char*>(kTableCheckText.data());
  if (table == Table::Embedded && hash_bytes(check, kTableCheckText.size()) == d::kTableCheck &&
      std::has_single_bit(d::kTableSlots)) {
    impl->slots = reinterpret_cast<const unsigned char*>(d::kTable);
    impl->mask = d::kTableSlots - 1;
  } else if (!impl->build_table()) {
    return nullptr;
  }
  for (int b = 0; b < 256; ++b) {
    const auto c = static_cast<unsigned char>(b);
    impl->byte_rank[b] = impl->rank_of(&c, 1);
    if (impl->byte_rank[b] == kNoRank) return nullptr;
  }
  for (std::size_t i = 0; i < d::kSpecialCount; ++i) {
    impl->specials.emplace_back(d::kSpecialTexts[i], d::kSpecialIds[i]);
  }

  int err = 0;
  PCRE2_SIZE err_off = 0;
  impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED,
                             PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &err_off, nullptr);
  if (!impl->code) return nullptr;
  impl->jit = pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE) == 0;
  return std::unique_ptr<Tokenizer>(new Tokenizer(std::move(impl)));
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::~Tokenizer() = default;

std::vector<std::uint32_t> Tokenizer::encode(std::string_view text) const {
  std::vector<std::uint32_t> out;
  out.reserve(text.size() / 3 + 4);
  impl_->encode(text, VectorSink{&out});
  return out;
}

std::size_t Tokenizer::count(std::string_view text) const {
  std::size_t n = 0;
  impl_->encode(text, CountSink{&n});
  return n;
}

std::size_t Tokenizer::vocabulary_size() const { return impl_->token_count; }

}  // namespace tessaryn::ingestion
