#include "ingestion/pipeline/status_writes.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "database/refusal.h"
#include "ingestion/pipeline/steps.h"
#include "runtime/runtime.h"

namespace tessaryn::ingestion {

using steps::logger;

struct StatusWrites::State {
  struct Write {
    DocumentStatus status = DocumentStatus::Failed;
    std::optional<std::string> error_message;
    std::uint64_t serial = 0;  // tells a replaced write from the one a round tried
  };

  std::shared_ptr<Database> db;
  std::chrono::milliseconds first_pause;

  mutable std::mutex mu;
  std::condition_variable ended;
  std::map<std::string, Write, std::less<>> writes;
  std::uint64_t next_serial = 1;
  bool running = false;
  std::stop_source stop;

  // The task: rounds until nothing waits or the owner goes.
  static void serve(const std::shared_ptr<State>& st) {
    auto pause = st->first_pause;
    while (runtime::sleep_for(st->stop.get_token(), pause)) {
      std::vector<std::pair<std::string, Write>> round;
      {
        std::lock_guard lock(st->mu);
        round.assign(st->writes.begin(), st->writes.end());
      }
      bool refused = false;
      for (const auto& [id, write] : round) {
        if (st->stop.stop_requested()) break;
        Status stored = st->db->update_document_status(id, write.status, write.error_message);
        if (!stored.ok() && !is_unwritable_store(stored.error())) {
          refused = true;
          logger()->debug("Status of document {} still not stored: {}", id, stored.error().to_string());
          continue;
        }
        if (stored.ok()) {
          logger()->info("Stored status {} of document {} once the store took it", to_string(write.status), id);
        } else {
          // Trying again would meet the same refusal: the document stays as
          // the store has it, and the page hears of the store from the store.
          logger()->warn("Status of document {} given up, the store takes no writes: {}", id,
                         stored.error().to_string());
        }
        std::lock_guard lock(st->mu);
        if (auto it = st->writes.find(id); it != st->writes.end() && it->second.serial == write.serial) {
          st->writes.erase(it);
        }
      }
      pause = refused ? next_retry_pause(pause, st->first_pause) : st->first_pause;
      // Ending is decided under the lock a new write takes, so none is left
      // waiting without a task.
      std::lock_guard lock(st->mu);
      if (st->writes.empty()) {
        st->running = false;
        st->ended.notify_all();
        return;
      }
    }
    std::lock_guard lock(st->mu);
    st->running = false;
    st->ended.notify_all();
  }
};

StatusWrites::StatusWrites(std::shared_ptr<Database> db, std::chrono::milliseconds first_pause)
    : state_(std::make_shared<State>()) {
  state_->db = std::move(db);
  state_->first_pause = first_pause;
}

StatusWrites::~StatusWrites() {
  std::unique_lock lock(state_->mu);
  if (!state_->writes.empty()) {
    logger()->warn("Status writes the store did not take, given up: {}", state_->writes.size());
  }
  state_->stop.request_stop();
  state_->ended.wait(lock, [&] { return !state_->running; });
}

void StatusWrites::retry(std::string document_id, DocumentStatus status, std::optional<std::string> error_message) {
  std::lock_guard lock(state_->mu);
  if (state_->stop.stop_requested()) return;
  state_->writes[std::move(document_id)] = State::Write{status, std::move(error_message), state_->next_serial++};
  if (state_->running) return;
  state_->running = true;
  try {
    runtime::spawn([st = state_] { State::serve(st); });
  } catch (const std::exception& e) {
    // No task now: the next write asked for tries to start one again.
    state_->running = false;
    logger()->warn("Status writes could not be retried: {}", e.what());
  }
}

std::size_t StatusWrites::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->writes.size();
}

}  // namespace tessaryn::ingestion
