#include "database/migrations.h"

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite_util.h"
#include "util/log.h"

namespace tessaryn {

namespace {

struct Step {
  int version;
  std::string sql;
};

constexpr const char* kVecChunksSql = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS vec_chunks USING vec0(
    chunk_id INTEGER PRIMARY KEY,
    embedding FLOAT[768]
);
)sql";

constexpr const char* kChunksDeleteTriggerSql = R"sql(
CREATE TRIGGER IF NOT EXISTS chunks_ad AFTER DELETE ON chunks BEGIN
    INSERT INTO chunks_fts(chunks_fts, rowid, content) VALUES('delete', old.id, old.content);
END;
)sql";

constexpr const char* kChunksUpdateTriggerSql = R"sql(
CREATE TRIGGER IF NOT EXISTS chunks_au AFTER UPDATE ON chunks BEGIN
    INSERT INTO chunks_fts(chunks_fts, rowid, content) VALUES('delete', old.id, old.content);
    INSERT INTO chunks_fts(rowid, content) VALUES (new.id, new.content);
END;
)sql";

const std::vector<Step>& steps() {
  static const std::vector<Step>& all = *new std::vector<Step>{
      {1, R"sql(
CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER PRIMARY KEY,
    applied_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql"},
      {2, R"sql(
CREATE TABLE IF NOT EXISTS documents (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    file_path TEXT NOT NULL UNIQUE,
    file_type TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    file_hash TEXT NOT NULL,
    mime_type TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    ingested_at TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    error_message TEXT,
    metadata TEXT DEFAULT '{}'
);

CREATE TABLE IF NOT EXISTS chunks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
    chunk_index INTEGER NOT NULL,
    content TEXT NOT NULL,
    token_count INTEGER NOT NULL,
    start_offset INTEGER,
    end_offset INTEGER,
    page_number INTEGER,
    timestamp_start REAL,
    timestamp_end REAL,
    metadata TEXT DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE(document_id, chunk_index)
);

CREATE INDEX IF NOT EXISTS idx_chunks_document_id ON chunks(document_id);
CREATE INDEX IF NOT EXISTS idx_chunks_page_number ON chunks(page_number);

CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(
    content,
    content='chunks',
    content_rowid='id',
    tokenize='porter unicode61'
);

CREATE TRIGGER IF NOT EXISTS chunks_ai AFTER INSERT ON chunks BEGIN
    INSERT INTO chunks_fts(rowid, content) VALUES (new.id, new.content);
END;

)sql" + std::string(kChunksDeleteTriggerSql) +
              kChunksUpdateTriggerSql},
      {3, kVecChunksSql},
      {4, R"sql(
CREATE TABLE IF NOT EXISTS conversations (
    id TEXT PRIMARY KEY,
    title TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
    role TEXT NOT NULL CHECK(role IN ('user', 'assistant', 'system')),
    content TEXT NOT NULL,
    citations TEXT DEFAULT '[]',
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_messages_conversation_id ON messages(conversation_id);
)sql"},
      // Prefix indexes for terms of up to three characters: without them a
      // question's short words ("a*", "of*", "the*") are expanded over every
      // indexed word they begin before anything is ranked. The index is made
      // again from the chunks; an interrupted step leaves the old one.
      {5, R"sql(
BEGIN;
DROP TABLE IF EXISTS chunks_fts;
CREATE VIRTUAL TABLE chunks_fts USING fts5(
    content,
    content='chunks',
    content_rowid='id',
    tokenize='porter unicode61',
    prefix='1 2 3'
);
INSERT INTO chunks_fts(chunks_fts) VALUES('rebuild');
COMMIT;
)sql"},
      // How many times processing of a document began: a start that finds it
      // still unfinished after a second try does not try again. The version
      // is recorded inside the same transaction, since the column cannot be
      // added twice.
      {6, R"sql(
BEGIN;
ALTER TABLE documents ADD COLUMN processing_attempts INTEGER NOT NULL DEFAULT 0;
INSERT OR REPLACE INTO schema_version (version) VALUES (6);
COMMIT;
)sql"},
  };
  return all;
}

bool version_table_exists(sqlite3* db) {
  auto st = sql::Stmt::prepare(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='schema_version'");
  if (!st.ok()) return false;
  auto row = st->step();
  return row.ok() && *row;
}

int current_version(sqlite3* db) {
  if (!version_table_exists(db)) return 0;
  auto st = sql::Stmt::prepare(db, "SELECT COALESCE(MAX(version), 0) FROM schema_version");
  if (!st.ok()) return 0;
  auto row = st->step();
  if (!row.ok() || !*row) return 0;
  return st->i32(0).value_or(0);
}

}  // namespace

const std::string& vec_chunks_declaration() {
  // SQLite keeps the statement from CREATE to its closing parenthesis,
  // without IF NOT EXISTS. Never destroyed: a search still running while the
  // process exits may read it.
  static const std::string& declaration = *new std::string([] {
    std::string s = kVecChunksSql;
    const std::string_view condition = "IF NOT EXISTS ";
    s.erase(s.find(condition), condition.size());
    const std::size_t from = s.find("CREATE");
    return s.substr(from, s.rfind(')') + 1 - from);
  }());
  return declaration;
}

const char* vec_chunks_create_sql() { return kVecChunksSql; }

const char* chunks_delete_trigger_sql() { return kChunksDeleteTriggerSql; }

Status run_migrations(sqlite3* db) {
  static auto lg = log::get("tessaryn_lib::database::migrations");
  const int current = current_version(db);
  for (const Step& step : steps()) {
    if (step.version <= current) continue;
    lg->info("Running migration {}", step.version);
    Status applied = sql::exec(db, step.sql.c_str());
    if (!applied.ok()) {
      // A step that opened a transaction leaves nothing of itself.
      if (!sqlite3_get_autocommit(db)) (void)sql::exec(db, "ROLLBACK");
      if (step.sql.find("vec_chunks") == std::string::npos) return applied;
      lg->warn("Skipping vec_chunks table creation (extension not loaded): {}", applied.error().message());
    }
    TRY_ASSIGN(record, sql::Stmt::prepare(db, "INSERT OR REPLACE INTO schema_version (version) VALUES (?)"));
    TRY_STATUS(record.bind(1, static_cast<std::int64_t>(step.version)));
    TRY_STATUS(record.run());
  }
  lg->info("Database migrations complete");
  return {};
}

}  // namespace tessaryn
