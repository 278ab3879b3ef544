// Conversations and their messages.
#include <sqlite3.h>

#include "database/database.h"
#include "database/rows.h"
#include "util/id.h"

namespace tessaryn {

namespace {

constexpr const char* kSelectConversation = "SELECT id, title, created_at, updated_at FROM conversations ";

std::optional<Conversation> map_conversation(const sql::Stmt& st, AppError* error) {
  rows::Row r(st);
  Conversation c;
  c.id = r.text(0);
  c.title = r.opt_text(1);
  c.created_at = r.date(2);
  c.updated_at = r.date(3);
  if (!r.ok()) {
    if (error != nullptr) *error = r.error();
    return std::nullopt;
  }
  return c;
}

std::optional<Message> map_message(const sql::Stmt& st) {
  rows::Row r(st);
  Message m;
  m.id = r.text(0);
  m.conversation_id = r.text(1);
  m.role = role_from_str(r.text(2));
  m.content = r.text(3);
  const std::string citations = r.text(4);
  m.created_at = r.date(5);
  if (!r.ok()) return std::nullopt;
  // Unreadable citations (a hand-edited row) are dropped, not fatal.
  auto parsed = parse_citations(citations);
  if (parsed.ok()) m.citations = std::move(parsed).value();
  return m;
}

}  // namespace

Result<Conversation> Database::create_conversation(const std::optional<std::string>& title) {
  Conversation c;
  c.id = uuid_v4();
  c.title = title;
  c.created_at = c.updated_at = utc_now();
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  TRY_ASSIGN(st, sql::Stmt::prepare(db, "INSERT INTO conversations (id, title) VALUES (?, ?)"));
  TRY_STATUS(st.bind(1, c.id));
  TRY_STATUS(st.bind(2, title));
  TRY_STATUS(st.run());
  return c;
}

Result<std::optional<Conversation>> Database::get_conversation(std::string_view id) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  TRY_ASSIGN(st, sql::Stmt::prepare(db, std::string(kSelectConversation) + "WHERE id = ?"));
  TRY_STATUS(st.bind(1, id));
  TRY_ASSIGN(row, st.step());
  if (!row) return std::optional<Conversation>{};
  AppError err = AppError::database("");
  auto c = map_conversation(st, &err);
  if (!c) return err;
  return c;
}

Result<std::vector<Conversation>> Database::list_conversations() {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  TRY_ASSIGN(st, sql::Stmt::prepare(db, std::string(kSelectConversation) + "ORDER BY updated_at DESC"));
  return rows::collect<Conversation>(st, [](const sql::Stmt& s) { return map_conversation(s, nullptr); });
}

Status Database::rename_conversation(std::string_view id, std::string_view title) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  TRY_ASSIGN(st,
             sql::Stmt::prepare(db, "UPDATE conversations SET title = ?, updated_at = datetime('now') WHERE id = ?"));
  TRY_STATUS(st.bind(1, title));
  TRY_STATUS(st.bind(2, id));
  return st.run();
}

Status Database::delete_conversation(std::string_view id) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  return sql::transaction(db, [&]() -> Status {
    for (const char* query :
         {"DELETE FROM messages WHERE conversation_id = ?", "DELETE FROM conversations WHERE id = ?"}) {
      TRY_ASSIGN(st, sql::Stmt::prepare(db, query));
      TRY_STATUS(st.bind(1, id));
      TRY_STATUS(st.run());
    }
    return {};
  });
}

Result<Message> Database::add_message(std::string_view conversation_id, Role role, std::string_view content,
                                      const std::vector<Citation>& citations) {
  Message m;
  m.id = uuid_v4();
  m.created_at = utc_now();
  const std::string citations_text = citations_to_json(citations);
  {
    std::lock_guard lock(mutex_);
    TRY_ASSIGN(db, connection());
    TRY_ASSIGN(insert, sql::Stmt::prepare(db,
                                          "INSERT INTO messages (id, conversation_id, role, content, citations) "
                                          "VALUES (?, ?, ?, ?, ?)"));
    TRY_STATUS(insert.bind(1, m.id));
    TRY_STATUS(insert.bind(2, conversation_id));
    TRY_STATUS(insert.bind(3, to_string(role)));
    TRY_STATUS(insert.bind(4, content));
    TRY_STATUS(insert.bind(5, citations_text));
    TRY_STATUS(insert.run());
    TRY_ASSIGN(touch, sql::Stmt::prepare(db, "UPDATE conversations SET updated_at = datetime('now') WHERE id = ?"));
    TRY_STATUS(touch.bind(1, conversation_id));
    TRY_STATUS(touch.run());
  }
  m.conversation_id = std::string(conversation_id);
  m.role = role;
  m.content = std::string(content);
  m.citations = citations;
  return m;
}

Result<std::vector<Message>> Database::get_messages(std::string_view conversation_id) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  // Messages of one exchange often share a second: insertion order breaks the tie.
  TRY_ASSIGN(st, sql::Stmt::prepare(db,
                                    "SELECT id, conversation_id, role, content, citations, created_at FROM messages "
                                    "WHERE conversation_id = ? ORDER BY created_at, rowid"));
  TRY_STATUS(st.bind(1, conversation_id));
  return rows::collect<Message>(st, map_message);
}

}  // namespace tessaryn
