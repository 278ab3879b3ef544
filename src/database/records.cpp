#include "database/records.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <cmath>
#include <memory>

#include "util/json.h"
#include "util/text.h"

namespace tessaryn {

namespace {

using ordered = nlohmann::ordered_json;

template <typename T>
ordered json_opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

}  // namespace

DateTime utc_now() { return std::chrono::system_clock::now(); }

// --- enumerations ---------------------------------------------------------------

const char* to_string(DocumentType v) {
  switch (v) {
    case DocumentType::Pdf:
      return "pdf";
    case DocumentType::Text:
      return "text";
    case DocumentType::Markdown:
      return "markdown";
    case DocumentType::Video:
      return "video";
    case DocumentType::Audio:
      return "audio";
    case DocumentType::Image:
      return "image";
    case DocumentType::Screenshot:
      return "screenshot";
    case DocumentType::Unknown:
      return "unknown";
  }
  return "unknown";
}

const char* to_string(DocumentStatus v) {
  switch (v) {
    case DocumentStatus::Pending:
      return "pending";
    case DocumentStatus::Processing:
      return "processing";
    case DocumentStatus::Completed:
      return "completed";
    case DocumentStatus::Failed:
      return "failed";
  }
  return "pending";
}

const char* to_string(IngestionStage v) {
  switch (v) {
    case IngestionStage::Queued:
      return "queued";
    case IngestionStage::Extracting:
      return "extracting";
    case IngestionStage::Chunking:
      return "chunking";
    case IngestionStage::Embedding:
      return "embedding";
    case IngestionStage::Indexing:
      return "indexing";
    case IngestionStage::Completed:
      return "completed";
    case IngestionStage::Failed:
      return "failed";
  }
  return "queued";
}

const char* to_string(SearchType v) {
  switch (v) {
    case SearchType::Vector:
      return "vector";
    case SearchType::Fts:
      return "fts";
    case SearchType::Hybrid:
      return "hybrid";
  }
  return "vector";
}

const char* to_string(Role v) {
  switch (v) {
    case Role::User:
      return "user";
    case Role::Assistant:
      return "assistant";
    case Role::System:
      return "system";
  }
  return "system";
}

const char* display_name(DocumentStatus v) {
  switch (v) {
    case DocumentStatus::Pending:
      return "Pending";
    case DocumentStatus::Processing:
      return "Processing";
    case DocumentStatus::Completed:
      return "Completed";
    case DocumentStatus::Failed:
      return "Failed";
  }
  return "Pending";
}

DocumentType document_type_from_extension(std::string_view extension) {
  const std::string e = unicode_lower(extension);
  if (e == "pdf") return DocumentType::Pdf;
  if (e == "txt" || e == "text") return DocumentType::Text;
  if (e == "md" || e == "markdown") return DocumentType::Markdown;
  if (e == "mp4" || e == "mkv" || e == "avi" || e == "mov" || e == "webm") return DocumentType::Video;
  if (e == "mp3" || e == "wav" || e == "m4a" || e == "ogg" || e == "flac") return DocumentType::Audio;
  if (e == "png" || e == "jpg" || e == "jpeg" || e == "gif" || e == "bmp" || e == "webp") return DocumentType::Image;
  return DocumentType::Unknown;
}

std::string extension_text(const std::filesystem::path& path) {
  std::string ext = path.extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  if (!utf8::is_valid(ext)) ext.clear();
  return ext;
}

DocumentType document_type_of(const std::filesystem::path& path) {
  return document_type_from_extension(extension_text(path));
}

std::optional<std::string> mime_type_of(const std::filesystem::path& path) {
  const std::string extension = extension_text(path);
  if (extension.empty()) return std::nullopt;
  gboolean uncertain = FALSE;
  std::unique_ptr<gchar, decltype(&g_free)> type(
      g_content_type_guess(("x." + extension).c_str(), nullptr, 0, &uncertain), &g_free);
  if (!type || uncertain) return std::nullopt;
  std::unique_ptr<gchar, decltype(&g_free)> mime(g_content_type_get_mime_type(type.get()), &g_free);
  if (!mime || std::string_view(mime.get()) == "application/octet-stream") return std::nullopt;
  return std::string(mime.get());
}

DocumentType document_type_from_str(std::string_view text) {
  const std::string t = unicode_lower(text);
  if (t == "pdf") return DocumentType::Pdf;
  if (t == "text") return DocumentType::Text;
  if (t == "markdown") return DocumentType::Markdown;
  if (t == "video") return DocumentType::Video;
  if (t == "audio") return DocumentType::Audio;
  if (t == "image") return DocumentType::Image;
  if (t == "screenshot") return DocumentType::Screenshot;
  return DocumentType::Unknown;
}

DocumentStatus document_status_from_str(std::string_view text) {
  const std::string t = unicode_lower(text);
  if (t == "processing") return DocumentStatus::Processing;
  if (t == "completed") return DocumentStatus::Completed;
  if (t == "failed") return DocumentStatus::Failed;
  return DocumentStatus::Pending;
}

Role role_from_str(std::string_view text) {
  if (text == "user") return Role::User;
  if (text == "assistant") return Role::Assistant;
  return Role::System;
}

// --- dates ------------------------------------------------------------------------

std::string format_datetime(DateTime t) {
  using namespace std::chrono;
  // Split in integers: near the ends of the nanosecond range the day's start
  // itself is not representable in nanoseconds.
  constexpr std::int64_t kDayNs = 86'400'000'000'000;
  const std::int64_t count = time_point_cast<nanoseconds>(t).time_since_epoch().count();
  std::int64_t day_count = count / kDayNs;
  std::int64_t rest = count % kDayNs;
  if (rest < 0) {
    rest += kDayNs;
    --day_count;
  }
  const year_month_day ymd{sys_days{days{day_count}}};
  const hh_mm_ss hms{floor<seconds>(nanoseconds{rest})};
  const std::int64_t frac = rest % 1'000'000'000;
  // By hand: a document list formats three of these per row. Nanosecond
  // time points span the years 1677 to 2262, so four digits always do.
  char b[20] = "0000-00-00T00:00:00";
  auto put = [&b](int at, long v, int width) {
    for (int k = at + width - 1; k >= at; --k, v /= 10) b[k] = static_cast<char>('0' + v % 10);
  };
  put(0, static_cast<int>(ymd.year()), 4);
  put(5, static_cast<unsigned>(ymd.month()), 2);
  put(8, static_cast<unsigned>(ymd.day()), 2);
  put(11, hms.hours().count(), 2);
  put(14, hms.minutes().count(), 2);
  put(17, hms.seconds().count(), 2);
  std::string out(b, 19);
  if (frac != 0) {
    if (frac % 1'000'000 == 0) {
      out += fmt::format(".{:03}", frac / 1'000'000);
    } else if (frac % 1'000 == 0) {
      out += fmt::format(".{:06}", frac / 1'000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  out += 'Z';
  return out;
}

namespace {

// Reads exactly n digits at pos.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// "YYYY-MM-DD", separator (one of seps), "HH:MM:SS"; validated, as a UTC
// wall-clock instant in whole seconds (any four-digit year fits).
std::optional<std::chrono::sys_seconds> date_and_time(std::string_view s, std::size_t& pos, std::string_view seps) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  if (!digits(s, pos, 4, y) || !expect(s, pos, '-') || !digits(s, pos, 2, mo) || !expect(s, pos, '-') ||
      !digits(s, pos, 2, d))
    return std::nullopt;
  if (pos >= s.size() || seps.find(s[pos]) == std::string_view::npos) return std::nullopt;
  ++pos;
  if (!digits(s, pos, 2, h) || !expect(s, pos, ':') || !digits(s, pos, 2, mi) || !expect(s, pos, ':') ||
      !digits(s, pos, 2, sec))
    return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec};
}

// The instant when a DateTime can hold it (nanoseconds cover 1677 to 2262
// only), else nothing: such a date reads as unreadable instead of wrapping.
std::optional<DateTime> to_datetime(std::chrono::sys_seconds whole, std::chrono::nanoseconds frac) {
  using namespace std::chrono;
  // In integers: the bounds' own seconds are not representable in nanoseconds.
  // A fraction is added to the second below it; counting from the second
  // above keeps the lowest second's instants representable.
  std::int64_t sec = whole.time_since_epoch().count();
  std::int64_t sub = frac.count();
  if (sec < 0 && sub > 0) {
    ++sec;
    sub -= 1'000'000'000;
  }
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(sec, std::int64_t{1'000'000'000}, &ns) || __builtin_add_overflow(ns, sub, &ns)) {
    return std::nullopt;
  }
  return DateTime(duration_cast<DateTime::duration>(nanoseconds{ns}));
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<DateTime> parse_stored_datetime(std::string_view text) {
  using namespace std::chrono;
  {
    std::size_t pos = 0;
    auto t = date_and_time(text, pos, " ");
    if (t && pos == text.size()) return to_datetime(*t, nanoseconds{0});
  }
  std::size_t pos = 0;
  auto t = date_and_time(text, pos, "Tt ");
  if (!t) return std::nullopt;
  nanoseconds frac{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    std::int64_t v = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (n < 9) v = v * 10 + (text[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    for (std::size_t i = n; i < 9; ++i) v *= 10;
    frac = nanoseconds{v};
  }
  const std::string_view rest = text.substr(pos);
  minutes offset{0};
  if (rest == "Z" || rest == "z" || iequals(rest, "UTC")) {
    // UTC
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-')) {
    std::size_t p = 1;
    int oh, om;
    if (!digits(rest, p, 2, oh) || !expect(rest, p, ':') || !digits(rest, p, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset = hours{oh} + minutes{om};
    if (rest[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  return to_datetime(*t - offset, frac);
}

// --- JSON helpers ---------------------------------------------------------------

ordered json_datetime(const std::optional<DateTime>& t) {
  if (!t) return nullptr;
  return format_datetime(*t);
}

ordered json_f64(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

ordered json_f64(const std::optional<double>& v) {
  if (!v) return nullptr;
  return json_f64(*v);
}

void to_json(ordered& j, const Document& v) {
  j = ordered::object();
  j.get_ref<ordered::object_t&>().reserve(14);  // no regrowth per member, for lists of thousands
  j["id"] = v.id;
  j["title"] = v.title;
  j["file_path"] = v.file_path;
  j["file_type"] = to_string(v.file_type);
  j["file_size"] = v.file_size;
  j["file_hash"] = v.file_hash;
  j["mime_type"] = json_opt(v.mime_type);
  j["created_at"] = format_datetime(v.created_at);
  j["updated_at"] = format_datetime(v.updated_at);
  j["ingested_at"] = json_datetime(v.ingested_at);
  j["status"] = to_string(v.status);
  j["error_message"] = json_opt(v.error_message);
  j["metadata"] = ordered(v.metadata);
  j["embeddings_pending"] = v.embeddings_pending;
}

void to_json(ordered& j, const Chunk& v) {
  j = ordered::object();
  j["id"] = v.id;
  j["document_id"] = v.document_id;
  j["chunk_index"] = v.chunk_index;
  j["content"] = v.content;
  j["token_count"] = v.token_count;
  j["start_offset"] = json_opt(v.start_offset);
  j["end_offset"] = json_opt(v.end_offset);
  j["page_number"] = json_opt(v.page_number);
  j["timestamp_start"] = json_f64(v.timestamp_start);
  j["timestamp_end"] = json_f64(v.timestamp_end);
  j["metadata"] = ordered(v.metadata);
  j["created_at"] = format_datetime(v.created_at);
}

void to_json(ordered& j, const Conversation& v) {
  j = ordered::object();
  j["id"] = v.id;
  j["title"] = json_opt(v.title);
  j["created_at"] = format_datetime(v.created_at);
  j["updated_at"] = format_datetime(v.updated_at);
}

void to_json(ordered& j, const Citation& v) {
  j = ordered::object();
  j["chunk_id"] = v.chunk_id;
  j["document_id"] = v.document_id;
  j["document_title"] = v.document_title;
  j["content_snippet"] = v.content_snippet;
  j["page_number"] = json_opt(v.page_number);
  j["timestamp"] = json_f64(v.timestamp);
  j["relevance_score"] = json_f64(v.relevance_score);
}

void to_json(ordered& j, const Message& v) {
  j = ordered::object();
  j["id"] = v.id;
  j["conversation_id"] = v.conversation_id;
  j["role"] = to_string(v.role);
  j["content"] = v.content;
  ordered cites = ordered::array();
  for (const auto& c : v.citations) cites.push_back(ordered(c));
  j["citations"] = std::move(cites);
  j["created_at"] = format_datetime(v.created_at);
}

void to_json(ordered& j, const RetrievedChunk& v) {
  j = ordered::object();
  j["chunk_id"] = v.chunk_id;
  j["document_id"] = v.document_id;
  j["document_title"] = v.document_title;
  j["content"] = v.content;
  j["page_number"] = json_opt(v.page_number);
  j["timestamp"] = json_f64(v.timestamp);
  j["relevance_score"] = json_f64(v.relevance_score);
  j["search_type"] = to_string(v.search_type);
}

void to_json(ordered& j, const SearchResult& v) {
  j = ordered::object();
  j["chunk"] = ordered(v.chunk);
  j["score"] = json_f64(v.score);
  j["search_type"] = to_string(v.search_type);
}

void to_json(ordered& j, const IngestionProgress& v) {
  j = ordered::object();
  j["document_id"] = v.document_id;
  j["file_path"] = v.file_path;
  j["stage"] = to_string(v.stage);
  j["progress"] = json_f64(v.progress);
  j["message"] = v.message;
}

void to_json(ordered& j, const RelatedDocument& v) {
  j = ordered::object();
  j["id"] = v.id;
  j["title"] = v.title;
  j["similarity"] = json_f64(v.similarity);
}

void to_json(ordered& j, const IngestionStats& v) {
  j = ordered::object();
  j["total_documents"] = v.total_documents;
  j["completed_documents"] = v.completed_documents;
  j["failed_documents"] = v.failed_documents;
  j["pending_documents"] = v.pending_documents;
  j["processing_documents"] = v.processing_documents;
  j["total_chunks"] = v.total_chunks;
  j["total_size_bytes"] = v.total_size_bytes;
}

// --- citations --------------------------------------------------------------------

std::string citations_to_json(const std::vector<Citation>& citations) {
  ordered arr = ordered::array();
  for (const auto& c : citations) arr.push_back(ordered(c));
  return json::dump(arr);
}

Result<std::vector<Citation>> parse_citations(std::string_view text) {
  TRY_ASSIGN(root, json::parse(text));
  if (!root.is_array()) return json::invalid_type(root, "a sequence");
  std::vector<Citation> out;
  out.reserve(root.items().size());
  for (const auto& item : root.items()) {
    TRY_ASSIGN(r, json::ObjectReader::open(item, "struct Citation"));
    Citation c;
    TRY_ASSIGN(chunk_id, r.required<std::int64_t>("chunk_id", json::read_i64));
    TRY_ASSIGN(document_id, r.required<std::string>("document_id", json::read_string));
    TRY_ASSIGN(document_title, r.required<std::string>("document_title", json::read_string));
    TRY_ASSIGN(snippet, r.required<std::string>("content_snippet", json::read_string));
    TRY_ASSIGN(page, r.optional<std::int32_t>("page_number", json::read_i32));
    TRY_ASSIGN(ts, r.optional<double>("timestamp", json::read_f64));
    TRY_ASSIGN(score, r.required<double>("relevance_score", json::read_f64));
    c.chunk_id = chunk_id;
    c.document_id = std::move(document_id);
    c.document_title = std::move(document_title);
    c.content_snippet = std::move(snippet);
    c.page_number = page;
    c.timestamp = ts;
    c.relevance_score = score;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tessaryn
