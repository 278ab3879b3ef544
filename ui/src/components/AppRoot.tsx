import { useCallback, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { queryKeys } from '../lib/api';
import type { Citation, Document, IngestionProgress, SourceRef } from '../lib/types';
import { ChatView } from './ChatView';
import { HelpModal } from './HelpModal';
import { SettingsModal } from './SettingsModal';
import { Sidebar, type LibraryMode } from './Sidebar';
import { SourceViewer } from './SourceViewer';

export function sourceFromCitation(c: Citation): SourceRef {
  return {
    chunk_id: c.chunk_id,
    document_id: c.document_id,
    document_title: c.document_title,
    content: c.content_snippet,
    page_number: c.page_number,
    timestamp: c.timestamp,
    relevance_score: c.relevance_score,
    search_type: 'hybrid',
  };
}

export function sourceFromDocument(d: Document): SourceRef {
  return {
    chunk_id: 0,
    document_id: d.id,
    document_title: d.title,
    content: '',
    page_number: 1,
    timestamp: null,
    relevance_score: 1,
    search_type: 'hybrid',
  };
}

// The main window: sidebar, chat and source panel, with the shared state.
export function AppRoot() {
  const client = useQueryClient();
  const [source, setSource] = useState<SourceRef | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [helpOpen, setHelpOpen] = useState(false);
  const [progress] = useState<IngestionProgress[]>([]);
  const [highlighted] = useState<string[]>([]);
  const [conversationId, setConversationId] = useState<string | null>(null);
  const [selectedDocs, setSelectedDocs] = useState<string[]>([]);
  const [libraryMode, setLibraryMode] = useState<LibraryMode>('all');

  const adoptConversation = useCallback(
    (id: string) => {
      setConversationId(id);
      void client.invalidateQueries({ queryKey: queryKeys.conversations });
    },
    [client],
  );

  return (
    <div className="relative flex h-screen overflow-hidden bg-slate-900">
      <div className="ambient-bg" />
      <div className="orb orb-1" />
      <div className="orb orb-2" />
      <Sidebar
        onSettingsClick={() => setSettingsOpen(true)}
        onHelpClick={() => setHelpOpen(true)}
        ingestionProgress={progress}
        onDocumentClick={(d) => setSource(sourceFromDocument(d))}
        highlightedDocIds={highlighted}
        currentConversationId={conversationId}
        onConversationSelect={setConversationId}
        onNewConversation={() => setConversationId(null)}
        selectedDocumentIds={selectedDocs}
        onDocumentSelectionChange={setSelectedDocs}
        libraryMode={libraryMode}
        onLibraryModeChange={setLibraryMode}
      />
      <main className="relative flex min-w-0 flex-1">
        <div className={`h-full min-w-0 transition-all duration-300 ${source ? 'w-1/2' : 'w-full'}`}>
          <ChatView
            onCitationClick={(c) => setSource(sourceFromCitation(c))}
            conversationId={conversationId}
            onConversationIdChange={adoptConversation}
            selectedDocumentIds={libraryMode === 'selected' ? selectedDocs : []}
          />
        </div>
        {source && (
          <div className="animate-slide-in relative z-10 h-full w-1/2 min-w-0 border-l border-slate-700">
            <SourceViewer source={source} onClose={() => setSource(null)} />
          </div>
        )}
      </main>
      {settingsOpen && <SettingsModal onClose={() => setSettingsOpen(false)} />}
      {helpOpen && <HelpModal onClose={() => setHelpOpen(false)} />}
    </div>
  );
}
