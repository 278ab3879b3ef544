#include "commands/conversations.h"

#include "database/database.h"

namespace tessaryn::commands {

namespace {

Reply get_conversations_cmd(const Call& c) { return reply(c.state->db->list_conversations()); }

Reply get_conversation_cmd(const Call& c) {
  TRY_ASSIGN(id, c.args.text("id"));
  TRY_ASSIGN(conversation, c.state->db->get_conversation(id));
  return json_or_null(conversation);
}

Reply get_conversation_messages_cmd(const Call& c) {
  TRY_ASSIGN(id, c.args.text("conversationId"));
  return reply(c.state->db->get_messages(id));
}

Reply create_conversation_cmd(const Call& c) {
  TRY_ASSIGN(title, c.args.optional_text("title"));
  return reply(c.state->db->create_conversation(title));
}

Reply delete_conversation_cmd(const Call& c) {
  TRY_ASSIGN(id, c.args.text("id"));
  return reply(c.state->db->delete_conversation(id));
}

Reply rename_conversation_cmd(const Call& c) {
  TRY_ASSIGN(id, c.args.text("id"));
  TRY_ASSIGN(title, c.args.text("title"));
  return reply(c.state->db->rename_conversation(id, title));
}

const CommandSpec kConversationsCommands[] = {
    {"get_conversations", kNeedsState, get_conversations_cmd},
    {"get_conversation", kNeedsState, get_conversation_cmd},
    {"get_conversation_messages", kNeedsState, get_conversation_messages_cmd},
    {"create_conversation", kNeedsState, create_conversation_cmd},
    {"delete_conversation", kNeedsState, delete_conversation_cmd},
    {"rename_conversation", kNeedsState, rename_conversation_cmd},
};

}  // namespace

std::span<const CommandSpec> conversation_commands() { return kConversationsCommands; }

}  // namespace tessaryn::commands
