import type { Citation } from '../lib/types';

export interface ChatViewProps {
  onCitationClick: (citation: Citation) => void;
  conversationId: string | null;
  onConversationIdChange: (id: string) => void;
  selectedDocumentIds: string[];
}

export function ChatView(_props: ChatViewProps) {
  return <div className="relative z-10 flex h-full flex-col" />;
}
