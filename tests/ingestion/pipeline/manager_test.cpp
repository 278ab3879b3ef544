// The manager's own state and the two file helpers.
#include <unistd.h>

#include "pipeline_test_util.h"
#include "util/log.h"
#include "util/text.h"

namespace tessaryn::testing {
namespace {

using ingestion::compute_file_hash;
using ingestion::new_document_from_file;

TEST_F(PipelineTest, ProgressEntriesAndTheirEvents) {
  EXPECT_FALSE(manager->get_progress("nope").has_value());
  manager->emit_progress(app, "nope");
  manager->set_progress_message(app, "nope", "x");
  EXPECT_TRUE(app.events().empty());

  manager->update_progress("d1", "/a", IngestionStage::Extracting, 0.1, "Extracting PDF (may use OCR)...");
  EXPECT_TRUE(app.events().empty());  // updating emits nothing
  manager->emit_progress(app, "d1");
  manager->set_progress_message(app, "d1", "Running OCR on page 2...");
  const auto events = app.events("ingestion-progress");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, nlohmann::json::parse(R"({"document_id":"d1","file_path":"/a","stage":"extracting",
      "progress":0.1,"message":"Extracting PDF (may use OCR)..."})"));
  // Only the message changes; stage and fraction stay.
  EXPECT_EQ(events[1].payload["message"], "Running OCR on page 2...");
  EXPECT_EQ(events[1].payload["stage"], "extracting");
  EXPECT_EQ(events[1].payload["progress"], 0.1);

  manager->update_progress("d2", "/b", IngestionStage::Completed, 1.0, "Ingestion complete");
  EXPECT_EQ(manager->get_all_progress().size(), 2u);
}

TEST_F(PipelineTest, CancellationMarksAndClearAll) {
  log::Capture cap;
  manager->request_cancellation("ghost");
  EXPECT_EQ(count_lines(cap, "Cancellation requested for document: ghost"), 1);
  EXPECT_TRUE(manager->is_cancelled("ghost"));
  manager->clear_cancellation("absent");  // no error
  EXPECT_TRUE(manager->take_cancellation("ghost"));
  EXPECT_FALSE(manager->take_cancellation("ghost"));

  manager->request_cancellation("c");
  manager->update_progress("p", "/p", IngestionStage::Queued, 0.0, "Queued for processing");
  manager->enqueue("/p");
  auto permit = manager->semaphore().acquire();
  manager->clear_all();
  EXPECT_EQ(count_lines(cap, "Clearing all ingestion progress"), 1);
  EXPECT_TRUE(manager->get_all_progress().empty());
  EXPECT_FALSE(manager->is_cancelled("c"));
  EXPECT_EQ(manager->queue_len(), 0u);
  EXPECT_TRUE(manager->is_processing());  // the slot is untouched
}

TEST_F(PipelineTest, QueueItemsByPathAndByTicket) {
  auto t1 = manager->enqueue("/same");
  auto t2 = manager->enqueue("/other");
  auto t3 = manager->enqueue("/same");
  EXPECT_EQ(t1.position, 1u);
  EXPECT_EQ(t3.position, 3u);
  nlohmann::ordered_json j = manager->queue_items()[0];
  EXPECT_EQ(j.begin().key(), "path");
  EXPECT_EQ(j["path"], "/same");
  EXPECT_TRUE(parse_stored_datetime(j["queued_at"].get<std::string>()).has_value());
  // A file that obtained the slot takes every item of its path.
  manager->remove_queued_path("/same");
  ASSERT_EQ(manager->queue_len(), 1u);
  EXPECT_EQ(manager->queue_items()[0].path, "/other");
  manager->remove_queue_ticket(t2.id);
  EXPECT_EQ(manager->queue_len(), 0u);
}

TEST_F(PipelineTest, PathLeasesAreExclusiveFifoAndStoppable) {
  const fs::path path = write("leased.txt", "x");
  auto first = manager->lease_path(path.string());
  // The same file under another spelling is the same lease.
  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] {
    return manager->lease_path((files / "." / "leased.txt").string(), stop.get_token()).has_value();
  });
  ASSERT_TRUE(eventually([&] { return manager->lease_users(path.string()) == 2; }));
  stop.request_stop();
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(manager->lease_users(path.string()), 1u);

  std::vector<int> order;
  std::mutex mu;
  std::vector<std::future<void>> takers;
  for (int i = 0; i < 3; ++i) {
    takers.push_back(std::async(std::launch::async, [&, i] {
      auto lease = manager->lease_path(path.string());
      std::lock_guard lock(mu);
      order.push_back(i);
    }));
    ASSERT_TRUE(eventually([&] { return manager->lease_users(path.string()) == static_cast<std::size_t>(i + 2); }));
  }
  // Other paths are not held up.
  EXPECT_TRUE(manager->lease_path((files / "elsewhere.txt").string()).held());
  first.release();
  for (auto& t : takers) t.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(manager->lease_users(path.string()), 0u);
}

