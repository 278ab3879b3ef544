// Opening, configuring, resetting and totals of the store.
#include "database/database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "database/fts_rank.h"
#include "database/migrations.h"
#include "database/refusal.h"
#include "database/rows.h"
#include "database/sqlite_util.h"
#include "util/file.h"
#include "util/log.h"

namespace tessaryn {

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

constexpr const char* kPragmas =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = FULL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA temp_store = MEMORY;"
    // Deleted text is overwritten whatever SQLite's compiled default: what
    // is forgotten must not stay readable in the file.
    "PRAGMA secure_delete = ON;"
    "PRAGMA mmap_size = 268435456;";

const log::Logger logger{"tessaryn_lib::database"};

constexpr int kBusyTimeoutMs = 5000;

Result<std::string> sqlite_path(const std::filesystem::path& p) {
  std::string s = p.string();
  if (s.find('\0') != std::string::npos) return AppError::database("Invalid database path: " + s);
  return s;
}

Result<sqlite3*> open_connection(const std::string& path) {
  // Every document's text and every conversation: the user's alone, whatever
  // the folder's mode and whatever made the files. SQLite gives the -wal and
  // -shm files it makes the mode of the store; those left by a run before
  // keep their own until made private here.
  if (!path.empty() && path != ":memory:" && !path.starts_with("file:")) {
    for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
      if (Status st = make_private_file(file, file == path); !st.ok())
        logger()->warn("Could not make {} private: {}", file, st.error().message());
    }
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    const bool told = db != nullptr && sqlite3_errcode(db) != SQLITE_OK;
    AppError err =
        sql::file_error(told ? sqlite3_errmsg(db) : sqlite3_errstr(rc), told ? sqlite3_extended_errcode(db) : rc, path);
    sqlite3_close(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  // Another process (a backup, the sqlite3 tool) may hold the file for a
  // moment: wait for it rather than fail the operation at once.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return db;
}

// Deletes a file when present. Ok(false) when there was none.
Result<bool> remove_if_present(const std::filesystem::path& p) {
  std::error_code ec;
  const bool present = std::filesystem::exists(std::filesystem::symlink_status(p, ec));
  if (!present) return false;
  if (!std::filesystem::remove(p, ec) && ec) return AppError::io(ec.message() + ": " + p.string(), ec.value());
  return true;
}

// Deletes the chunks of the documents (their full-text entries follow
// through the delete trigger), their vectors first: no cascade reaches the
// vector table. The vector table is asked chunk by chunk: given the ids as
// one IN list it scans every stored vector. A vector table that is missing
// only costs a warning. Inside the caller's transaction.
Status remove_chunks_of(sqlite3* db, const std::vector<std::string>& document_ids) {
  std::vector<std::int64_t> chunk_ids;
  for (const std::string& id : document_ids) TRY_STATUS(rows::append_chunk_ids(db, id, chunk_ids));
  if (chunk_ids.empty()) return {};
  if (auto removed = rows::delete_vectors(db, chunk_ids); !removed.ok()) {
    logger()->warn("Failed to delete vector chunks of unfinished documents: {}", removed.error().message());
  }
  TRY_ASSIGN(chunks, sql::Stmt::prepare(db, "DELETE FROM chunks WHERE document_id = ?"));
  for (const std::string& id : document_ids) {
    TRY_STATUS(chunks.bind(1, id));
    TRY_STATUS(chunks.run());
    chunks.reset();
  }
  return {};
}

// The documents among the ids that are still unfinished.
Result<std::vector<std::string>> still_unfinished(sqlite3* db, const std::vector<std::string>& ids) {
  TRY_ASSIGN(st,
             sql::Stmt::prepare(db, "SELECT 1 FROM documents WHERE id = ? AND status IN ('pending', 'processing')"));
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    TRY_STATUS(st.bind(1, id));
    TRY_ASSIGN(row, st.step());
    if (row) out.push_back(id);
    st.reset();
  }
  return out;
}

// A schema update waits this long in all for a store another process holds.
constexpr std::chrono::seconds kMigrationPatience{300};

// The migrations, tried again while the store refuses them for now:
// without its schema the program has nothing to show, so the start waits a
// while for it (pausing by the store's rule) before it fails as any failed
// step does.
Status migrate(sqlite3* db) {
  std::chrono::milliseconds pause = kStatusRetryPause;
  std::chrono::milliseconds waited{0};
  for (;;) {
    Status migrated = run_migrations(db);
    if (migrated.ok() || !is_passing_refusal(migrated.error()) || waited >= kMigrationPatience) return migrated;
    logger()->warn("The schema update waits for the store, tried again in {} s: {}",
                   std::chrono::duration_cast<std::chrono::seconds>(pause).count(), migrated.error().to_string());
    std::this_thread::sleep_for(pause);
    waited += pause;
    pause = next_retry_pause(pause, kStatusRetryPause);
  }
}

// Device and inode of the file at `path`; none when it cannot be looked at.
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_id(const std::filesystem::path& path, int& err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    err = errno;
    return std::nullopt;
  }
  err = 0;
  return std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino);
}

