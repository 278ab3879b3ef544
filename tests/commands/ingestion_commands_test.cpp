// Ingestion commands through the dispatcher: real files in a temporary tree,
// the real store and the pipeline, with the fake model service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>

#include "commands/ingestion.h"
#include "commands_test_util.h"
#include "ingestion/pipeline/pipeline_test_util.h"
#include "ingestion/watch/folder_walk.h"

namespace tessaryn::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class IngestionCommands : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    give_key();
    tree_ = dir_ / "tree";
    fs::create_directories(tree_);
    // A file whose text holds FAILME cannot be embedded.
    fake_.set_handler("batchEmbedContents", [](const RecordedRequest& r) {
      if (r.body.find("FAILME") != std::string::npos) return ScriptedResponse::error(400, "refused");
      return FakeGemini::default_embed(r);
    });
  }

  fs::path write(const std::string& rel, const std::string& text) {
    fs::path p = tree_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::set<std::string> titles_of(const json& docs) {
    std::set<std::string> out;
    for (const auto& d : docs) out.insert(fs::path(d["file_path"].get<std::string>()).filename().string());
    return out;
  }
  std::set<std::string> stored_names() { return titles_of(call("get_documents").value); }

  fs::path tree_;
};

TEST_F(IngestionCommands, IngestFile) {
  fs::path md = write("notes.md", "# Heron\n\nThe grey heron waits at the river bank for fish.");
  auto r = call("ingest_file", json{{"path", md.string()}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["status"], "completed");
  EXPECT_EQ(r.value["file_type"], "markdown");
  EXPECT_EQ(r.value["file_path"], md.string());
  const std::string id = r.value["id"];
  EXPECT_FALSE(call("get_chunks_for_document", json{{"documentId", id}}).value.empty());
  EXPECT_FALSE(app_->events("ingestion-progress").empty());

  // Unchanged: the stored document at once, without progress events.
  app_->clear();
  auto again = call("ingest_file", json{{"path", md.string()}});
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value["id"], id);
  EXPECT_TRUE(app_->events("ingestion-progress").empty());

  fs::create_symlink(tree_ / "gone.md", tree_ / "broken.md");
  struct Case {
    std::string path;
    std::string error;
  };
  for (const Case& c :
       {Case{(tree_ / "missing.md").string(), "Not found: File not found: " + (tree_ / "missing.md").string()},
        Case{(tree_ / "broken.md").string(), "Not found: File not found: " + (tree_ / "broken.md").string()},
        Case{"relative/none.md", "Not found: File not found: relative/none.md"}}) {
    auto bad = call("ingest_file", json{{"path", c.path}});
    EXPECT_FALSE(bad.ok) << c.path;
    EXPECT_EQ(bad.error, c.error);
  }
  // A folder is handed on and refused by the pipeline.
  auto folder = call("ingest_file", json{{"path", tree_.string()}});
  EXPECT_FALSE(folder.ok);
  EXPECT_NE(folder.error.find("Is a directory"), std::string::npos) << folder.error;
  EXPECT_EQ(call("get_ingestion_stats").value["total_documents"], 1);
}

