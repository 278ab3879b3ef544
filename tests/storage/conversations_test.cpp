// Conversations and messages.
#include <gtest/gtest.h>

#include <thread>

#include "storage/store_test_util.h"

namespace tessaryn::testing {
namespace {

class Conversations : public ::testing::Test {
 protected:
  void SetUp() override {
    db = open_store(dir / "tessaryn.db");
    ASSERT_TRUE(db);
  }
  TempDir dir;
  std::shared_ptr<Database> db;
};

TEST_F(Conversations, CreateReadRenameDelete) {
  EXPECT_TRUE(db->list_conversations()->empty());
  auto untitled = db->create_conversation(std::nullopt);
  ASSERT_TRUE(untitled.ok());
  EXPECT_EQ(untitled->id.size(), 36u);
  EXPECT_EQ(untitled->created_at, untitled->updated_at);
  RawDb raw(dir / "tessaryn.db");
  EXPECT_FALSE(raw.scalar("SELECT title FROM conversations").has_value());
  auto got = db->get_conversation(untitled->id);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_TRUE(nlohmann::ordered_json(**got)["title"].is_null());

  ASSERT_TRUE(db->rename_conversation(untitled->id, "Named").ok());
  EXPECT_EQ(db->get_conversation(untitled->id)->value().title, "Named");

  EXPECT_FALSE(db->get_conversation("missing")->has_value());
  EXPECT_TRUE(db->rename_conversation("missing", "x").ok());
  EXPECT_TRUE(db->delete_conversation("missing").ok());
  EXPECT_TRUE(db->get_messages("missing")->empty());

  ASSERT_TRUE(db->add_message(untitled->id, Role::User, "q", {}).ok());
  ASSERT_TRUE(db->add_message(untitled->id, Role::Assistant, "a", {}).ok());
  ASSERT_TRUE(db->delete_conversation(untitled->id).ok());
  EXPECT_FALSE(db->get_conversation(untitled->id)->has_value());
  EXPECT_TRUE(db->get_messages(untitled->id)->empty());
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(Conversations, AddingAMessageMovesTheConversationFirst) {
  auto older = db->create_conversation("older");
  auto newer = db->create_conversation("newer");
  RawDb raw(dir / "tessaryn.db");
  raw.exec("UPDATE conversations SET updated_at = '2025-01-01 00:00:00' WHERE id = '" + older->id + "'");
  raw.exec("UPDATE conversations SET updated_at = '2025-01-02 00:00:00' WHERE id = '" + newer->id + "'");
  EXPECT_EQ(db->list_conversations()->front().id, newer->id);
  ASSERT_TRUE(db->add_message(older->id, Role::User, "hello", {}).ok());
  auto list = db->list_conversations();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, older->id);
}

TEST_F(Conversations, MessagesKeepCitationsAndOrder) {
  auto conv = db->create_conversation("c");
  ASSERT_TRUE(conv.ok());
  std::vector<Citation> cites = {Citation{3, "doc", "Doc", "snippet", 2, std::nullopt, 0.0325},
                                 Citation{4, "doc", "Doc", "more", std::nullopt, 61.5, 0.01}};
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    auto m = db->add_message(conv->id, i % 2 ? Role::Assistant : Role::User, "turn " + std::to_string(i),
                             i % 2 ? cites : std::vector<Citation>{});
    ASSERT_TRUE(m.ok());
    ids.push_back(m->id);
  }
  RawDb raw(dir / "tessaryn.db");
  EXPECT_EQ(raw.scalar("SELECT citations FROM messages WHERE id = '" + ids[0] + "'"), "[]");
  // A whole exchange in one second, with ids that sort against insertion.
  raw.exec("UPDATE messages SET created_at = '2025-03-01 09:30:05'");
  auto msgs = db->get_messages(conv->id);
  ASSERT_TRUE(msgs.ok());
  ASSERT_EQ(msgs->size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ((*msgs)[i].id, ids[i]);
    EXPECT_EQ((*msgs)[i].content, "turn " + std::to_string(i));
  }
  EXPECT_EQ((*msgs)[0].role, Role::User);
  EXPECT_TRUE((*msgs)[0].citations.empty());
  EXPECT_EQ((*msgs)[1].citations, cites);
  EXPECT_EQ(format_datetime((*msgs)[1].created_at), "2025-03-01T09:30:05Z");

  // Hand-edited citations come back empty; a row whose content is no text is left out.
  raw.exec("UPDATE messages SET citations = '[{\"chunk_id\":1}]' WHERE id = '" + ids[1] + "'");
  raw.exec("UPDATE messages SET content = X'41' WHERE id = '" + ids[2] + "'");
  msgs = db->get_messages(conv->id);
  ASSERT_EQ(msgs->size(), 5u);
  EXPECT_TRUE((*msgs)[1].citations.empty());
  EXPECT_EQ((*msgs)[2].id, ids[3]);
}

TEST_F(Conversations, MessageToUnknownConversationFails) {
  auto r = db->add_message("no-such-conversation", Role::User, "q", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(RawDb(dir / "tessaryn.db").count("SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(Conversations, RoleCheckAndRoleFallback) {
  auto conv = db->create_conversation("c");
  RawDb raw(dir / "tessaryn.db");
  EXPECT_NE(raw.exec("INSERT INTO messages (id, conversation_id, role, content) VALUES ('m', '" + conv->id +
                     "', 'bot', 'x')"),
            "");
  // Without the CHECK (an older file), unknown roles read as system.
  raw.exec("PRAGMA ignore_check_constraints = ON");
  ASSERT_EQ(raw.exec("INSERT INTO messages (id, conversation_id, role, content) VALUES ('m', '" + conv->id +
                     "', 'bot', 'x')"),
            "");
  auto msgs = db->get_messages(conv->id);
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_EQ((*msgs)[0].role, Role::System);
}

TEST_F(Conversations, ParallelWritersAndReaders) {
  auto conv = db->create_conversation("busy");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        EXPECT_TRUE(db->add_message(conv->id, Role::User, "m" + std::to_string(t * 100 + i), {}).ok());
        EXPECT_TRUE(db->list_conversations().ok());
        Document d = make_document("/p/" + std::to_string(t) + "/" + std::to_string(i));
        EXPECT_TRUE(db->insert_document(d).ok());
        EXPECT_TRUE(db->insert_chunks({make_chunk(d.id, 0, "shared words")}).ok());
        EXPECT_TRUE(db->search_fts("shared", 5).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(db->get_messages(conv->id)->size(), 100u);
  EXPECT_EQ(db->get_stats()->total_chunks, 100);
}

}  // namespace
}  // namespace tessaryn::testing