// Configuration, extension and migrations; the caller holds the mutex.
Status initialise_connection(sqlite3* db, const std::filesystem::path& extension_path) {
  TRY_STATUS(sql::exec(db, kPragmas));

  // Only the C interface may load extensions, never SQL text; and only for this step.
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr) != SQLITE_OK) return sql::error(db);
  std::error_code ec;
  const std::string library = std::filesystem::is_regular_file(extension_path, ec) ? extension_path.string() : "vec0";
  char* err = nullptr;
  if (sqlite3_load_extension(db, library.c_str(), nullptr, &err) == SQLITE_OK) {
    logger()->info("sqlite-vec extension loaded successfully");
  } else {
    logger()->warn("Failed to load sqlite-vec extension: {}. Vector search will be unavailable.",
                   err != nullptr ? err : "unknown error");
  }
  sqlite3_free(err);
  (void)sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);

  TRY_STATUS(migrate(db));
  return register_fts_rank(db);
}

// Whether statements on the vector table can be prepared: a table left
// behind by a run with the extension is no use without it now.
bool vector_table_usable(sqlite3* db) {
  return sql::Stmt::prepare(db, "SELECT chunk_id FROM vec_chunks WHERE chunk_id = 0").ok();
}

}  // namespace

Database::Database(std::filesystem::path db_path, std::filesystem::path extension_path, sqlite3* conn)
    : db_path_(std::move(db_path)), extension_path_(std::move(extension_path)), conn_(conn) {}

Database::~Database() { sql::close(conn_); }

namespace {
thread_local bool t_refuse_at_once = false;
}  // namespace

Database::RefuseAtOnce::RefuseAtOnce() : before_(t_refuse_at_once) { t_refuse_at_once = true; }
Database::RefuseAtOnce::~RefuseAtOnce() { t_refuse_at_once = before_; }

Result<sqlite3*> Database::connection() {
  if (conn_ == nullptr) return AppError::database("Database unavailable after a failed reset: " + unavailable_);
  // Set for each operation: the connection is shared by threads that wait
  // for a lock and threads that refuse at once.
  const int wait = t_refuse_at_once ? 0 : kBusyTimeoutMs;
  if (wait != busy_wait_ms_) {
    sqlite3_busy_timeout(conn_, wait);
    busy_wait_ms_ = wait;
  }
  return conn_;
}

Result<std::shared_ptr<Database>> Database::open(const std::filesystem::path& db_path,
                                                 const std::filesystem::path& resource_dir) {
  TRY_ASSIGN(path, sqlite_path(db_path));
  TRY_ASSIGN(conn, open_connection(path));
  std::shared_ptr<Database> db(new Database(db_path, resource_dir / "resources" / "vec0.so", conn));
  TRY_STATUS(db->initialise());
  return db;
}

void Database::watch_connection() {
  {
    std::lock_guard health(health_mu_);
    int err = 0;
    file_id_ = file_id(db_path_, err);
    replaced_ = false;
    refusal_.reset();
  }
  // Opened read-only (the file, its folder or its medium refuses writes):
  // known before any write meets it.
  if (sqlite3_db_readonly(conn_, "main") == 1) {
    note_refusal(sql::file_error(sqlite3_errstr(SQLITE_READONLY), SQLITE_READONLY, db_path_.string()));
  }
  sql::watch_errors(conn_, [this](AppError& e) {
    const int code = e.source().value_or(UnderlyingError{}).code;
    bool replaced = false;
    {
      std::lock_guard health(health_mu_);
      replaced = replaced_;
    }
    // A commit the check below turned back is that refusal; so is every
    // read-only refusal once the file is known to be gone.
    if (replaced && (code == SQLITE_CONSTRAINT_COMMITHOOK || (code & 0xff) == SQLITE_READONLY)) e = replaced_error();
    if (is_unwritable_store(e)) note_refusal(e);
  });
  // Every write ends in a commit: none lands in a file that is no longer
  // the store's, where it would be lost at exit.
  sqlite3_commit_hook(
      conn_, [](void* self) { return static_cast<Database*>(self)->file_replaced() ? 1 : 0; }, this);
}

AppError Database::replaced_error() const {
  return AppError::database("the store file " + db_path_.string() +
                                " was removed or replaced while the program ran; nothing more is written until the "
                                "program starts again and opens what stands there",
                            SQLITE_READONLY_DBMOVED);
}

