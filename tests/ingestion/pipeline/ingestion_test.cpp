// The road of one file against the real store and the fake model service.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#ifndef TESSARYN_NO_VIEW
#include "notifications/window.h"
#endif
#include "database/refusal.h"
#include "pipeline_test_util.h"
#include "rag/retriever.h"
#include "util/hash.h"
#include "util/log.h"

namespace tessaryn::testing {
namespace {

const std::string kNotes =
    "Quarterly planning notes. The team agreed to move the launch to May and to hire two engineers for the "
    "storage work.";

TEST_F(PipelineTest, TextFileWithClientGoesThroughEveryStageInOrder) {
  fake.push("generateContent", ScriptedResponse::text("Quarterly Launch Plan"));
  log::Capture cap;
  const fs::path path = write("notes.txt", kNotes);
  auto doc = ingest(path);
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();

  EXPECT_EQ(doc->status, DocumentStatus::Completed);
  EXPECT_EQ(doc->file_path, fs::canonical(path).string());
  EXPECT_EQ(doc->title, "Quarterly Launch Plan");
  EXPECT_EQ(doc->file_hash, sha256_hex(kNotes));
  EXPECT_EQ(doc->file_size, static_cast<std::int64_t>(kNotes.size()));
  EXPECT_EQ(doc->mime_type, "text/plain");
  EXPECT_TRUE(doc->ingested_at.has_value());
  EXPECT_EQ(stages(doc->id), (std::vector<std::string>{
                                 "queued 0.0 Queued for processing",
                                 "extracting 0.1 Extracting content...",
                                 "chunking 0.3 Splitting into chunks...",
                                 "embedding 0.5 Generating embeddings for 1 chunks...",
                                 "indexing 0.8 Indexing vectors",
                                 "completed 1.0 Ingestion complete",
                             }));
  // Searchable both ways: a chunk, its full-text row and its vector.
  EXPECT_EQ(count("SELECT count(*) FROM chunks WHERE document_id = '" + doc->id + "'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'launch'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM vec_chunks"), 1);
  EXPECT_EQ(fake.requests("batchEmbedContents").size(), 1u);
  EXPECT_EQ(manager->get_progress(doc->id)->stage, IngestionStage::Completed);
  EXPECT_EQ(manager->queue_len(), 0u);
  EXPECT_FALSE(manager->is_processing());
  EXPECT_EQ(manager->lease_users(path.string()), 0u);
  EXPECT_EQ(count_lines(cap, "File queued for ingestion (position 1): " + doc->file_path), 1);
  EXPECT_EQ(count_lines(cap, "Generated content-aware title for " + doc->id + ": Quarterly Launch Plan"), 1);
  EXPECT_TRUE(sleeps.empty());  // one file: no cooldown
  // The only document: no related-content search, no event.
  EXPECT_TRUE(app.events("related-content-found").empty());
}

TEST_F(PipelineTest, TextFileWithoutClientKeepsChunksWithoutVectors) {
  slot->set(std::nullopt);
  log::Capture cap;
  auto doc = ingest(write("plain.md", kNotes));
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  EXPECT_EQ(doc->status, DocumentStatus::Completed);
  EXPECT_EQ(doc->file_type, DocumentType::Markdown);
  EXPECT_EQ(doc->title, "plain.md");
  EXPECT_EQ(stages(doc->id), (std::vector<std::string>{
                                 "queued 0.0 Queued for processing",
                                 "extracting 0.1 Extracting content...",
                                 "chunking 0.3 Splitting into chunks...",
                                 "embedding 0.5 Generating embeddings for 1 chunks...",
                                 "completed 1.0 Ingestion complete",
                             }));
  EXPECT_EQ(count("SELECT count(*) FROM chunks"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM vec_chunks"), 0);
  EXPECT_EQ(count_lines(cap, "LLM client not configured, skipping embeddings"), 1);
  EXPECT_EQ(count_lines(cap, "No LLM client available for title generation"), 1);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(PipelineTest, ThreeFilesTakeTurnsInArrivalOrderWithCooldown) {
  Gate gate;
  hold_embeddings(gate);
  log::Capture cap;
  const fs::path a = write("a.txt", words("alpha", 30)), b = write("b.txt", words("bravo", 30)),
                 c = write("c.txt", words("charlie", 30));
  auto fa = ingest_async(a);
  ASSERT_TRUE(gate.wait_arrivals(1));  // a holds the slot
  auto fb = ingest_async(b);
  ASSERT_TRUE(eventually([&] { return manager->queue_len() == 1; }));
  auto fc = ingest_async(c);
  ASSERT_TRUE(eventually([&] { return manager->queue_len() == 2; }));
  EXPECT_TRUE(manager->is_processing());
  const auto queue = manager->queue_items();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].path, fs::canonical(b).string());
  EXPECT_EQ(queue[1].path, fs::canonical(c).string());
  EXPECT_LE(queue[0].queued_at, queue[1].queued_at);
  gate.open();

  for (auto* f : {&fa, &fb, &fc}) {
    auto r = f->get();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->status, DocumentStatus::Completed);
  }
  EXPECT_EQ(
      paths_reaching("extracting"),
      (std::vector<std::string>{fs::canonical(a).string(), fs::canonical(b).string(), fs::canonical(c).string()}));
  // b came while a was processing and none waited; c found b waiting.
  const auto queued = app.events("ingestion-progress");
  std::vector<std::string> queued_messages;
  for (const auto& e : queued)
    if (e.payload["stage"] == "queued") queued_messages.push_back(e.payload["message"]);
  EXPECT_EQ(queued_messages,
            (std::vector<std::string>{"Queued for processing", "Queued for processing", "Queued (position 2 of 2)"}));
  // A cooldown after a and after b, none after c; each before the next file started.
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0].duration, ingestion::kCooldown);
  EXPECT_EQ(sleeps[1].duration, ingestion::kCooldown);
  EXPECT_EQ(count_lines(cap, "Cooldown: waiting 2s before next file (2 remaining in queue)"), 1);
  EXPECT_EQ(count_lines(cap, "Cooldown: waiting 2s before next file (1 remaining in queue)"), 1);
  auto extracting_before = [&](std::size_t n_events) {
    std::size_t seen = 0, i = 0;
    for (const auto& e : queued) {
      if (i++ == n_events) break;
      seen += e.payload["stage"] == "extracting";
    }
    return seen;
  };
  EXPECT_EQ(extracting_before(sleeps[0].progress_events_before), 1u);
  EXPECT_EQ(extracting_before(sleeps[1].progress_events_before), 2u);
}

TEST_F(PipelineTest, UnchangedEditedFailedAndMovedFiles) {
  const fs::path path = write("report.txt", kNotes);
  auto first = ingest(path);
  ASSERT_TRUE(first.ok()) << first.error().to_string();

  // Unchanged: the stored document at once, nothing emitted, the queue untouched.
  {
    log::Capture cap;
    app.clear();
    auto again = ingest(path);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->id, first->id);
    EXPECT_TRUE(app.events().empty());
    EXPECT_EQ(count_lines(cap, "File already ingested and unchanged: " + first->file_path), 1);
  }
  // Reached through a symlink or "..", it is the same file.
  {
    fs::create_directories(files / "sub");
    fs::create_symlink(path, files / "link.txt");
    auto via_link = ingest(files / "link.txt");
    ASSERT_TRUE(via_link.ok());
    EXPECT_EQ(via_link->id, first->id);
    auto via_dots = ingest(files / "sub" / ".." / "report.txt");
    ASSERT_TRUE(via_dots.ok());
    EXPECT_EQ(via_dots->id, first->id);
    EXPECT_EQ(count("SELECT count(*) FROM documents"), 1);
  }
  // Edited in place: a new document under a new id, the old one gone with its chunks.
  std::string edited_id;
  {
    log::Capture cap;
    write("report.txt", kNotes + " Edited later.");
    auto edited = ingest(path);
    ASSERT_TRUE(edited.ok());
    EXPECT_NE(edited->id, first->id);
    edited_id = edited->id;
    EXPECT_EQ(count_lines(cap, "Re-ingesting file: " + first->file_path + " (status: Completed, hash_changed: true)"),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM documents"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM chunks WHERE document_id = '" + first->id + "'"), 0);
    EXPECT_EQ(orphan_vectors(), 0);
  }
  // Failed last time, unchanged: re-ingested all the same.
  {
    ASSERT_TRUE(db->update_document_status(edited_id, DocumentStatus::Failed, "Ingestion error: x").ok());
    log::Capture cap;
    auto retried = ingest(path);
    ASSERT_TRUE(retried.ok());
    EXPECT_NE(retried->id, edited_id);
    edited_id = retried->id;
    EXPECT_EQ(count_lines(cap, "(status: Failed, hash_changed: false)"), 1);
  }
  // Moved: the same id under the new path with the file name as title, no event.
  {
    log::Capture cap;
    app.clear();
    fs::create_directories(files / "archive");
    const fs::path moved_to = files / "archive" / "renamed report.txt";
    fs::rename(path, moved_to);
    auto moved = ingest(moved_to);
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(moved->id, edited_id);
    EXPECT_EQ(moved->file_path, fs::canonical(moved_to).string());
    EXPECT_EQ(moved->title, "renamed report.txt");
    EXPECT_TRUE(app.events().empty());
    EXPECT_EQ(count_lines(cap, "(updating path only)"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM documents"), 1);
  }
}

// A file of stored content under a new path takes over the stored document
// only when that document's own file left its path; a copy beside its
// original is a document of its own.
TEST_F(PipelineTest, SameContentUnderANewPathIsAMoveOnlyWhenTheOldPathLetItGo) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> to_original;
    bool followed;
  };
  const Case cases[] = {
      {"original in place", [](const fs::path&) {}, false},
      {"original removed", [](const fs::path& p) { fs::remove(p); }, true},
      {"original now other content", [](const fs::path& p) { std::ofstream(p) << "Something else entirely."; }, true},
      {"original now a folder",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directories(p / "inside");
       },
       true},
      {"original cannot be looked at",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(p, p);  // a loop of one link
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = words("case" + std::to_string(n) + "w", 30);
    const fs::path original = write("case" + std::to_string(n) + "/original.txt", text);
    const fs::path copy = write("case" + std::to_string(n) + "/copies/original.txt", text);
    ++n;
    auto first = ingest(original);
    ASSERT_TRUE(first.ok());
    c.to_original(original);
    log::Capture cap;
    auto second = ingest(copy);
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    EXPECT_EQ(second->file_path, fs::canonical(copy).string());
    EXPECT_EQ(second->file_hash, first->file_hash);
    EXPECT_EQ(count_lines(cap, "(updating path only)"), c.followed ? 1 : 0);
    if (c.followed) {
      EXPECT_EQ(second->id, first->id);
    } else {
      EXPECT_NE(second->id, first->id);
      auto kept = db->get_document(first->id);
      ASSERT_TRUE(kept.ok() && kept->has_value());
      EXPECT_EQ((*kept)->file_path, first->file_path);
      EXPECT_EQ(count("SELECT count(*) FROM chunks WHERE document_id = '" + first->id + "'"), 1);
    }
  }
}