TEST(FileHash, DigestsSizesAndErrors) {
  TempDir dir("tessaryn-hash");
  const fs::path empty = dir / "empty";
  std::ofstream(empty).close();
  EXPECT_EQ(compute_file_hash(empty).value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // Larger than the read buffer: the same digest as hashing it whole.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 11));
  std::ofstream(dir / "big", std::ios::binary) << big;
  EXPECT_EQ(compute_file_hash(dir / "big").value(), sha256_hex(big));

  // The cap: exactly 500 MiB is hashed, one byte more is refused unread.
  const fs::path at_cap = dir / "at_cap";
  std::ofstream(at_cap).close();
  fs::resize_file(at_cap, ingestion::kMaxIngestFileSize);
  EXPECT_EQ(compute_file_hash(at_cap).value().size(), 64u);
  fs::resize_file(at_cap, ingestion::kMaxIngestFileSize + 1);
  auto over = compute_file_hash(at_cap);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().to_string(), "Ingestion error: File too large (500.0 MB). Maximum size is 500 MB.");

  auto missing = compute_file_hash(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  auto folder = compute_file_hash(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind(), ErrorKind::Io);
  EXPECT_NE(folder.error().message().find("Is a directory (os error 21)"), std::string::npos);
  // A FIFO without a writer is refused at once, never waited on.
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = compute_file_hash(fifo);
  ASSERT_FALSE(piped.ok());
  EXPECT_EQ(piped.error().to_string(), "IO error: Not a regular file: " + fifo.string());
  auto device = compute_file_hash("/dev/zero");
  ASSERT_FALSE(device.ok());
  EXPECT_EQ(device.error().kind(), ErrorKind::Io);
}

TEST(NewDocument, RecordFromTheFile) {
  TempDir dir("tessaryn-newdoc");
  struct Case {
    const char* name;
    const char* title;
    DocumentType type;
    std::optional<std::string> mime;
  };
  const Case cases[] = {
      {"notes", "notes", DocumentType::Unknown, std::nullopt},
      {"Report.PDF", "Report.PDF", DocumentType::Pdf, "application/pdf"},
      {"clip.mp4", "clip.mp4", DocumentType::Video, "video/mp4"},
      {"read me.md", "read me.md", DocumentType::Markdown, "text/markdown"},
      {"odd.\xff", "odd.\xff", DocumentType::Unknown, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / c.name;
    std::ofstream(p) << "hello";
    auto doc = new_document_from_file(p);
    ASSERT_TRUE(doc.ok()) << doc.error().to_string();
    EXPECT_EQ(doc->title, utf8::is_valid(c.title) ? std::string(c.title) : "unknown");
    EXPECT_EQ(doc->file_type, c.type);
    EXPECT_EQ(doc->mime_type, c.mime);
    EXPECT_EQ(doc->file_size, 5);
    EXPECT_EQ(doc->file_hash, sha256_hex("hello"));
    EXPECT_EQ(doc->status, DocumentStatus::Pending);
    EXPECT_EQ(doc->id.size(), 36u);
    EXPECT_FALSE(doc->ingested_at.has_value());
    EXPECT_TRUE(doc->metadata.is_object() && doc->metadata.empty());
    EXPECT_TRUE(utf8::is_valid(doc->file_path));
  }
  const fs::path empty = dir / "empty.txt";
  std::ofstream(empty).close();
  EXPECT_EQ(new_document_from_file(empty)->file_size, 0);
  EXPECT_FALSE(new_document_from_file(dir / "absent.txt").ok());
}

}  // namespace
}  // namespace tessaryn::testing