bool Database::file_replaced() {
  bool newly = false;
  {
    std::lock_guard health(health_mu_);
    if (replaced_) return true;
    if (!file_id_) return false;
    int err = 0;
    const auto now = file_id(db_path_, err);
    // A path that cannot be looked at for another reason is not taken
    // for a file that is gone.
    if (now ? *now == *file_id_ : err != ENOENT && err != ENOTDIR) return false;
    replaced_ = true;
    newly = true;
  }
  if (newly) note_refusal(replaced_error());
  return true;
}

void Database::note_refusal(const AppError& refusal) {
  {
    std::lock_guard health(health_mu_);
    const auto now = std::chrono::steady_clock::now();
    const bool same = refusal_ && refusal_->message() == refusal.message();
    // A store that stays refused is told again no more often than a
    // refused write is tried again.
    if (same && now - reported_at_ < kStatusRetryLongestPause) return;
    refusal_ = refusal;
    reported_at_ = now;
  }
  logger()->error("The library cannot be written: {}", refusal.to_string());
  tell_listener(refusal);
}

void Database::tell_listener(const std::optional<AppError>& refusal) {
  std::shared_ptr<const RefusalListener> listener;
  {
    std::lock_guard health(health_mu_);
    listener = listener_;
  }
  if (listener) (*listener)(refusal);
}

std::optional<AppError> Database::write_refusal() {
  std::lock_guard health(health_mu_);
  return refusal_;
}

void Database::on_write_refusal(RefusalListener listener) {
  std::lock_guard health(health_mu_);
  listener_ = listener ? std::make_shared<const RefusalListener>(std::move(listener)) : nullptr;
}

Status Database::check_file() {
  if (file_replaced()) return replaced_error();
  return {};
}

Status Database::takes_writes() {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  TRY_STATUS(check_file());
  // A read-only connection takes the write lock all the same.
  if (auto refused = write_refusal()) return std::move(*refused);
  return sql::transaction(db, [] { return Status{}; });
}

Status Database::initialise() {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  TRY_STATUS(initialise_connection(db, extension_path_));
  watch_connection();
  vector_table_ = vector_table_usable(db);
  // Read before anything of this run can register a document; a reader is
  // not held up by another process's write lock.
  left_unfinished_.reset();
  auto st = sql::Stmt::prepare(db, "SELECT id FROM documents WHERE status IN ('pending', 'processing')");
  if (st.ok()) {
    std::unordered_set<std::string> ids;
    for (;;) {
      auto row = st->step();
      if (!row.ok()) {
        // A store that cannot be read would be shown as an empty library;
        // the error names its file already.
        if (!is_passing_refusal(row.error())) return std::move(row).error();
        logger()->warn("Failed to read the unfinished documents at open: {}", row.error().message());
        return {};
      }
      if (!*row) break;
      if (auto id = st->text(0)) ids.insert(std::move(*id));
    }
    left_unfinished_ = std::move(ids);
  }
  return {};
}

bool Database::has_vector_table() {
  std::lock_guard lock(mutex_);
  return conn_ != nullptr && vector_table_;
}

Status Database::hard_reset() {
  logger()->info("Performing hard database reset...");
  {
    std::lock_guard lock(mutex_);
    // Release the files. Until the new file is in place the store has no
    // connection at all, so nothing can be written somewhere that vanishes.
    if (conn_ != nullptr) {
      sql::close(conn_);
      conn_ = nullptr;
    }
    fts_cache_ = {};
    vector_table_ = false;
    unavailable_ = "reset in progress";

    // SQLite names its companions by appending to the file name.
    const std::filesystem::path wal = db_path_.string() + "-wal";
    const std::filesystem::path shm = db_path_.string() + "-shm";
    for (const auto& p : {db_path_, wal, shm}) {
      auto removed = remove_if_present(p);
      if (!removed.ok()) {
        unavailable_ = removed.error().to_string();
        return std::move(removed).error();
      }
      if (*removed) logger()->info("Deleted: {}", p.string());
    }

    auto path = sqlite_path(db_path_);
    if (!path.ok()) {
      unavailable_ = path.error().to_string();
      return std::move(path).error();
    }
    auto conn = open_connection(*path);
    if (!conn.ok()) {
      unavailable_ = conn.error().to_string();
      return std::move(conn).error();
    }
    conn_ = *conn;
    busy_wait_ms_ = -1;
    unavailable_.clear();
    // Still under the mutex, so no other operation meets the file unmigrated.
    TRY_STATUS(initialise_connection(conn_, extension_path_));
    const bool was_refused = write_refusal().has_value();
    watch_connection();
    vector_table_ = vector_table_usable(conn_);
    left_unfinished_.emplace();  // a new store
    if (was_refused) tell_listener(std::nullopt);
  }
  logger()->info("Hard database reset completed successfully");
  return {};
}