// Of several documents of one content, the one whose file is gone moves;
// ingesting each file again then changes nothing.
TEST_F(PipelineTest, OfSeveralDocumentsOfOneContentTheOneWhoseFileLeftMoves) {
  const std::string text = words("triplet", 30);
  const fs::path a = write("a/notes.txt", text), b = write("b/notes.txt", text);
  auto da = ingest(a), db_ = ingest(b);
  ASSERT_TRUE(da.ok() && db_.ok());
  ASSERT_NE(da->id, db_->id);
  fs::remove(b);
  const fs::path c = write("c/notes.txt", text);
  auto dc = ingest(c);
  ASSERT_TRUE(dc.ok());
  EXPECT_EQ(dc->id, db_->id);
  for (const auto& [path, id] : {std::pair{a, da->id}, std::pair{c, db_->id}}) {
    auto again = ingest(path);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->id, id) << path;
  }
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 2);
}

TEST_F(PipelineTest, CancellingAWaitingFileFailsItBeforeProcessing) {
  Gate gate;
  hold_embeddings(gate);
  auto first = ingest_async(write("first.txt", words("first", 20)));
  ASSERT_TRUE(gate.wait_arrivals(1));
  const fs::path second_path = write("second.txt", words("second", 20));
  auto second = ingest_async(second_path);
  ASSERT_TRUE(app.wait_for_event("ingestion-progress", "file_path", fs::canonical(second_path).string()));
  const auto waiting = db->get_document_by_path(second_path.string());
  ASSERT_TRUE(waiting.ok() && waiting->has_value());
  EXPECT_EQ((*waiting)->status, DocumentStatus::Pending);
  manager->request_cancellation((*waiting)->id);
  gate.open();

  ASSERT_TRUE(first.get().ok());
  auto r = second.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Ingestion error: Ingestion cancelled");
  auto stored = db->get_document((*waiting)->id);
  EXPECT_EQ((*stored)->status, DocumentStatus::Failed);
  EXPECT_EQ((*stored)->error_message, "Ingestion error: Ingestion cancelled");
  EXPECT_EQ(stages((*waiting)->id), (std::vector<std::string>{"queued 0.0 Queued for processing",
                                                              "failed 0.0 Ingestion error: Ingestion cancelled"}));
  EXPECT_EQ(count("SELECT count(*) FROM chunks WHERE document_id = '" + (*waiting)->id + "'"), 0);
  EXPECT_FALSE(manager->is_cancelled((*waiting)->id));  // the mark was used up
  EXPECT_EQ(sleeps.size(), 1u);                         // after the first only
}

TEST_F(PipelineTest, AbandonedWaitRemovesItsOwnQueueItem) {
  Gate gate;
  hold_embeddings(gate);
  auto first = ingest_async(write("first.txt", words("first", 20)));
  ASSERT_TRUE(gate.wait_arrivals(1));
  std::stop_source stop;
  const fs::path left = write("left.txt", words("left", 20)), stays = write("stays.txt", words("stays", 20));
  auto abandoned = ingest_async(left, stop.get_token());
  ASSERT_TRUE(eventually([&] { return manager->queue_len() == 1; }));
  auto kept = ingest_async(stays);
  ASSERT_TRUE(eventually([&] { return manager->queue_len() == 2; }));
  stop.request_stop();

  auto r = abandoned.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Ingestion error: Ingestion cancelled");
  // Only its own item went; the file behind it keeps its place.
  const auto queue = manager->queue_items();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].path, fs::canonical(stays).string());
  auto doc = db->get_document_by_path(left.string());
  EXPECT_EQ((*doc)->status, DocumentStatus::Failed);
  gate.open();
  ASSERT_TRUE(first.get().ok());
  ASSERT_TRUE(kept.get().ok());
  EXPECT_EQ(manager->queue_len(), 0u);
}

TEST_F(PipelineTest, SamePathTwiceAtOnceGivesOneDocumentAndNoOrphanVector) {
  Gate gate;
  hold_embeddings(gate);
  const fs::path path = write("twice.txt", words("twice", 200));
  auto one = ingest_async(path);
  ASSERT_TRUE(gate.wait_arrivals(1));  // the first waits for its vectors
  auto two = ingest_async(path);
  // The second waits for the path, not for the slot: nothing deleted or queued.
  ASSERT_TRUE(eventually([&] { return manager->lease_users(path.string()) == 2; }));
  EXPECT_EQ(manager->queue_len(), 0u);
  gate.open();

  auto r1 = one.get(), r2 = two.get();
  ASSERT_TRUE(r1.ok()) << r1.error().to_string();
  ASSERT_TRUE(r2.ok()) << r2.error().to_string();
  EXPECT_EQ(r1->id, r2->id);
  EXPECT_EQ(r2->status, DocumentStatus::Completed);
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM vec_chunks"), count("SELECT count(*) FROM chunks"));
  EXPECT_EQ(orphan_vectors(), 0);
  EXPECT_EQ(fake.requests("batchEmbedContents").size(), 1u);
  EXPECT_EQ(manager->lease_users(path.string()), 0u);
}

TEST_F(PipelineTest, AnotherRoadHoldingThePathLeaseKeepsIngestionOff) {
  const fs::path path = write("held.txt", kNotes);
  auto first = ingest(path);
  ASSERT_TRUE(first.ok());
  // The page deletes the document while holding the path; a watcher event
  // for the same path waits, then finds nothing stored and ingests anew.
  auto lease = manager->lease_path(path.string());
  EXPECT_EQ(lease.path(), fs::canonical(path).string());
  write("held.txt", kNotes + " more");
  auto later = ingest_async(path);
  ASSERT_TRUE(eventually([&] { return manager->lease_users(path.string()) == 2; }));
  ASSERT_TRUE(db->delete_document(first->id).ok());
  lease.release();
  auto r = later.get();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_NE(r->id, first->id);

  // Re-processing hands its lease over instead of waiting for itself.
  auto held = manager->lease_path(path.string());
  ASSERT_TRUE(db->delete_document(r->id).ok());
  RunOptions options;
  options.lease = &held;
  auto redone = ingest(path, options);
  ASSERT_TRUE(redone.ok()) << redone.error().to_string();
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 1);
}