// Makes a chain of folders whose full path passes PATH_MAX: the deepest
// ones cannot be listed, even by root.
void make_too_deep(const fs::path& under) {
  fs::create_directories(under);
  int fd = ::open(under.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string name(200, 'd');
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  int f = ::openat(fd, "unreachable.md", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(f, 0);
  ASSERT_EQ(::write(f, "deep", 4), 4);
  ::close(f);
  ::close(fd);
}

// Removes such a chain from the bottom up, by descriptors.
void remove_too_deep(const fs::path& under) {
  std::vector<int> fds{::open(under.c_str(), O_RDONLY | O_DIRECTORY)};
  const std::string name(200, 'd');
  while (fds.back() >= 0) fds.push_back(::openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
  fds.pop_back();
  ::unlinkat(fds.back(), "unreachable.md", 0);
  while (fds.size() > 1) {
    ::close(fds.back());
    fds.pop_back();
    ::unlinkat(fds.back(), name.c_str(), AT_REMOVEDIR);
  }
  ::close(fds.back());
}

TEST_F(IngestionCommands, IngestDirectoryKeepsWhatTheWalkShould) {
  write("a.md", "alpha text");
  write("NOTES.TXT", "upper case extension");
  write(".notes.md", "hidden file");
  write("noext", "no extension");
  write("data.xyz", "unknown type");
  write(".cache/readme.md", "inside a hidden folder");
  write("sub/b.txt", "bravo text");
  write("sub/deeper/c.md", "charlie text");
  write(std::string("bad\xff").append(".md"), "not utf-8 name");
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside" / "elsewhere.md") << "reached only through a link";
  fs::create_symlink(tree_ / "a.md", tree_ / "link.md");
  fs::create_symlink(dir_ / "outside", tree_ / "sub" / "linked-dir");
  make_too_deep(tree_ / "deep");
  write("zz-last.md", "after the unreadable folder");
  // A FIFO with a known extension is no regular file: skipped, never waited on.
  ASSERT_EQ(::mkfifo((tree_ / "pipe.txt").c_str(), 0644), 0);

  const std::set<std::string> all = {"a.md", "NOTES.TXT", "readme.md", "b.txt", "c.md", "zz-last.md"};
  struct Case {
    const char* name;
    json recursive;
    std::set<std::string> want;
  };
  for (const Case& c : {Case{"missing", nullptr, all}, Case{"null", json(nullptr), all}, Case{"true", json(true), all},
                        Case{"false", json(false), {"a.md", "NOTES.TXT", "zz-last.md"}}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(call("reset_database").ok);
    json args{{"path", tree_.string()}};
    if (std::string(c.name) != "missing") args["recursive"] = c.recursive;
    auto r = call("ingest_directory", args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(titles_of(r.value), c.want);
    EXPECT_EQ(stored_names(), c.want);
  }
  // Already stored and unchanged: counted as ingested again.
  auto again = call("ingest_directory", json{{"path", tree_.string()}, {"recursive", false}});
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value.size(), 3u);

  // A link to the folder is followed at the top.
  fs::create_symlink(tree_ / "sub", dir_ / "sub-link");
  auto through = call("ingest_directory", json{{"path", (dir_ / "sub-link").string()}});
  ASSERT_TRUE(through.ok) << through.error;
  EXPECT_EQ(titles_of(through.value), (std::set<std::string>{"b.txt", "c.md"}));
  remove_too_deep(tree_ / "deep");
}

TEST_F(IngestionCommands, IngestDirectoryFailures) {
  fs::path empty = dir_ / "empty";
  fs::create_directories(empty);
  std::ofstream(empty / "only.xyz") << "unknown";
  auto none = call("ingest_directory", json{{"path", empty.string()}});
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_EQ(none.value, json::array());

  fs::path file = write("a.md", "alpha");
  for (const fs::path& p : {file, tree_ / "missing"}) {
    auto bad = call("ingest_directory", json{{"path", p.string()}});
    EXPECT_EQ(bad.error, "Not found: Directory not found: " + p.string());
  }

  // One of three fails: the other two come back.
  fs::path mixed = dir_ / "mixed";
  fs::create_directories(mixed);
  std::ofstream(mixed / "one.md") << "fine one";
  std::ofstream(mixed / "two.md") << "fine two";
  std::ofstream(mixed / "bad.md") << "FAILME now";
  log::set_filter(log::Filter::default_filter());
  log::Capture cap;
  auto partly = call("ingest_directory", json{{"path", mixed.string()}});
  ASSERT_TRUE(partly.ok) << partly.error;
  EXPECT_EQ(titles_of(partly.value), (std::set<std::string>{"one.md", "two.md"}));
  EXPECT_NE(cap.text().find("ERROR tessaryn_lib::commands::ingestion: Failed to ingest \"" +
                            (mixed / "bad.md").string() + "\": "),
            std::string::npos)
      << cap.text();

  // All fail: every failure in the text, in walk order.
  fs::path failing = dir_ / "failing";
  fs::create_directories(failing);
  for (const char* n : {"x.md", "y.md", "z.md"}) std::ofstream(failing / n) << "FAILME " << n;
  auto all = call("ingest_directory", json{{"path", failing.string()}});
  ASSERT_FALSE(all.ok);
  const std::string prefix = "Ingestion error: All files failed to ingest: ";
  ASSERT_EQ(all.error.rfind(prefix, 0), 0u) << all.error;
  std::string rest = all.error.substr(prefix.size());
  int parts = 1;
  for (std::size_t at = rest.find("; "); at != std::string::npos; at = rest.find("; ", at + 2)) ++parts;
  EXPECT_EQ(parts, 3) << all.error;
  for (const char* n : {"x.md", "y.md", "z.md"})
    EXPECT_NE(rest.find((failing / n).string() + ": "), std::string::npos) << all.error;
}

TEST_F(IngestionCommands, ReingestDocument) {
  fs::path md = write("doc.md", "first version of the text");
  auto first = call("ingest_file", json{{"path", md.string()}});
  ASSERT_TRUE(first.ok) << first.error;
  const std::string id = first.value["id"];

  std::ofstream(md) << "second version of the text";
  auto again = call("reingest_document", json{{"id", id}});
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_NE(again.value["id"], id);
  EXPECT_EQ(again.value["status"], "completed");
  EXPECT_TRUE(call("get_document", json{{"id", id}}).value.is_null());
  const std::string id2 = again.value["id"];

  EXPECT_EQ(call("reingest_document", json{{"id", "no-such"}}).error, "Not found: Document not found: no-such");

  // The file cannot be used any more: refused before anything is deleted.
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string error_start;
  };
  const std::string path = md.string();
  for (const Case& c : {
           Case{"deleted", [&] { fs::remove(md); }, "Not found: Original file no longer exists: " + path},
           Case{"a folder now",
                [&] {
                  fs::remove(md);
                  fs::create_directory(md);
                },
                "IO error: "},
           Case{"too large", [&] { fs::resize_file(md, ingestion::kMaxIngestFileSize + 1); },
                "Ingestion error: File too large (500.0 MB)."},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove_all(md);
    std::ofstream(md) << "second version of the text";
    c.spoil();
    auto r = call("reingest_document", json{{"id", id2}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind(c.error_start, 0), 0u) << r.error;
    auto kept = call("get_document", json{{"id", id2}});
    ASSERT_TRUE(kept.value.is_object()) << "the document was lost";
    EXPECT_EQ(kept.value["status"], "completed");
    EXPECT_FALSE(call("get_chunks_for_document", json{{"documentId", id2}}).value.empty());
  }
}

// A re-processing waits for an ingestion of the same path under way, and the
// path ends with one document.
TEST_F(IngestionCommands, OneIngestionPerPath) {
  fs::path md = write("busy.md", "text that is being embedded");
  auto first = call("ingest_file", json{{"path", md.string()}});
  ASSERT_TRUE(first.ok);
  std::ofstream(md) << "changed text that is being embedded";

  Gate gate;
  fake_.set_handler("batchEmbedContents", [&](const RecordedRequest& r) {
    gate.wait();
    return FakeGemini::default_embed(r);
  });
  auto running = std::async(std::launch::async, [&] { return call("ingest_file", json{{"path", md.string()}}); });
  ASSERT_TRUE(gate.wait_arrivals(1));
  const std::string new_id = [&] {
    for (const auto& p : call("get_ingestion_progress").value)
      if (p["stage"] == "embedding") return p["document_id"].get<std::string>();
    return std::string();
  }();
  ASSERT_FALSE(new_id.empty());
  auto again = std::async(std::launch::async, [&] { return call("reingest_document", json{{"id", new_id}}); });
  ASSERT_TRUE(eventually([&] { return state_->ingestion->lease_users(md.string()) == 2; }));
  // The re-processing has touched nothing yet.
  EXPECT_TRUE(call("get_document", json{{"id", new_id}}).value.is_object());
  gate.open();
  auto a = running.get();
  auto b = again.get();
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_TRUE(b.ok) << b.error;
  auto docs = call("get_documents").value;
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["id"], b.value["id"]);
}

TEST_F(IngestionCommands, ProgressQueueAndCancellation) {
  EXPECT_EQ(call("get_ingestion_queue").value.dump(), R"({"queue_length":0,"is_processing":false,"queued_files":[]})");
  EXPECT_EQ(call("get_ingestion_progress", json{{"documentId", "unknown"}}).value, json::array());
  EXPECT_EQ(call("cancel_ingestion", json{{"documentId", "unknown"}}).value, nullptr);
  EXPECT_EQ(call("cancel_ingestion", json::object()).error,
            "invalid args `documentId` for command `cancel_ingestion`: command cancel_ingestion missing required key "
            "documentId");

  Gate gate;
  fake_.set_handler("batchEmbedContents", [&](const RecordedRequest& r) {
    gate.wait();
    return FakeGemini::default_embed(r);
  });
  fs::path a = write("a.md", "first file");
  fs::path b = write("b.md", "second file");
  auto first = std::async(std::launch::async, [&] { return call("ingest_file", json{{"path", a.string()}}); });
  ASSERT_TRUE(gate.wait_arrivals(1));
  auto second = std::async(std::launch::async, [&] { return call("ingest_file", json{{"path", b.string()}}); });
  // The queue takes the file a moment before its progress is written.
  auto has_progress = [&](const fs::path& file) {
    for (const auto& p : call("get_ingestion_progress").value)
      if (p["file_path"] == file.string()) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return call("get_ingestion_queue").value["queue_length"] == 1 && has_progress(b); }));
  auto queue = call("get_ingestion_queue").value;
  EXPECT_EQ(queue["is_processing"], true);
  ASSERT_EQ(queue["queued_files"].size(), 1u);
  EXPECT_EQ(queue["queued_files"][0]["path"], b.string());
  EXPECT_TRUE(queue["queued_files"][0]["queued_at"].is_string());

  std::string a_id, b_id;
  for (const auto& p : call("get_ingestion_progress").value) {
    if (p["file_path"] == a.string()) a_id = p["document_id"];
    if (p["file_path"] == b.string()) b_id = p["document_id"];
  }
  ASSERT_FALSE(a_id.empty());
  ASSERT_FALSE(b_id.empty());
  auto one = call("get_ingestion_progress", json{{"documentId", b_id}}).value;
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["stage"], "queued");

  // The waiting one is cancelled; it fails when its turn comes.
  EXPECT_TRUE(call("cancel_ingestion", json{{"documentId", b_id}}).ok);
  gate.open();
  auto ra = first.get();
  auto rb = second.get();
  EXPECT_TRUE(ra.ok) << ra.error;
  EXPECT_EQ(rb.error, "Ingestion error: Ingestion cancelled");
  EXPECT_EQ(call("get_ingestion_progress").value.size(), 2u);
  EXPECT_EQ(call("get_ingestion_queue").value["is_processing"], false);
}

// When the new processing fails, the failure is the pipeline's and the rest
// of the library stays as it was.
TEST_F(IngestionCommands, ReingestWhoseProcessingFailsTouchesNothingElse) {
  fs::path keep = write("keep.md", "a document that stays");
  fs::path md = write("redo.md", "fine at first");
  ASSERT_TRUE(call("ingest_file", json{{"path", keep.string()}}).ok);
  auto first = call("ingest_file", json{{"path", md.string()}});
  ASSERT_TRUE(first.ok) << first.error;
  const nlohmann::ordered_json kept_before = call("get_documents").value;
  std::ofstream(md) << "FAILME on the second run";
  auto r = call("reingest_document", json{{"id", first.value["id"]}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("Embedding error: ", 0), 0u) << r.error;
  std::map<std::string, std::string> status_by_name;
  for (const auto& d : call("get_documents").value)
    status_by_name[fs::path(d["file_path"].get<std::string>()).filename().string()] = d["status"];
  EXPECT_EQ(status_by_name, (std::map<std::string, std::string>{{"keep.md", "completed"}, {"redo.md", "failed"}}));
  for (const auto& d : kept_before)
    if (d["file_path"] == keep.string()) {
      EXPECT_EQ(call("get_document", json{{"id", d["id"]}}).value, d);
    }
}

// A folder ingestion under way when the library is reset stops at its next
// file; the file in processing fails harmlessly.
TEST_F(IngestionCommands, ResetEndsAFolderIngestion) {
  for (const char* n : {"a.md", "b.md", "c.md"}) write(std::string("batch/") + n, std::string("text of ") + n);
  Gate gate;
  fake_.set_handler("batchEmbedContents", [&](const RecordedRequest& r) {
    gate.wait();
    return FakeGemini::default_embed(r);
  });
  auto running = std::async(std::launch::async, [&] {
    return call("ingest_directory", json{{"path", (tree_ / "batch").string()}});
  });
  ASSERT_TRUE(gate.wait_arrivals(1));
  ASSERT_TRUE(call("reset_database").ok);
  gate.open();
  auto r = running.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("Ingestion error: All files failed to ingest: ", 0), 0u) << r.error;
  EXPECT_EQ(call("get_documents").value, json::array());
  EXPECT_EQ(fake_.requests("batchEmbedContents").size(), 1u);
}

// A file that the walk had already passed to the pipeline when the reset
// came is not stored afterwards: the emptied library stays empty.
TEST_F(IngestionCommands, ResetWhileAFileIsOnItsWayKeepsTheLibraryEmpty) {
  const fs::path file = write("late/only.md", "read after the reset");
  std::optional<ingestion::PathLease> held = state_->ingestion->lease_path(file.string());
  auto running = std::async(std::launch::async, [&] {
    return call("ingest_directory", json{{"path", (tree_ / "late").string()}});
  });
  ASSERT_TRUE(eventually([&] { return state_->ingestion->lease_users(file.string()) == 2; }));
  ASSERT_TRUE(call("reset_database").ok);
  held.reset();
  auto r = running.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "Ingestion error: All files failed to ingest: " + file.string() + ": Ingestion error: Ingestion cancelled");
  EXPECT_EQ(call("get_documents").value, json::array());
  EXPECT_TRUE(fake_.requests("batchEmbedContents").empty());
}

