#include "state/app_state.h"

#include "rag/client_slot.h"

namespace tessaryn {

void AppState::set_llm_client(const std::string& api_key) {
  // Built before the slot's lock is taken; requests under way keep their copy.
  llm::LlmClient client(api_key);
  llm_client->set(std::move(client));
}

}  // namespace tessaryn