TEST_F(PipelineTest, RelatedDocumentsFoundForNearIdenticalTextOnly) {
  const std::string base = words("orchard", 40);
  auto original = ingest(write("orchard.txt", base));
  ASSERT_TRUE(original.ok());
  EXPECT_TRUE(app.events("related-content-found").empty());

  // Unrelated words: nothing close enough, no event, no pop-up.
  log::Capture cap;
  auto unrelated = ingest(write("harbour.txt", words("harbour", 40)));
  ASSERT_TRUE(unrelated.ok());
  EXPECT_TRUE(app.events("related-content-found").empty());
  EXPECT_TRUE(app.popups().empty());
  EXPECT_EQ(count_lines(cap, "No related content found for 'harbour.txt'"), 1);

  // The same text with one word changed: the original, and only it.
  std::string near = base;
  near.replace(near.find("orchard7"), 8, "pear");
  const fs::path near_path = write("orchard copy.txt", near);
  auto copy = ingest(near_path);
  ASSERT_TRUE(copy.ok());
  const auto found = app.events("related-content-found");
  ASSERT_EQ(found.size(), 1u);
  const auto& payload = found[0].payload;
  EXPECT_EQ(payload["new_document_id"], copy->id);
  EXPECT_EQ(payload["new_document_title"], "orchard copy.txt");  // the title before the title step
  ASSERT_EQ(payload["related_documents"].size(), 1u);
  EXPECT_EQ(payload["related_documents"][0]["id"], original->id);
  const double similarity = payload["related_documents"][0]["similarity"];
  EXPECT_GE(similarity, ingestion::kRelatedSimilarityThreshold);
  EXPECT_LE(similarity, 1.0);
  const auto expected = FakeGemini::embed_text(base), got = FakeGemini::embed_text(near);
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    dot += double(expected[i]) * got[i];
    na += double(expected[i]) * expected[i];
    nb += double(got[i]) * got[i];
  }
  EXPECT_NEAR(similarity, dot / std::sqrt(na * nb), 1e-5);

  // The pop-up: asked for after the event, with its message.
  const auto popups = app.popups();
  ASSERT_EQ(popups.size(), 1u);
  EXPECT_EQ(popups[0].document_id, copy->id);
  EXPECT_EQ(popups[0].document_title, "orchard copy.txt");
  ASSERT_EQ(popups[0].related.size(), 1u);
  EXPECT_EQ(popups[0].related[0].title, original->title);
#ifndef TESSARYN_NO_VIEW
  const auto content =
      notifications::related_content(popups[0].document_id, popups[0].document_title, popups[0].related);
  EXPECT_EQ(content.message, "1 similar document found");
#endif
}

TEST_F(PipelineTest, RelatedContentNeedsAClientAndSurvivesAFailingPopup) {
  const std::string base = words("meadow", 30);
  ASSERT_TRUE(ingest(write("one.txt", base)).ok());
  app.fail_popups(AppError::framework("no display"));
  log::Capture cap;
  ASSERT_TRUE(ingest(write("two.txt", base + " extra")).ok());
  EXPECT_EQ(app.events("related-content-found").size(), 1u);
  EXPECT_EQ(count_lines(cap, "Failed to show notification window: Framework error: no display"), 1);

  slot->set(std::nullopt);
  app.clear();
  ASSERT_TRUE(ingest(write("three.txt", base + " more")).ok());
  EXPECT_TRUE(app.events("related-content-found").empty());
  EXPECT_TRUE(app.popups().empty());
}

TEST_F(PipelineTest, SimilarFilesInABurstOpenAPopupAtMostOncePerInterval) {
  const std::string base = words("willow", 40);
  ASSERT_TRUE(ingest(write("willow.txt", base)).ok());
  auto similar = [&](int i) {
    const std::string name = "willow" + std::to_string(i) + ".txt";
    EXPECT_TRUE(ingest(write(name, base + " w" + std::to_string(i))).ok()) << name;
  };
  log::Capture cap;
  for (int i = 0; i < 4; ++i) similar(i);
  // Every finding reaches the page and the log; the first one is shown at once.
  EXPECT_EQ(app.events("related-content-found").size(), 4u);
  EXPECT_EQ(count_lines(cap, "INFO tessaryn_lib::ingestion: Found 1 related documents for 'willow"), 1);
  EXPECT_EQ(count_lines(cap, "related documents for 'willow"), 4);
  ASSERT_EQ(app.popups().size(), 1u);
  EXPECT_EQ(app.popups()[0].document_title, "willow0.txt");
  EXPECT_EQ(count_lines(cap, "Related-content pop-up for 'willow3.txt' held back"), 1);

  // Until the interval has passed since that pop-up opened, none; then the next.
  popup_clock->sleep_for(ingestion::kRelatedPopupInterval - 1ms);
  similar(4);
  EXPECT_EQ(app.popups().size(), 1u);
  popup_clock->sleep_for(1ms);
  similar(5);
  similar(6);
  ASSERT_EQ(app.popups().size(), 2u);
  EXPECT_EQ(app.popups()[1].document_title, "willow5.txt");
  EXPECT_EQ(app.events("related-content-found").size(), 7u);
}

TEST_F(PipelineTest, AnExceptionInAStageTakesTheFailurePathAndFreesTheSlot) {
  app.on_emit([](std::string_view name, const nlohmann::json& payload) {
    if (name == "ingestion-progress" && payload["stage"] == "chunking") throw std::runtime_error("boom");
  });
  auto r = ingest(write("throws.txt", kNotes));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Ingestion error: Unexpected failure: boom");
  auto doc = db->get_document_by_path((files / "throws.txt").string());
  ASSERT_TRUE(doc.ok() && doc->has_value());
  EXPECT_EQ((*doc)->status, DocumentStatus::Failed);
  EXPECT_EQ((*doc)->error_message, "Ingestion error: Unexpected failure: boom");
  EXPECT_EQ(stages((*doc)->id).back(), "failed 0.0 Ingestion error: Unexpected failure: boom");
  EXPECT_FALSE(manager->is_processing());

  app.on_emit({});
  auto next = ingest(write("next.txt", kNotes + " next"));
  ASSERT_TRUE(next.ok()) << next.error().to_string();
  EXPECT_EQ(next->status, DocumentStatus::Completed);
}

TEST_F(PipelineTest, FileVanishingWhileItWaitsFailsAtExtraction) {
  Gate gate;
  hold_embeddings(gate);
  auto first = ingest_async(write("first.txt", words("first", 20)));
  ASSERT_TRUE(gate.wait_arrivals(1));
  const fs::path gone = write("gone.txt", kNotes);
  const std::string gone_text = fs::canonical(gone).string();
  auto second = ingest_async(gone);
  ASSERT_TRUE(app.wait_for_event("ingestion-progress", "file_path", gone_text));
  fs::remove(gone);
  gate.open();
  ASSERT_TRUE(first.get().ok());
  auto r = second.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_NE(r.error().to_string().find("No such file or directory"), std::string::npos);
  auto doc = db->get_document_by_path(gone_text);
  EXPECT_EQ((*doc)->status, DocumentStatus::Failed);
  EXPECT_EQ(count("SELECT count(*) FROM chunks WHERE document_id = '" + (*doc)->id + "'"), 0);
}

// A file changed while it waits for the processing slot keeps the hash of
// the text that was processed, so changing it back is seen as a change.
TEST_F(PipelineTest, AFileChangedWhileItWaitsStoresTheHashOfWhatWasRead) {
  Gate gate;
  hold_embeddings(gate);
  auto first = ingest_async(write("first.txt", words("first", 20)));
  ASSERT_TRUE(gate.wait_arrivals(1));
  const fs::path path = write("notes.txt", kNotes);
  auto waiting = ingest_async(path);
  ASSERT_TRUE(app.wait_for_event("ingestion-progress", "file_path", fs::canonical(path).string()));
  const std::string later = kNotes + " Changed while it waited.";
  write("notes.txt", later);
  gate.open();
  ASSERT_TRUE(first.get().ok());
  auto done = waiting.get();
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  EXPECT_EQ(done->file_hash, sha256_hex(later));
  EXPECT_EQ(done->file_size, static_cast<std::int64_t>(later.size()));
  const std::string holds_later =
      "SELECT count(*) FROM chunks WHERE content LIKE '%while it waited%' AND document_id = '";
  EXPECT_EQ(count(holds_later + done->id + "'"), 1);

  write("notes.txt", kNotes);
  auto back = ingest(path);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_NE(back->id, done->id);
  EXPECT_EQ(back->file_hash, sha256_hex(kNotes));
  EXPECT_EQ(back->file_size, static_cast<std::int64_t>(kNotes.size()));
  EXPECT_EQ(count(holds_later + back->id + "'"), 0);
}

// Each bad input ends with its documented error or status, never with a
// crash, a hang or a half-written document.
struct BadInput {
  const char* name;
  std::function<fs::path(PipelineTest&)> make;
  std::function<void(FakeGemini&)> script;  // may be empty
  const char* error;                        // substring of the display text; empty = success
  bool stored;                              // a document row remains
  const char* final_stage;                  // last progress stage; empty = no event at all
};

class BadInputs : public PipelineTest, public ::testing::WithParamInterface<int> {};

