#include "rag/engine.h"

#include <unordered_map>

#include "llm/prompts.h"
#include "rag/answer.h"
#include "rag/prompts.h"
#include "util/text.h"

namespace tessaryn {

void to_json(nlohmann::ordered_json& j, const RagResponse& v) {
  j = nlohmann::ordered_json::object();
  j["answer"] = v.answer;
  j["citations"] = v.citations;
  j["sources"] = v.sources;
  j["conversation_id"] = v.conversation_id;
}

namespace rag {

std::string content_snippet(std::string_view content) {
  if (content.size() <= kSnippetBytes) return std::string(content);
  return std::string(utf8::truncate(content, kSnippetBytes)) + "...";
}

std::vector<Citation> build_citations(const std::vector<std::int64_t>& cited,
                                      const std::vector<RetrievedChunk>& sources) {
  std::unordered_map<std::int64_t, const RetrievedChunk*> by_id;
  for (const auto& s : sources) by_id.emplace(s.chunk_id, &s);
  std::vector<Citation> out;
  for (auto id : cited) {
    auto it = by_id.find(id);
    if (it == by_id.end()) continue;
    const auto& s = *it->second;
    Citation c;
    c.chunk_id = s.chunk_id;
    c.document_id = s.document_id;
    c.document_title = s.document_title;
    c.content_snippet = content_snippet(s.content);
    c.page_number = s.page_number;
    c.timestamp = s.timestamp;
    c.relevance_score = s.relevance_score;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace rag

Result<std::vector<RetrievedChunk>> RagEngine::build_retrieved_chunks(const std::vector<SearchResult>& results) const {
  std::unordered_map<std::string, std::string> titles;
  std::vector<RetrievedChunk> out;
  out.reserve(results.size());
  for (const auto& r : results) {
    auto cached = titles.find(r.chunk.document_id);
    if (cached == titles.end()) {
      TRY_ASSIGN(doc, db_->get_document(r.chunk.document_id));
      cached = titles.emplace(r.chunk.document_id, doc ? doc->title : std::string(rag::kUnknownTitle)).first;
    }
    RetrievedChunk c;
    c.chunk_id = r.chunk.id;
    c.document_id = r.chunk.document_id;
    c.document_title = cached->second;
    c.content = r.chunk.content;
    c.page_number = r.chunk.page_number;
    c.timestamp = r.chunk.timestamp_start;
    c.relevance_score = r.score;
    c.search_type = r.search_type;
    out.push_back(std::move(c));
  }
  return out;
}

Result<RagResponse> RagEngine::answer_query(std::string_view question,
                                            const std::optional<std::string>& conversation_id,
                                            std::optional<std::uint64_t> max_chunks,
                                            const std::optional<std::vector<std::string>>& document_ids) const {
  auto client = client_->get();
  if (!client) return AppError::config("LLM client not configured");

  std::string conv_id;
  std::vector<rag::ChatTurn> history;
  if (!conversation_id) {
    TRY_ASSIGN(conv, db_->create_conversation(std::string(question)));
    conv_id = conv.id;
  } else {
    conv_id = *conversation_id;
    TRY_ASSIGN(messages, db_->get_messages(conv_id));
    history.reserve(messages.size());
    for (const auto& m : messages) history.push_back({to_string(m.role), m.content});
  }

  const std::uint64_t limit =
      max_chunks ? *max_chunks : settings_->read([](const Settings& s) { return s.max_context_chunks; });

  rag::Retriever retriever{*client, db_};
  TRY_ASSIGN(results, retriever.retrieve_context(question, limit, document_ids));
  if (results.empty()) return RagResponse{rag::prompts::kNoInformation, {}, {}, conv_id};

  TRY_ASSIGN(sources, build_retrieved_chunks(results));
  std::vector<rag::ContextChunk> context;
  context.reserve(sources.size());
  for (const auto& s : sources)
    context.push_back({s.chunk_id, s.document_title, s.content, s.page_number, s.timestamp});

  TRY_ASSIGN(generated,
             rag::generate_response(*client, question, context, history, std::string(llm::prompts::kAnswerSystem),
                                    rag::kAnswerMaxOutputTokens, rag::kAnswerTemperature));
  auto citations = rag::build_citations(generated.citations, sources);

  TRY_STATUS(db_->add_message(conv_id, Role::User, question, {}));
  TRY_STATUS(db_->add_message(conv_id, Role::Assistant, generated.answer, citations));

  return RagResponse{std::move(generated.answer), std::move(citations), std::move(sources), std::move(conv_id)};
}

}  // namespace tessaryn
