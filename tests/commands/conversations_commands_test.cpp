// The conversation commands against a real store file.
#include <gtest/gtest.h>

#include "commands_test_util.h"

namespace tessaryn::testing {
namespace {

using nlohmann::json;

class ConversationCommands : public CommandFixture {
 protected:
  std::string create(const json& args = json::object()) {
    auto a = call("create_conversation", args);
    EXPECT_TRUE(a.ok) << a.error;
    return a.ok ? a.value["id"].get<std::string>() : std::string();
  }
  void age(const std::string& id) {
    RawDb(state_->db->db_path())
        .exec("UPDATE conversations SET updated_at = '2020-01-01 00:00:00' WHERE id = '" + id + "'");
  }
};

TEST_F(ConversationCommands, CreateListRenameDelete) {
  EXPECT_EQ(call("get_conversations").value, json::array());

  auto untitled = call("create_conversation");
  ASSERT_TRUE(untitled.ok);
  EXPECT_TRUE(untitled.value["title"].is_null());
  std::vector<std::string> keys;
  for (const auto& [k, v] : untitled.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "created_at", "updated_at"}));
  EXPECT_EQ(untitled.value["created_at"], untitled.value["updated_at"]);
  const std::string first = untitled.value["id"];
  const std::string second = create({{"title", "Budget"}});
  EXPECT_NE(first, second);
  age(first);
  age(second);

  // Renaming moves the thread to the top; an empty title stays an empty title.
  ASSERT_TRUE(call("rename_conversation", {{"id", second}, {"title", ""}}).ok);
  auto listed = call("get_conversations").value;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], second);
  EXPECT_EQ(listed[0]["title"], "");
  EXPECT_EQ(call("get_conversation", {{"id", second}}).value["title"], "");

  // Unknown ids: null or empty, never an error, nothing created.
  EXPECT_TRUE(call("get_conversation", {{"id", "nope"}}).value.is_null());
  EXPECT_EQ(call("get_conversation_messages", {{"conversationId", "nope"}}).value, json::array());
  auto renamed = call("rename_conversation", {{"id", "nope"}, {"title", "x"}});
  ASSERT_TRUE(renamed.ok);
  EXPECT_TRUE(renamed.value.is_null());
  EXPECT_EQ(call("get_conversations").value.size(), 2u);

  ASSERT_TRUE(state_->db->add_message(first, Role::User, "question", {}).ok());
  ASSERT_TRUE(state_->db->add_message(first, Role::Assistant, "answer", {}).ok());
  auto messages = call("get_conversation_messages", {{"conversationId", first}}).value;
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[1]["citations"], json::array());

  for (int i = 0; i < 2; ++i) {
    auto del = call("delete_conversation", {{"id", first}});
    ASSERT_TRUE(del.ok) << del.error;
    EXPECT_TRUE(del.value.is_null());
  }
  EXPECT_TRUE(call("get_conversation", {{"id", first}}).value.is_null());
  EXPECT_EQ(call("get_conversation_messages", {{"conversationId", first}}).value, json::array());
  EXPECT_EQ(call("get_conversations").value.size(), 1u);
}

}  // namespace
}  // namespace tessaryn::testing