const std::vector<BadInput>& bad_inputs() {
  static const std::vector<BadInput> cases = {
      {"unsupported extension",
       [](PipelineTest& t) { return t.write("data.xyz", "some bytes"); },
       {},
       "Ingestion error: Unsupported file type",
       true,
       "failed"},
      {"not UTF-8 text",
       [](PipelineTest& t) { return t.write("latin1.txt", "caf\xe9 cr\xe8me"); },
       {},
       "IO error: stream did not contain valid UTF-8",
       true,
       "failed"},
      {"zero bytes", [](PipelineTest& t) { return t.write("empty.txt", ""); }, {}, "", true, "completed"},
      {"over the size limit",
       [](PipelineTest& t) {
         fs::path p = t.write("huge.txt", "");
         fs::resize_file(p, ingestion::kMaxIngestFileSize + 1);
         return p;
       },
       {},
       "Ingestion error: File too large (500.0 MB). Maximum size is 500 MB.",
       false,
       ""},
      {"spaces, quotes and non-ASCII letters",
       [](PipelineTest& t) { return t.write("Ünïcödé \"quoted\" 'name' – ok.txt", kNotes); },
       {},
       "",
       true,
       "completed"},
      {"every model call fails", [](PipelineTest& t) { return t.write("unlucky.txt", kNotes); },
       [](FakeGemini& f) {
         f.set_handler("batchEmbedContents",
                       [](const RecordedRequest&) { return ScriptedResponse::error(500, "down"); });
         f.set_handler("generateContent", [](const RecordedRequest&) { return ScriptedResponse::error(500, "down"); });
       },
       "", true, "completed"},
      {"the service refuses the key", [](PipelineTest& t) { return t.write("refused.txt", kNotes); },
       [](FakeGemini& f) {
         f.set_handler("batchEmbedContents",
                       [](const RecordedRequest&) { return ScriptedResponse::error(401, "API key not valid"); });
       },
       "Embedding error: Batch API error 401 Unauthorized", true, "failed"},
      {"an embedding value beyond a float's range", [](PipelineTest& t) { return t.write("overflow.txt", kNotes); },
       [](FakeGemini& f) {
         f.set_handler("batchEmbedContents", [](const RecordedRequest& req) {
           auto reply = nlohmann::json::parse(FakeGemini::default_embed(req).body);
           reply["embeddings"][0]["values"][3] = 1e39;
           return ScriptedResponse::json(reply.dump());
         });
       },
       "Cannot insert embeddings: the vector of chunk ", true, "failed"},
      {"missing file",
       [](PipelineTest& t) { return t.files / "never.txt"; },
       {},
       "No such file or directory",
       false,
       ""},
      {"folder",
       [](PipelineTest& t) {
         fs::create_directories(t.files / "folder.txt");
         return t.files / "folder.txt";
       },
       {},
       "Is a directory (os error 21)",
       false,
       ""},
      {"FIFO",
       [](PipelineTest& t) {
         fs::path p = t.files / "pipe.txt";
         ::mkfifo(p.c_str(), 0600);
         return p;
       },
       {},
       "Not a regular file",
       false,
       ""},
      {"path not valid UTF-8",
       [](PipelineTest& t) { return t.write("bad\xff\xfe.txt", kNotes); },
       {},
       "Ingestion error: File path is not valid UTF-8",
       false,
       ""},
      {"link to a name not valid UTF-8",
       [](PipelineTest& t) {
         fs::create_symlink(t.write("target\xff.txt", kNotes), t.files / "fine.txt");
         return t.files / "fine.txt";
       },
       {},
       "Ingestion error: File path is not valid UTF-8",
       false,
       ""},
  };
  return cases;
}