Status Database::clear_all(const std::function<Status()>& before_commit) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  // What is deleted is overwritten, whatever this SQLite's default: the
  // library's text must not stay readable in freed pages.
  Status cleared = rows::with_secure_delete(db, "ON", [&] {
    return sql::transaction(db, [&]() -> Status {
      // Table by table, not row by row: the vector table made again as a new
      // file has it, the chunk rows without the per-row full-text trigger, and
      // the index emptied at once, which also drops the old terms from its
      // segments. The chunk id counter is sqlite_sequence's row, untouched.
      TRY_STATUS(sql::exec(db, "DROP TABLE vec_chunks"));
      TRY_STATUS(sql::exec(db, vec_chunks_create_sql()));
      TRY_STATUS(sql::exec(db, "DROP TRIGGER IF EXISTS chunks_ad"));
      TRY_STATUS(sql::exec(db, "DELETE FROM chunks"));
      TRY_STATUS(sql::exec(db, chunks_delete_trigger_sql()));
      TRY_STATUS(sql::exec(db, "INSERT INTO chunks_fts(chunks_fts) VALUES('delete-all')"));
      for (const char* stmt : {"DELETE FROM messages", "DELETE FROM conversations", "DELETE FROM documents"}) {
        TRY_STATUS(sql::exec(db, stmt));
      }
      if (before_commit) return before_commit();
      return {};
    });
  });
  TRY_STATUS(cleared);
  fts_cache_ = {};
  // The log still holds the old pages until it is folded into the file and
  // emptied.
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc != SQLITE_OK) logger()->warn("Could not clear the emptied store's log: {}", sqlite3_errstr(rc));
  return {};
}

Result<std::int64_t> Database::settle_unfinished_documents(const UnfinishedPlan& plan, std::string_view reason) {
  // Refused at once while another process holds the store: the caller tries
  // again later, and the page's reads are not held up behind the wait.
  const RefuseAtOnce at_once;
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  std::int64_t removed = 0;
  TRY_STATUS(sql::transaction(db, [&]() -> Status {
    TRY_ASSIGN(gone, still_unfinished(db, plan.removed));
    TRY_ASSIGN(interrupted, still_unfinished(db, plan.interrupted));
    TRY_ASSIGN(resumed, still_unfinished(db, plan.resumed));
    TRY_STATUS(remove_chunks_of(db, gone));
    TRY_STATUS(remove_chunks_of(db, interrupted));
    TRY_STATUS(remove_chunks_of(db, resumed));
    TRY_ASSIGN(del, sql::Stmt::prepare(db, "DELETE FROM documents WHERE id = ?"));
    for (const std::string& id : gone) {
      TRY_STATUS(del.bind(1, id));
      TRY_STATUS(del.run());
      removed += sqlite3_changes64(db);
      del.reset();
    }
    TRY_ASSIGN(fail, sql::Stmt::prepare(db,
                                        "UPDATE documents SET status = 'failed', error_message = ?, "
                                        "updated_at = datetime('now') WHERE id = ?"));
    for (const std::string& id : interrupted) {
      TRY_STATUS(fail.bind(1, reason));
      TRY_STATUS(fail.bind(2, id));
      TRY_STATUS(fail.run());
      fail.reset();
    }
    TRY_ASSIGN(pend,
               sql::Stmt::prepare(db, "UPDATE documents SET status = 'pending', error_message = NULL WHERE id = ?"));
    for (const std::string& id : resumed) {
      TRY_STATUS(pend.bind(1, id));
      TRY_STATUS(pend.run());
      pend.reset();
    }
    return {};
  }));
  if (removed > 0) logger()->info("Cleaned up {} orphaned documents from previous session", removed);
  return removed;
}

Result<IngestionStats> Database::get_stats() {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(db, connection());
  IngestionStats s;
  TRY_ASSIGN(total, rows::count(db, "SELECT COUNT(*) FROM documents"));
  TRY_ASSIGN(completed, rows::count(db, "SELECT COUNT(*) FROM documents WHERE status = 'completed'"));
  TRY_ASSIGN(failed, rows::count(db, "SELECT COUNT(*) FROM documents WHERE status = 'failed'"));
  TRY_ASSIGN(pending, rows::count(db, "SELECT COUNT(*) FROM documents WHERE status = 'pending'"));
  TRY_ASSIGN(processing, rows::count(db, "SELECT COUNT(*) FROM documents WHERE status = 'processing'"));
  TRY_ASSIGN(chunks, rows::count(db, "SELECT COUNT(*) FROM chunks"));
  TRY_ASSIGN(size, rows::count(db, "SELECT COALESCE(SUM(file_size), 0) FROM documents"));
  s.total_documents = total;
  s.completed_documents = completed;
  s.failed_documents = failed;
  s.pending_documents = pending;
  s.processing_documents = processing;
  s.total_chunks = chunks;
  s.total_size_bytes = size;
  return s;
}

}  // namespace tessaryn
