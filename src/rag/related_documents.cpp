// Related-content search over the stored vectors: no model request.
#include <algorithm>
#include <map>
#include <vector>

#include "rag/retriever.h"
#include "util/log.h"

namespace tessaryn::rag {

namespace {
// The first chunks stand for the document.
constexpr std::size_t kSourceChunks = 3;
}  // namespace

Result<std::vector<RelatedDocument>> Retriever::find_related_documents(std::string_view document_id,
                                                                       std::uint64_t limit, double threshold) const {
  static auto lg = log::get("tessaryn_lib::rag::retriever");
  TRY_ASSIGN(chunks, db->get_chunks_for_document(document_id));
  lg->debug("find_related_documents: {} source chunks for doc {}", chunks.size(), document_id);
  if (chunks.empty()) return std::vector<RelatedDocument>{};

  const auto k = static_cast<std::int64_t>(std::min<std::uint64_t>(saturating_mul(limit, 2), kMaxVectorK));
  // document id -> (title, best similarity)
  std::map<std::string, std::pair<std::string, double>> best;
  std::vector<std::int64_t> source_ids;
  for (std::size_t s = 0; s < std::min(chunks.size(), kSourceChunks); ++s) source_ids.push_back(chunks[s].id);
  // The sources' neighbours from one pass over the library, not one each,
  // with their cosines; their documents from one statement.
  auto searched = db->find_similar_chunks_each(source_ids, k);
  std::map<std::int64_t, ChunkDocument> owner;
  if (searched.ok()) {
    std::vector<std::int64_t> hit_ids;
    for (const auto& hits : *searched)
      for (const auto& hit : hits) hit_ids.push_back(hit.id);
    std::sort(hit_ids.begin(), hit_ids.end());
    hit_ids.erase(std::unique(hit_ids.begin(), hit_ids.end()), hit_ids.end());
    auto owners = db->get_chunk_documents(hit_ids);
    if (owners.ok())
      for (auto& o : *owners) owner.emplace(o.chunk_id, std::move(o));
  }
  for (std::size_t s = 0; s < source_ids.size(); ++s) {
    const std::int64_t source_id = source_ids[s];
    lg->debug("Searching for similar chunks to chunk_id={}", source_id);
    if (!searched.ok()) {
      lg->warn("Vector search failed for chunk {}: {}", source_id, searched.error().to_string());
      continue;
    }
    const auto& hits = (*searched)[s];
    lg->debug("Vector search returned {} results for chunk {}", hits.size(), source_id);
    for (const auto& hit : hits) {
      const auto found = owner.find(hit.id);
      if (found == owner.end()) continue;
      const ChunkDocument& doc = found->second;
      if (doc.document_id == document_id) continue;
      // The search finds neighbours by L2 distance; how alike two vectors
      // are is their cosine, which does not depend on their lengths.
      const double similarity = 1.0 - hit.cosine_distance;
      lg->debug("  Result: chunk_id={}, distance={}, similarity={}", hit.id, hit.distance, similarity);
      if (similarity < threshold) continue;
      auto [it, inserted] = best.try_emplace(doc.document_id, doc.title, 0.0);
      if (similarity > it->second.second) it->second.second = similarity;
    }
  }

  std::vector<RelatedDocument> related;
  related.reserve(best.size());
  for (auto& [id, entry] : best) related.push_back({id, std::move(entry.first), entry.second});
  std::stable_sort(related.begin(), related.end(),
                   [](const RelatedDocument& a, const RelatedDocument& b) { return a.similarity > b.similarity; });
  if (related.size() > limit) related.resize(static_cast<std::size_t>(limit));
  return related;
}

}  // namespace tessaryn::rag