TEST_P(BadInputs, EndsAsExpected) {
  const BadInput& c = bad_inputs()[GetParam()];
  SCOPED_TRACE(c.name);
  if (c.script) c.script(fake);
  const fs::path path = c.make(*this);
  auto r = ingest(path);
  if (*c.error == '\0') {
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->status, DocumentStatus::Completed);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
  }
  EXPECT_EQ(count("SELECT count(*) FROM documents"), c.stored ? 1 : 0);
  const auto events = app.events("ingestion-progress");
  if (*c.final_stage == '\0') {
    EXPECT_TRUE(events.empty());
  } else {
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().payload["stage"], c.final_stage);
  }
  // Never half-written: a failed document keeps its error, no vector lacks a chunk.
  if (c.stored && !r.ok()) {
    auto docs = db->list_documents();
    ASSERT_EQ(docs->size(), 1u);
    EXPECT_EQ((*docs)[0].status, DocumentStatus::Failed);
    EXPECT_EQ((*docs)[0].error_message, r.error().to_string());
  }
  EXPECT_EQ(orphan_vectors(), 0);
  EXPECT_FALSE(manager->is_processing());
  EXPECT_EQ(manager->queue_len(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Pipeline, BadInputs, ::testing::Range(0, static_cast<int>(bad_inputs().size())),
                         [](const ::testing::TestParamInfo<int>& param) {
                           std::string n = bad_inputs()[param.param].name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST_F(PipelineTest, FailedEmbeddingsKeepTheChunks) {
  fake.push("batchEmbedContents", ScriptedResponse::error(400, "refused"));
  auto r = ingest(write("kept.txt", kNotes));
  ASSERT_FALSE(r.ok());
  auto doc = db->get_document_by_path((files / "kept.txt").string());
  EXPECT_EQ(count("SELECT count(*) FROM chunks WHERE document_id = '" + (*doc)->id + "'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM vec_chunks"), 0);
  EXPECT_EQ(stages((*doc)->id).back().rfind("failed 0.0 Embedding error: Batch API error 400", 0), 0u);
  EXPECT_TRUE(fake.requests("generateContent").empty());  // no title after a failure
}

// The store refuses the status that ends an ingestion (a full disk,
// another program holding it): the call answers all the same, the progress
// ends failed at once and the slot is free; the document ends failed once
// the store takes it. A completed status that is refused ends it failed too.
TEST_F(PipelineTest, AnEndingStatusTheStoreRefusesIsWrittenOnceItTakesIt) {
  const std::string full = "Database error: database or disk is full";
  struct Case {
    const char* refused;  // the status the store refuses for a while
    bool embeddings_fail;
    std::string answer;  // start of the call's error, which is the document's error too
  };
  const Case cases[] = {
      {"failed", true, "Embedding error: Batch API error 400"},
      {"completed", false, full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    if (c.embeddings_fail) fake.push("batchEmbedContents", ScriptedResponse::error(400, "refused"));
    ASSERT_NO_FATAL_FAILURE(refuse_status(c.refused));
    log::Capture cap;
    const fs::path path = write(std::string(c.refused) + ".txt", kNotes + " " + c.refused);
    const auto titles_before = fake.requests("generateContent").size();
    auto r = ingest(path);
    ASSERT_FALSE(r.ok());
    const std::string message = r.error().to_string();
    EXPECT_EQ(message.rfind(c.answer, 0), 0u) << message;
    auto found = db->get_document_by_path(fs::canonical(path).string());
    ASSERT_TRUE(found.ok() && found->has_value());
    const Document doc = **found;
    EXPECT_EQ(stages(doc.id).back(), "failed 0.0 " + message);
    EXPECT_EQ(count_lines(cap, "Ingestion failed, releasing semaphore: " + doc.file_path + " - " + message), 1);
    EXPECT_EQ(count_lines(cap, "Failed to store the status of document " + doc.id + ": " + full), 1);
    EXPECT_EQ(fake.requests("generateContent").size(), titles_before);  // no title after a failure
    EXPECT_FALSE(manager->is_processing());

    if (c.embeddings_fail) {
      EXPECT_EQ(doc.status, DocumentStatus::Processing);
      EXPECT_EQ(manager->status_writes().waiting(), 1u);
      // Another file goes through meanwhile: nothing waits on the slot.
      auto other = ingest(write("meanwhile.txt", "A short note."));
      ASSERT_TRUE(other.ok()) << other.error().to_string();
      EXPECT_EQ(other->status, DocumentStatus::Completed);
      EXPECT_EQ(db->get_document(doc.id).value()->status, DocumentStatus::Processing);
    }
    ASSERT_NO_FATAL_FAILURE(drop_refusal());
    EXPECT_TRUE(eventually([&] {
      auto stored = db->get_document(doc.id).value();
      return stored && stored->status == DocumentStatus::Failed && stored->error_message == message;
    })) << db->get_document(doc.id).value()->error_message.value_or("(none)");
    EXPECT_TRUE(eventually([&] { return manager->status_writes().waiting() == 0; }));
  }
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE status = 'processing'"), 0);
}

// A refused status whose document is deleted meanwhile is given up, and
// what still waits when the manager goes is given up with it.
TEST_F(PipelineTest, ARefusedStatusEndsWithItsDocumentOrItsManager) {
  ASSERT_NO_FATAL_FAILURE(refuse_status("failed"));
  // Refusals that no wait mends, so the ingestion fails at once.
  fake.push("batchEmbedContents", ScriptedResponse::error(400, "refused"));
  fake.push("batchEmbedContents", ScriptedResponse::error(400, "refused"));
  ASSERT_FALSE(ingest(write("deleted.txt", kNotes)).ok());
  auto deleted = db->get_document_by_path(fs::canonical(files / "deleted.txt").string()).value();
  ASSERT_TRUE(deleted);
  EXPECT_EQ(manager->status_writes().waiting(), 1u);
  ASSERT_TRUE(db->delete_document(deleted->id).ok());
  EXPECT_TRUE(eventually([&] { return manager->status_writes().waiting() == 0; }));

  ASSERT_FALSE(ingest(write("kept.txt", kNotes + " kept")).ok());
  EXPECT_EQ(manager->status_writes().waiting(), 1u);
  log::Capture cap;
  manager.reset();
  EXPECT_EQ(count_lines(cap, "Status writes the store did not take, given up: 1"), 1);
}

// What a run before left unfinished, taken up while another process holds
// the store's write lock past its own wait: the page sees the queue and the
// twice-interrupted failure at once, nothing holds the slot while the
// settlement waits, and once the lock goes the file that is gone is
// removed, the others are processed anew in the order they were added
// (a half-done attempt's chunk gone), and the interrupted one stays failed.
TEST_F(PipelineTest, UnfinishedDocumentsOfARunBeforeAreTakenUpOnceTheStoreTakesWrites) {
  auto stored = [&](const fs::path& path, const std::string& status, int attempts) {
    auto doc = ingestion::new_document_from_file(path);
    EXPECT_TRUE(doc.ok());
    EXPECT_TRUE(db->insert_document(*doc).ok());
    RawDb raw(dir / "tessaryn.db");
    EXPECT_EQ(raw.exec("UPDATE documents SET status = '" + status +
                       "', processing_attempts = " + std::to_string(attempts) + " WHERE id = '" + doc->id + "'"),
              "");
    return doc->id;
  };
  const std::string waiting = stored(write("waiting.txt", kNotes + " waiting"), "pending", 0);
  const std::string once = stored(write("once.txt", kNotes + " once"), "processing", 1);
  ASSERT_TRUE(db->insert_chunks({make_chunk(once, 0, "halfdone remnant")}).ok());
  const fs::path gone_path = write("gone.txt", kNotes + " gone");
  const std::string gone = stored(gone_path, "pending", 0);
  fs::remove(gone_path);
  const std::string twice = stored(write("twice.txt", kNotes + " twice"), "processing", 2);
  // The next start: what the store held then is the last run's.
  db = open_store(dir / "tessaryn.db");
  ASSERT_TRUE(db);

  // Pauses of their real length here: the retries must leave the store to
  // the others between them.
  ManagerOptions options;
  options.status_retry_pause = 50ms;
  manager = std::make_shared<IngestionManager>(db, slot, settings, options);
  // However the case ends, the task is over before the application goes.
  struct Drain {
    std::shared_ptr<IngestionManager>& manager;
    ~Drain() {
      std::weak_ptr<IngestionManager> gone = manager;
      manager.reset();
      eventually([&] { return gone.expired(); }, 60s);
    }
  } drain{manager};
  RawDb holder(dir / "tessaryn.db", false);
  ASSERT_EQ(holder.exec("BEGIN IMMEDIATE"), "");
  log::Capture cap;
  ingestion::start_resuming_unfinished_documents(manager, std::shared_ptr<AppHandle>(&app, [](AppHandle*) {}));
  ASSERT_TRUE(
      eventually([&] { return count_lines(cap, "Settling the unfinished documents waits for the store") > 0; }, 60s));
  EXPECT_EQ(stages(waiting), std::vector<std::string>{"queued 0.0 Queued for processing"});
  EXPECT_EQ(stages(once), std::vector<std::string>{"queued 0.0 Queued (position 2 of 2)"});
  EXPECT_EQ(stages(twice), std::vector<std::string>{"failed 0.0 Ingestion was interrupted"});
  EXPECT_TRUE(stages(gone).empty());
  EXPECT_FALSE(manager->is_processing());
  EXPECT_EQ(manager->queue_len(), 2u);
  EXPECT_EQ(db->get_document(twice).value()->status, DocumentStatus::Processing);
  ASSERT_EQ(holder.exec("COMMIT"), "");

  EXPECT_TRUE(eventually(
      [&] {
        auto a = db->get_document(waiting).value(), b = db->get_document(once).value();
        // The completed progress follows the status write.
        return a && b && a->status == DocumentStatus::Completed && b->status == DocumentStatus::Completed &&
               paths_reaching("completed").size() >= 2;
      },
      60s));
  EXPECT_EQ(paths_reaching("completed"),
            (std::vector<std::string>{fs::canonical(files / "waiting.txt"), fs::canonical(files / "once.txt")}));
  EXPECT_FALSE(db->get_document(gone).value().has_value());
  EXPECT_EQ(app.events("document-deleted").size(), 1u);
  auto failed = db->get_document(twice).value();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, DocumentStatus::Failed);
  EXPECT_EQ(failed->error_message, "Ingestion was interrupted");
  EXPECT_EQ(count("SELECT count(*) FROM chunks WHERE content = 'halfdone remnant'"), 0);
  EXPECT_GT(count("SELECT count(*) FROM chunks WHERE document_id = '" + once + "'"), 0);
  EXPECT_EQ(count("SELECT processing_attempts FROM documents WHERE id = '" + once + "'"), 2);
  EXPECT_EQ(count_lines(cap, "Cleaned up 1 orphaned documents from previous session"), 1);
  EXPECT_EQ(manager->queue_len(), 0u);
  EXPECT_EQ(orphan_vectors(), 0);
}

TEST_F(PipelineTest, TitleStepFailuresLeaveTheFileName) {
  // Too short for a title: no model call.
  auto short_doc = ingest(write("short.txt", "  tiny text  "));
  ASSERT_TRUE(short_doc.ok());
  EXPECT_EQ(short_doc->title, "short.txt");
  EXPECT_TRUE(fake.requests("generateContent").empty());

  // A rate-limited title call: the warning, the name stays, still completed.
  fake.set_handler("generateContent", [](const RecordedRequest&) { return ScriptedResponse::error(429, "slow"); });
  log::Capture cap;
  auto limited = ingest(write("limited.txt", kNotes));
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(limited->title, "limited.txt");
  EXPECT_EQ(limited->status, DocumentStatus::Completed);
  EXPECT_EQ(
      count_lines(cap, "Title generation failed for " + limited->id + ": Rate limit exceeded: retry after 60 seconds"),
      1);
}

TEST_F(PipelineTest, MediaWithoutClientFailsAfterExtractingWithNoChunk) {
  slot->set(std::nullopt);
  const std::pair<const char*, const char*> cases[] = {{"clip.mp4", "Processing video frames..."},
                                                       {"talk.mp3", "Transcribing audio..."},
                                                       {"scan.png", "Running OCR on image..."}};
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    auto r = ingest(write(name, std::string("not really media ") + name));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Configuration error: LLM client not configured");
    auto doc = db->get_document_by_path((files / name).string());
    ASSERT_TRUE(doc.ok() && doc->has_value());
    EXPECT_EQ(stages((*doc)->id),
              (std::vector<std::string>{"queued 0.0 Queued for processing", std::string("extracting 0.1 ") + message,
                                        "failed 0.0 Configuration error: LLM client not configured"}));
  }
  EXPECT_EQ(count("SELECT count(*) FROM chunks"), 0);
}

// A store without the vector table: the vector extension did not load.
class PipelineWithoutVectors : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(db, nullptr);
    std::ofstream(dir / "a.txt") << "Some words about the harbour ledger and its quarterly numbers.";
  }
  Result<Document> ingest() { return ingestion::run_file_ingestion(manager, dir / "a.txt", app); }

  TempDir dir{"tessaryn-novec"};
  FakeGemini fake;
  ScopedBaseUrl url{fake.base_url()};
  std::shared_ptr<Database> db = open_store(dir / "tessaryn.db", /*with_vec=*/false);
  std::shared_ptr<LlmClientSlot> slot = std::make_shared<LlmClientSlot>(llm::LlmClient("test-key"));
  IngestionManager manager{db, slot, std::make_shared<SharedSettings>()};
  RecordingApp app;
};

TEST_F(PipelineWithoutVectors, EveryDocumentFailsAtIndexingAndKeepsItsChunks) {
  auto r = ingest();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Database error: no such table: vec_chunks");
  auto docs = db->list_documents();
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ((*docs)[0].status, DocumentStatus::Failed);
  EXPECT_EQ(db->get_chunks_for_document((*docs)[0].id)->size(), 1u);
  EXPECT_EQ(app.events("ingestion-progress").back().payload["stage"], "failed");

  // The related-content search hears of the missing table for each source
  // chunk instead of finding nothing in silence.
  log::Capture cap;
  rag::Retriever retriever{*slot->get(), db};
  auto related = retriever.find_related_documents((*docs)[0].id, 5, ingestion::kRelatedSimilarityThreshold);
  ASSERT_TRUE(related.ok());
  EXPECT_TRUE(related->empty());
  EXPECT_EQ(count_lines(cap, "Vector search failed for chunk " +
                                 std::to_string(db->get_chunks_for_document((*docs)[0].id)->front().id) +
                                 ": Database error: no such table: vec_chunks"),
            1);
}