// Memory of a walk: one listing per level up to a bound, nothing listed
// ahead in a wide tree, and a tree deeper than the bound still walked whole.
// A file added before there is a key, then a key through either command:
// the document gets its vectors in the background, without being added
// again, and says so.
class KeyAfterAFile : public IngestionCommands, public ::testing::WithParamInterface<const char*> {};

TEST_P(KeyAfterAFile, GivesTheStoredChunksTheirVectors) {
  state_->settings->write([](Settings& s) { s.gemini_api_key.reset(); });
  state_->llm_client->set(std::nullopt);
  state_->embed_stored_chunks_with_each_key(app_);
  fs::path md = write("before.md", "# Heron\n\nThe grey heron waits at the river bank for fish.");
  auto added = call("ingest_file", json{{"path", md.string()}});
  ASSERT_TRUE(added.ok) << added.error;
  EXPECT_EQ(added.value["status"], "completed");
  EXPECT_EQ(added.value["embeddings_pending"], true);
  const std::string id = added.value["id"];
  EXPECT_TRUE(fake_.requests("batchEmbedContents").empty());

  const std::string command = GetParam();
  Answer set;
  if (command == "update_settings") {
    json settings = call("get_settings").value;
    settings["gemini_api_key"] = "AIzaNew-key-1234";
    set = call(command, json{{"newSettings", settings}});
  } else {
    set = call(command, json{{"apiKey", "AIzaNew-key-1234"}});
  }
  ASSERT_TRUE(set.ok) << set.error;
  ASSERT_TRUE(app_->wait_for_event("ingestion-progress", "stage", "indexing"));
  ASSERT_TRUE(eventually([&] { return !state_->ingestion->embedding_run_active(); }));
  auto doc = call("get_document", json{{"id", id}});
  ASSERT_TRUE(doc.ok) << doc.error;
  EXPECT_EQ(doc.value["embeddings_pending"], false);
  EXPECT_EQ(call("get_documents").value.size(), 1u);
  RawDb raw(state_->app_data_dir / "tessaryn.db");
  EXPECT_EQ(raw.count("SELECT count(*) FROM vec_chunks WHERE chunk_id IN (SELECT id FROM chunks WHERE document_id = '" +
                      id + "')"),
            raw.count("SELECT count(*) FROM chunks WHERE document_id = '" + id + "'"));
  EXPECT_EQ(fake_.requests("batchEmbedContents").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Commands, KeyAfterAFile, ::testing::Values("update_settings", "validate_api_key"));

TEST(FolderWalk, MemoryStaysBoundedOverWideAndDeepTrees) {
  TempDir dir("tessaryn-walk");
  const fs::path wide = dir / "wide";
  for (int d = 0; d < 50; ++d)
    for (int f = 0; f < 40; ++f) {
      fs::create_directories(wide / std::to_string(d));
      std::ofstream(wide / std::to_string(d) / (std::to_string(f) + ".md")) << "x";
    }
  fs::path deep = dir / "deep";
  for (int level = 0; level < 3 * static_cast<int>(ingestion::FolderWalk::kMaxOpenDirs); ++level) {
    deep /= "l" + std::to_string(level);
    fs::create_directories(deep);
    std::ofstream(deep / "f.md") << "x";
  }
  struct Case {
    fs::path root;
    std::size_t files;
    std::size_t max_open;
    std::size_t max_buffered;
  };
  for (const Case& c : {Case{wide, 2000, 2, 0},
                        Case{dir / "deep", 3 * ingestion::FolderWalk::kMaxOpenDirs, ingestion::FolderWalk::kMaxOpenDirs,
                             2 * 3 * ingestion::FolderWalk::kMaxOpenDirs}}) {
    SCOPED_TRACE(c.root.string());
    ingestion::FolderWalk walk(c.root, {});
    std::size_t n = 0;
    while (auto e = walk.next()) n += e->kind == ingestion::WalkEntry::Kind::Regular;
    EXPECT_EQ(n, c.files);
    EXPECT_LE(walk.peak_open_dirs(), c.max_open);
    EXPECT_LE(walk.peak_buffered_names(), c.max_buffered);
  }
}

}  // namespace
}  // namespace tessaryn::testing