// Documents processed while no key was known keep their chunks without
// vectors and say so; once a client is there they get their vectors, one
// document after another under the slot, with the usual progress.
TEST_F(PipelineTest, ChunksStoredWithoutAKeyGetTheirVectorsOnceAClientIsThere) {
  slot->set(std::nullopt);
  auto first = ingest(write("first.txt", kNotes));
  auto second = ingest(write("second.md", words("harbour", 900)));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(first->embeddings_pending);
  EXPECT_TRUE(second->embeddings_pending);
  EXPECT_EQ(*db->documents_without_vectors(), (std::vector<std::string>{first->id, second->id}));
  const long long second_chunks = count("SELECT count(*) FROM chunks WHERE document_id = '" + second->id + "'");
  ASSERT_GT(second_chunks, 1);
  ingestion::embed_stored_chunks(*manager, app);  // no client: nothing to do
  EXPECT_TRUE(fake.requests().empty());

  slot->set(llm::LlmClient("test-key"));
  log::Capture cap;
  ingestion::embed_stored_chunks(*manager, app);
  EXPECT_EQ(count("SELECT count(*) FROM chunks WHERE id NOT IN (SELECT chunk_id FROM vec_chunks)"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM vec_chunks"), 1 + second_chunks);
  EXPECT_EQ(orphan_vectors(), 0);
  EXPECT_EQ(fake.requests("batchEmbedContents").size(), 2u);
  for (const auto& [doc, chunks] : {std::pair{*first, 1LL}, std::pair{*second, second_chunks}}) {
    const auto seen = stages(doc.id);
    ASSERT_EQ(seen.size(), 8u) << ::testing::PrintToString(seen);
    EXPECT_EQ(std::vector<std::string>(seen.begin() + 5, seen.end()),
              (std::vector<std::string>{
                  "embedding 0.5 Generating embeddings for " + std::to_string(chunks) + " chunks...",
                  "indexing 0.8 Indexing vectors",
                  "completed 1.0 Ingestion complete",
              }));
    auto now = db->get_document(doc.id);
    ASSERT_TRUE(now.ok() && now->has_value());
    EXPECT_EQ((*now)->status, DocumentStatus::Completed);
    EXPECT_FALSE((*now)->embeddings_pending);
    EXPECT_EQ(count_lines(cap, "Embeddings stored for document: " + doc.id), 1);
  }
  // Every vector went in under the slot, which is free again.
  EXPECT_FALSE(manager->is_processing());
  EXPECT_EQ(manager->lease_users(first->file_path), 0u);
  EXPECT_TRUE(db->documents_without_vectors()->empty());
  ingestion::embed_stored_chunks(*manager, app);
  EXPECT_EQ(fake.requests("batchEmbedContents").size(), 2u);
}

// A reset while the run waits for the slot, or while its request is out,
// leaves no vector behind; the page's row of the document ends.
TEST_F(PipelineTest, AResetDuringTheEmbeddingRunLeavesNoVector) {
  const AppHandlePtr handle(std::shared_ptr<AppHandle>(), &app);
  auto wait_for_run = [&] { return eventually([&] { return !manager->embedding_run_active(); }); };
  slot->set(std::nullopt);
  ASSERT_TRUE(ingest(write("a.txt", kNotes)).ok());
  slot->set(llm::LlmClient("test-key"));

  auto busy = manager->semaphore().acquire();
  ingestion::start_embedding_stored_chunks(manager, handle);
  ASSERT_TRUE(eventually([&] { return manager->semaphore().waiting() == 1; }));
  const std::size_t before = app.events("ingestion-progress").size();
  ASSERT_TRUE(db->clear_all().ok());
  manager->clear_all();
  busy.release();
  ASSERT_TRUE(wait_for_run());
  EXPECT_EQ(app.events("ingestion-progress").size(), before);
  EXPECT_TRUE(fake.requests("batchEmbedContents").empty());

  slot->set(std::nullopt);
  auto doc = ingest(write("b.txt", kNotes));
  ASSERT_TRUE(doc.ok());
  slot->set(llm::LlmClient("test-key"));
  Gate gate;
  hold_embeddings(gate);
  ingestion::start_embedding_stored_chunks(manager, handle);
  ASSERT_TRUE(gate.wait_arrivals(1));
  ASSERT_TRUE(db->hard_reset().ok());
  manager->clear_all();
  gate.open();
  ASSERT_TRUE(wait_for_run());
  EXPECT_EQ(count("SELECT count(*) FROM vec_chunks"), 0);
  const auto seen = stages(doc->id);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().rfind("failed 0.0 ", 0), 0u) << seen.back();
  EXPECT_FALSE(manager->is_processing());
}

// Without the vector table a key changes nothing: no document is waiting
// for vectors, and none are asked for.
TEST_F(PipelineWithoutVectors, NothingWaitsForVectorsAndNoneAreAskedFor) {
  slot->set(std::nullopt);
  auto doc = ingest();
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  EXPECT_EQ(doc->status, DocumentStatus::Completed);
  EXPECT_FALSE(doc->embeddings_pending);
  EXPECT_FALSE(db->has_vector_table());
  EXPECT_TRUE(db->documents_without_vectors()->empty());
  slot->set(llm::LlmClient("test-key"));
  const std::size_t events = app.events().size();
  ingestion::embed_stored_chunks(manager, app);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(app.events().size(), events);
}

TEST_F(PipelineTest, AtMostFiveRelatedDocumentsBestFirstEachOnce) {
  const std::string base = words("lantern", 40);
  std::vector<std::string> ids;
  // Eight near-copies, each a little further from the base than the last.
  for (int i = 0; i < 8; ++i) {
    std::string text = base;
    for (int w = 0; w <= i; ++w)
      text.replace(text.find("lantern" + std::to_string(w) + " "), 8, "x" + std::to_string(w) + "y");
    auto doc = ingest(write("copy" + std::to_string(i) + ".txt", text));
    ASSERT_TRUE(doc.ok());
    ids.push_back(doc->id);
  }
  app.clear();
  popup_clock->sleep_for(ingestion::kRelatedPopupInterval);  // the copies' pop-up has been read
  auto fresh = ingest(write("fresh.txt", base));
  ASSERT_TRUE(fresh.ok());
  const auto found = app.events("related-content-found");
  ASSERT_EQ(found.size(), 1u);
  const auto& related = found[0].payload["related_documents"];
  ASSERT_EQ(related.size(), 5u);
  for (std::size_t i = 0; i < related.size(); ++i) {
    EXPECT_EQ(related[i]["id"], ids[i]) << i;  // the closest copies, closest first
    if (i > 0) {
      EXPECT_GT(related[i - 1]["similarity"].get<double>(), related[i]["similarity"].get<double>());
    }
  }
  ASSERT_EQ(app.popups().size(), 1u);
#ifndef TESSARYN_NO_VIEW
  EXPECT_EQ(notifications::related_content(fresh->id, "fresh.txt", app.popups()[0].related).message,
            "5 similar documents found");
#endif
}

// The service away for a moment while a document is ingested (stopped,
// then started again on its port): the request is sent again after growing
// pauses and the document completes with its vectors.
TEST_F(PipelineTest, AServiceAwayForAMomentDuringIngestionIsWaitedFor) {
  fake.stop();
  clock->on_wait([&](std::size_t n) {
    if (n == 3) {
      ASSERT_TRUE(fake.start());
    }
  });
  auto doc = ingest(write("outage.txt", kNotes));
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  EXPECT_EQ(doc->status, DocumentStatus::Completed);
  EXPECT_FALSE(doc->embeddings_pending);
  EXPECT_EQ(count("SELECT count(*) FROM vec_chunks"), 1);
  EXPECT_EQ(clock->waits_ms(), (std::vector<long long>{2000, 4000, 8000}));
  const auto seen = stages(doc->id);
  EXPECT_EQ(seen.back(), "completed 1.0 Ingestion complete");
  for (const auto& s : seen) EXPECT_EQ(s.rfind("failed", 0), std::string::npos) << s;
}

// Still away after two minutes of waiting: the document is kept, completed
// and searchable by its words, waiting for its vectors, and the background
// run is asked for; it gives the vectors once the service answers.
TEST_F(PipelineTest, AnOutageBeyondTheBudgetLeavesTheDocumentWaitingForItsVectors) {
  fake.set_handler("batchEmbedContents", [](const RecordedRequest&) { return ScriptedResponse::json("down", 503); });
  int asked = 0;
  manager->on_embeddings_waiting([&] { ++asked; });
  log::Capture cap;
  auto doc = ingest(write("later.txt", kNotes));
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  EXPECT_EQ(doc->status, DocumentStatus::Completed);
  EXPECT_TRUE(doc->embeddings_pending);
  EXPECT_EQ(doc->error_message, std::nullopt);
  EXPECT_EQ(count("SELECT count(*) FROM chunks"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM vec_chunks"), 0);
  long long waited = 0;
  for (long long w : clock->waits_ms()) waited += w;
  EXPECT_EQ(waited, 120'000);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(count_lines(cap,
                        "Embeddings could not be generated, the document waits for them: Embedding error: "
                        "Batch API error 503 Service Unavailable: down"),
            1);
  EXPECT_EQ(stages(doc->id).back(), "completed 1.0 Ingestion complete");

  fake.set_handler("batchEmbedContents", FakeGemini::default_embed);
  ingestion::embed_stored_chunks(*manager, app);
  EXPECT_EQ(count("SELECT count(*) FROM vec_chunks"), 1);
  EXPECT_FALSE((*db->get_document(doc->id))->embeddings_pending);
}

// A cancellation asked while the ingestion waits out an outage ends the
// waits: the document fails as cancelled, its chunks kept.
TEST_F(PipelineTest, ACancellationEndsTheWaitForTheService) {
  fake.set_handler("batchEmbedContents", [](const RecordedRequest&) { return ScriptedResponse::json("down", 503); });
  std::string id;
  clock->on_wait([&](std::size_t n) {
    if (n == 2) manager->request_cancellation(db->list_documents()->front().id);
  });
  auto r = ingest(write("cancelled.txt", kNotes));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Ingestion error: Ingestion cancelled");
  EXPECT_EQ(clock->waits_ms(), (std::vector<long long>{2000, 4000}));
  EXPECT_EQ(fake.requests("batchEmbedContents").size(), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM chunks"), 1);
}

// Chunks waiting for vectors while the service answers 500, then 429 with
// a Retry-After: the run tries again in rounds, pausing 2, 4, 8 s (the
// Retry-After when longer) without the slot, tells the page nothing until
// vectors come, and every document gets them.
TEST_F(PipelineTest, TheBackgroundRunTriesAgainInRoundsUntilTheServiceAnswers) {
  slot->set(std::nullopt);
  auto first = ingest(write("first.txt", kNotes));
  auto second = ingest(write("second.md", words("harbour", 50)));
  ASSERT_TRUE(first.ok() && second.ok());
  slot->set(client());
  for (int i = 0; i < 3; ++i) fake.push("batchEmbedContents", ScriptedResponse::error(500, "internal"));
  auto limited = ScriptedResponse::error(429, "quota");
  limited.headers.push_back({"Retry-After", "30"});
  fake.push("batchEmbedContents", limited);
  const std::size_t events_before = app.events("ingestion-progress").size();
  sleeps.clear();

  ingestion::embed_stored_chunks(*manager, app);
  std::vector<long long> pauses;
  for (const auto& p : sleeps) {
    pauses.push_back(p.duration.count());
    EXPECT_FALSE(p.slot_held);
    // Nothing reached the page while the service was away.
    EXPECT_EQ(p.progress_events_before, events_before);
  }
  EXPECT_EQ(pauses, (std::vector<long long>{2000, 4000, 8000, 30000}));
  EXPECT_EQ(fake.requests("batchEmbedContents").size(), 6u);
  EXPECT_TRUE(db->documents_without_vectors()->empty());
  for (const auto& doc : {*first, *second}) {
    const auto seen = stages(doc.id);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[seen.size() - 3].rfind("embedding 0.5 ", 0), 0u) << seen[seen.size() - 3];
    EXPECT_EQ(seen[seen.size() - 2], "indexing 0.8 Indexing vectors");
    EXPECT_EQ(seen.back(), "completed 1.0 Ingestion complete");
    EXPECT_EQ((*db->get_document(doc.id))->status, DocumentStatus::Completed);
  }
}

// A key the service refuses ends the run: the document tried is marked
// failed with the error, the others keep waiting, and nothing is retried.
TEST_F(PipelineTest, ARefusedKeyEndsTheBackgroundRunAndFailsTheDocument) {
  slot->set(std::nullopt);
  auto first = ingest(write("first.txt", kNotes));
  auto second = ingest(write("second.txt", words("harbour", 50)));
  ASSERT_TRUE(first.ok() && second.ok());
  slot->set(client("bad-key"));
  fake.set_handler("batchEmbedContents",
                   [](const RecordedRequest&) { return ScriptedResponse::error(401, "API key not valid"); });
  sleeps.clear();
  ingestion::embed_stored_chunks(*manager, app);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(fake.requests("batchEmbedContents").size(), 1u);
  auto failed = db->get_document(first->id);
  ASSERT_TRUE(failed.ok() && failed->has_value());
  EXPECT_EQ((*failed)->status, DocumentStatus::Failed);
  const std::string error =
      R"(Embedding error: Batch API error 401 Unauthorized: {"error":{"code":401,"message":"API key not valid","status":"ERROR"}})";
  EXPECT_EQ((*failed)->error_message, error);
  EXPECT_EQ(stages(first->id).back(), "failed 0.0 " + error);
  EXPECT_TRUE((*db->get_document(second->id))->embeddings_pending);
}

// The run's pause ends at once when a run is asked for again (a new key),
// and when the manager goes (the program ends): it never holds either up.
TEST_F(PipelineTest, TheRunsPauseEndsForANewKeyAndForTheEnd) {
  std::mutex mu;
  std::condition_variable cv;
  int pauses = 0;
  int ended = 0;
  ManagerOptions options;
  // Notified under the lock: the test may return, and destroy both, as soon
  // as it sees the count.
  options.sleep = [&](std::stop_token stop, std::chrono::milliseconds) {
    {
      std::lock_guard lock(mu);
      ++pauses;
      cv.notify_all();
    }
    const bool full = runtime::sleep_for(stop, 10min);
    std::lock_guard lock(mu);
    ++ended;
    cv.notify_all();
    return full;
  };
  auto waiting = std::make_shared<IngestionManager>(db, slot, settings, options);
  const AppHandlePtr handle(std::shared_ptr<AppHandle>(), &app);
  slot->set(std::nullopt);
  auto doc = ingestion::run_file_ingestion(*waiting, write("a.txt", kNotes), app);
  ASSERT_TRUE(doc.ok());
  slot->set(client());
  fake.set_handler("batchEmbedContents", [](const RecordedRequest&) { return ScriptedResponse::json("down", 503); });
  auto reached = [&](int& n, int want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return n >= want; });
  };

  ingestion::start_embedding_stored_chunks(waiting, handle);
  ASSERT_TRUE(reached(pauses, 1));
  fake.set_handler("batchEmbedContents", FakeGemini::default_embed);
  ingestion::start_embedding_stored_chunks(waiting, handle);  // as a new key does
  ASSERT_TRUE(reached(ended, 1));
  ASSERT_TRUE(eventually([&] { return !waiting->embedding_run_active(); }));
  EXPECT_FALSE((*db->get_document(doc->id))->embeddings_pending);

  // A document that waited out the outage while it was ingested (in the
  // client's virtual time) and now waits for the run.
  fake.set_handler("batchEmbedContents", [](const RecordedRequest&) { return ScriptedResponse::json("down", 503); });
  auto other = ingestion::run_file_ingestion(*waiting, write("b.txt", words("harbour", 30)), app);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->embeddings_pending);
  ingestion::start_embedding_stored_chunks(waiting, handle);
  ASSERT_TRUE(reached(pauses, 2));
  waiting.reset();
  EXPECT_TRUE(reached(ended, 2));
}

// Which refusals of the store pass by themselves, and are waited out.
TEST(StoreRefusal, BusyLockedAndFullPassTheRestLasts) {
  const struct {
    int code;
    bool passing;
    bool unwritable;  // the store takes no writes at all
  } cases[] = {
      {SQLITE_BUSY, true, false},
      {SQLITE_BUSY_SNAPSHOT, true, false},
      {SQLITE_LOCKED, true, false},
      {SQLITE_FULL, true, false},
      {SQLITE_READONLY, false, true},
      {SQLITE_READONLY_CANTLOCK, false, true},
      {SQLITE_READONLY_DBMOVED, false, true},
      {SQLITE_CORRUPT, false, false},
      {SQLITE_NOTADB, false, false},
      {SQLITE_IOERR_WRITE, false, false},
      {SQLITE_CONSTRAINT_TRIGGER, false, false},
      {0, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_passing_refusal(AppError::database("refused", c.code)), c.passing) << c.code;
    EXPECT_EQ(is_unwritable_store(AppError::database("refused", c.code)), c.unwritable) << c.code;
  }
  EXPECT_FALSE(is_unwritable_store(AppError::io("read-only", SQLITE_READONLY)));
  EXPECT_FALSE(is_passing_refusal(AppError::io("busy", SQLITE_BUSY)));
}

// A second connection holds the write lock past the store's wait: the
// command's road answers the refusal at once; the watcher's and the scans'
// road tries the registration again after a doubling pause, holding
// neither the slot nor the path, and the file comes in once the store takes it.
TEST_F(PipelineTest, ARegistrationTheStoreRefusesForNowIsTriedAgainUntilItTakesIt) {
  RawDb holder(dir / "tessaryn.db", false);
  ASSERT_EQ(holder.exec("BEGIN IMMEDIATE"), "");
  const fs::path path = write("held.txt", kNotes);
  const std::string text = fs::canonical(path).string();
  const std::string locked = "Database error: database is locked";

  auto at_once = ingest(path);
  ASSERT_FALSE(at_once.ok());
  EXPECT_EQ(at_once.error().to_string(), locked);
  EXPECT_TRUE(sleeps.empty());

  std::vector<std::chrono::milliseconds> pauses;
  on_sleep = [&](std::stop_token, std::chrono::milliseconds d) {
    pauses.push_back(d);
    EXPECT_FALSE(manager->is_processing());
    EXPECT_EQ(manager->lease_users(text), 0u);
    if (pauses.size() == 2) {
      EXPECT_EQ(holder.exec("COMMIT"), "");
    }
    return true;
  };
  log::Capture cap;
  RunOptions shown;
  shown.show_waiting = true;
  auto doc = ingestion::ingest_when_store_takes_it(*manager, path, app, shown);
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  EXPECT_EQ(doc->status, DocumentStatus::Completed);
  // Seen waiting from the first refusal, under the id the document then took.
  const auto seen = stages(doc->id);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "queued 0.0 Waiting for the database");
  EXPECT_EQ(seen.back(), "completed 1.0 Ingestion complete");
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{10ms, 20ms}));
  EXPECT_EQ(count_lines(cap, "The store refused to register " + text + ": " + locked + "; trying again in "), 2);
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 1);
}

// What ends the wait for a refused registration, nothing of the file
// stored: a lasting refusal at once, the file gone, the caller's stop, the
// caller giving the file up.
TEST_F(PipelineTest, TheWaitForARefusedRegistrationEndsWithoutStoringAnything) {
  const std::string locked = "Database error: database is locked";
  struct Case {
    const char* name;
    bool lasting;                                // a refusal no wait mends, else the write lock held
    std::function<bool(const fs::path&)> pause;  // what happens in the pause; its result is the sleep's
    bool give_up;                                // abandoned() answers true
    std::string error;                           // the start of the result's error
    std::size_t pauses;
  };
  const Case cases[] = {
      {"lasting", true, nullptr, false, "Database error: damaged", 0},
      {"file gone", false, [](const fs::path& p) { return fs::remove(p); }, false, "IO error: ", 1},
      {"stopped", false, [](const fs::path&) { return false; }, false, locked, 1},
      {"given up", false, nullptr, true, "Ingestion error: Ingestion cancelled", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write(std::string(c.name) + ".txt", kNotes + " " + c.name);
    RawDb holder(dir / "tessaryn.db", false);
    ASSERT_EQ(holder.exec(c.lasting ? "CREATE TRIGGER refuse BEFORE INSERT ON documents BEGIN "
                                      "SELECT RAISE(ABORT, 'damaged'); END"
                                    : "BEGIN IMMEDIATE"),
              "");
    std::size_t paused = 0;
    on_sleep = [&](std::stop_token, std::chrono::milliseconds) {
      ++paused;
      return c.pause ? c.pause(path) : true;
    };
    RunOptions options;
    if (c.give_up) options.abandoned = [] { return true; };
    options.show_waiting = true;
    const auto events_before = app.events("ingestion-progress").size();
    auto r = ingestion::ingest_when_store_takes_it(*manager, path, app, options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << r.error().to_string();
    EXPECT_EQ(paused, c.pauses);
    // Shown waiting once it waited, then how the wait ended.
    std::vector<std::string> seen;
    const auto events = app.events("ingestion-progress");
    for (auto e = events.begin() + static_cast<std::ptrdiff_t>(events_before); e != events.end(); ++e)
      seen.push_back(e->payload["stage"].get<std::string>() + " " + e->payload["message"].get<std::string>());
    if (c.pauses > 0) {
      EXPECT_EQ(seen, (std::vector<std::string>{"queued Waiting for the database", "failed " + r.error().to_string()}));
    } else {
      EXPECT_TRUE(seen.empty());
    }
    ASSERT_EQ(holder.exec(c.lasting ? "DROP TRIGGER refuse" : "COMMIT"), "");
    EXPECT_EQ(count("SELECT count(*) FROM documents"), 0);
  }
}

// Another connection takes the write lock while a file waits on its
// embedding call, and holds it past the store's own wait: the vectors cannot
// be stored. The document does not fail: nothing holds the slot while it
// waits, and once the lock goes it is processed again from the start (the
// chunks of the refused attempt gone) and completes with its vectors, on
// the road of a file and of a stored document alike. A step the store
// refuses for good still fails it, at once.
TEST_F(PipelineTest, AStepTheStoreRefusesForNowIsProcessedAgainOnceItTakesWrites) {
  const std::string locked = "Database error: database is locked";
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "a stored document" : "a file");
    Gate gate;
    hold_embeddings(gate);
    const std::string name = existing ? "stored.txt" : "file.txt";
    const fs::path path = write(name, kNotes + " " + name);
    const std::string text = fs::canonical(path).string();
    RawDb holder(dir / "tessaryn.db", false);
    std::size_t pauses = 0;
    std::string waiting_as;
    on_sleep = [&](std::stop_token, std::chrono::milliseconds) {
      if (++pauses == 2) {
        for (const auto& p : manager->get_all_progress())
          if (p.file_path == text) waiting_as = std::string(to_string(p.stage)) + " " + p.message;
        EXPECT_EQ(holder.exec("COMMIT"), "");
      }
      return true;
    };
    sleeps.clear();
    log::Capture cap;
    auto running = std::async(std::launch::async, [&]() -> Result<Document> {
      if (!existing) return ingest(path);
      TRY_ASSIGN(doc, ingestion::new_document_from_file(text));
      TRY_STATUS(db->insert_document(doc));
      return ingestion::ingest_existing_document(*manager, doc, app);
    });
    ASSERT_TRUE(gate.wait_arrivals(1));
    ASSERT_EQ(holder.exec("BEGIN IMMEDIATE"), "");
    gate.open();
    auto doc = running.get();
    fake.set_handler("batchEmbedContents", FakeGemini::default_embed);
    ASSERT_TRUE(doc.ok()) << doc.error().to_string();
    EXPECT_EQ(doc->status, DocumentStatus::Completed);
    EXPECT_EQ(doc->error_message, std::nullopt);
    EXPECT_EQ(waiting_as, "queued Waiting for the database");
    EXPECT_EQ(pauses, 2u);
    for (const auto& pause : sleeps) EXPECT_FALSE(pause.slot_held);
    const std::string chunks = "SELECT id FROM chunks WHERE document_id = '" + doc->id + "'";
    EXPECT_EQ(count("SELECT count(*) FROM (" + chunks + ")"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM vec_chunks WHERE chunk_id IN (" + chunks + ")"), 1);
    EXPECT_EQ(stages(doc->id).back(), "completed 1.0 Ingestion complete");
    EXPECT_EQ(count_lines(cap, "The store refused a step of processing " + text + ": " + locked +
                                   "; it is processed again once the store takes writes"),
              1);
  }

  RawDb raw(dir / "tessaryn.db");
  ASSERT_EQ(raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON chunks BEGIN SELECT RAISE(ABORT, 'damaged'); END"), "");
  sleeps.clear();
  auto failed = ingest(write("lasting.txt", kNotes + " lasting"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "Database error: damaged");
  auto stored = db->get_document_by_path(fs::canonical(files / "lasting.txt").string()).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, DocumentStatus::Failed);
  EXPECT_EQ(stored->error_message, "Database error: damaged");
  EXPECT_TRUE(sleeps.empty());
}

// The store held past its wait while the background run would store
// vectors: no vectors are bought to be thrown away, the document stays
// completed and waiting, and the next round, after the store's pause,
// stores them.
TEST_F(PipelineTest, AStoreRefusingTheVectorsForNowLeavesTheDocumentCompletedForTheNextRound) {
  slot->set(std::nullopt);
  auto first = ingest(write("first.txt", kNotes));
  auto second = ingest(write("second.md", words("harbour", 50)));
  ASSERT_TRUE(first.ok() && second.ok());
  slot->set(client());
  auto holder = std::make_unique<RawDb>(dir / "tessaryn.db", false);
  ASSERT_EQ(holder->exec("BEGIN IMMEDIATE"), "");
  sleeps.clear();
  const std::size_t asked = fake.requests("batchEmbedContents").size();
  on_sleep = [&](std::stop_token, std::chrono::milliseconds) {
    // Still refused and still completed while the run pauses.
    EXPECT_EQ((*db->get_document(first->id))->status, DocumentStatus::Completed);
    EXPECT_EQ(count("SELECT count(*) FROM vec_chunks"), 0);
    EXPECT_EQ(fake.requests("batchEmbedContents").size(), asked);
    holder.reset();
    return true;
  };
  log::Capture cap;
  ingestion::embed_stored_chunks(*manager, app);
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(sleeps[0].duration, kStatusRetryPause);
  EXPECT_FALSE(sleeps[0].slot_held);
  EXPECT_EQ(count_lines(cap, "Failed to write the embeddings of " + first->file_path +
                                 ", trying again later: Database error: database is locked"),
            1);
  EXPECT_EQ(fake.requests("batchEmbedContents").size(), asked + 2);
  EXPECT_TRUE(db->documents_without_vectors()->empty());
  for (const auto& doc : {*first, *second}) {
    auto stored = *db->get_document(doc.id);
    EXPECT_EQ(stored->status, DocumentStatus::Completed);
    EXPECT_EQ(stored->error_message, std::nullopt);
    EXPECT_FALSE(stored->embeddings_pending);
    EXPECT_EQ(stages(doc.id).back(), "completed 1.0 Ingestion complete");
  }
}

}  // namespace
}  // namespace tessaryn::testing
