import { memo, useCallback, useEffect, useRef, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { queryKeys } from '../lib/api';
import { useHideOnClose, useNativeEvent } from '../lib/events';
import { ProgressStore } from '../lib/progress';
import {
  DELETE_DOCUMENT,
  RESET_DATABASE,
  forgetDocument,
  noteIngestionProgress,
  useLibraryRefresher,
  useMutationSucceeded,
  useSettings,
} from '../lib/queries';
import { useToastStack } from '../lib/toasts';
import type {
  CaptureErrorPayload,
  CaptureEventPayload,
  Citation,
  Document,
  IngestionProgress,
  SourceRef,
} from '../lib/types';
import { ChatView } from './ChatView';
import { HelpModal } from './HelpModal';
import { SettingsModal } from './SettingsModal';
import { Sidebar, type LibraryMode } from './Sidebar';
import { SourceViewer } from './SourceViewer';
import { StoreNotice } from './StoreNotice';
import { ToastStack } from './ToastStack';

const NO_IDS: string[] = [];

export const HIGHLIGHT_MS = 5_000;

// Drawn again only when what they show changes, not on every progress event.
const Chat = memo(ChatView);
const Source = memo(SourceViewer);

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
  // Kept outside the state here: an import's records draw only the
  // processing list, not this whole tree.
  const [progress] = useState(() => new ProgressStore());
  useEffect(() => () => progress.dispose(), [progress]);
  const [highlighted, setHighlighted] = useState<string[]>([]);
  const [conversationId, setConversationId] = useState<string | null>(null);
  // Bumped for each new chat: the chat is drawn afresh, also when no
  // conversation was current (after a first question that failed, or one
  // still under way).
  const [chat, setChat] = useState(0);
  const [selectedDocs, setSelectedDocs] = useState<string[]>([]);
  const [libraryMode, setLibraryMode] = useState<LibraryMode>('all');
  const toasts = useToastStack();
  const pendingCaptureToast = useRef<string | null>(null);

  useHideOnClose();

  // No key stored: open the settings, each time the record loads or changes.
  const settings = useSettings().data;
  useEffect(() => {
    if (settings && !settings.gemini_api_key) setSettingsOpen(true);
  }, [settings]);

  // The events of an import, a removal or a capture reload the library at
  // most once every 2 s.
  const library = useLibraryRefresher();
  useNativeEvent<IngestionProgress>('ingestion-progress', ({ payload }) => {
    progress.report(payload);
    noteIngestionProgress(client, payload);
    if (payload.stage === 'completed') library.document(payload.document_id);
  });
  useNativeEvent('ingestion-progress-cleared', () => progress.clear());
  // The file the watcher took: that document's row, or the whole list when
  // the event does not say which.
  useNativeEvent<{ id?: unknown } | null>('auto-ingest-complete', ({ payload }) => {
    if (payload && typeof payload.id === 'string' && payload.id !== '') library.document(payload.id);
    else library.all();
  });
  const closeDocument = useCallback((id: string) => setSource((s) => (s && s.document_id === id ? null : s)), []);
  useNativeEvent<string>('document-deleted', ({ payload }) => {
    if (typeof payload !== 'string') {
      library.all();
      return;
    }
    library.removed(payload);
    forgetDocument(client, payload);
    closeDocument(payload);
  });
  useMutationSucceeded<string>(DELETE_DOCUMENT, closeDocument);
  // The capture's document, or the whole list when the event does not say.
  const captured = (payload: CaptureEventPayload | null) => {
    if (payload && typeof payload.document_id === 'string' && payload.document_id !== '')
      library.document(payload.document_id);
    else library.all();
  };
  useNativeEvent<CaptureEventPayload | null>('capture-started', ({ payload }) => {
    captured(payload);
    pendingCaptureToast.current = toasts.add('info', 'Processing screenshot...');
  });
  const settleCapture = () => {
    if (pendingCaptureToast.current) toasts.dismiss(pendingCaptureToast.current);
    pendingCaptureToast.current = null;
  };
  useNativeEvent<CaptureEventPayload | null>('capture-complete', ({ payload }) => {
    captured(payload);
    settleCapture();
    const title = payload?.generated_title;
    toasts.add(
      'success',
      typeof title === 'string' && title !== '' ? `Indexed: ${title}` : 'Screenshot captured and indexed',
    );
  });
  useNativeEvent<CaptureErrorPayload | null>('capture-error', ({ payload }) => {
    settleCapture();
    toasts.add('error', `Capture failed: ${payload?.error ?? ''}`);
  });
  const addToast = toasts.add;
  const addFailed = useCallback((message: string) => addToast('error', message), [addToast]);
  useNativeEvent<string[]>('highlight-documents', ({ payload }) => {
    setHighlighted(Array.isArray(payload) ? payload : []);
    setTimeout(() => setHighlighted([]), HIGHLIGHT_MS);
  });

  const adoptConversation = useCallback(
    (id: string) => {
      setConversationId(id);
      void client.invalidateQueries({ queryKey: queryKeys.conversations });
    },
    [client],
  );

  // Stable callbacks: the sidebar's rows and the chat's bubbles are memoised
  // and must not all redraw on every progress event or keystroke.
  const openSettings = useCallback(() => setSettingsOpen(true), []);
  const openHelp = useCallback(() => setHelpOpen(true), []);
  const openDocument = useCallback((d: Document) => setSource(sourceFromDocument(d)), []);
  const openCitation = useCallback((c: Citation) => setSource(sourceFromCitation(c)), []);
  const newConversation = useCallback(() => {
    setConversationId(null);
    setChat((n) => n + 1);
  }, []);
  // Everything shown came from the store that is gone: a new chat, no source.
  useMutationSucceeded<void>(RESET_DATABASE, () => {
    newConversation();
    setSource(null);
  });
  const closeSource = useCallback(() => setSource(null), []);
  const filter = libraryMode === 'selected' ? selectedDocs : NO_IDS;

  return (
    <div className="relative flex h-screen overflow-hidden bg-slate-900">
      <div className="ambient-bg">
        <div className="ambient-drift">
          <div className="glow glow-1" />
          <div className="glow glow-2" />
          <div className="glow glow-3" />
        </div>
      </div>
      <div className="orb orb-1" />
      <div className="orb orb-2" />
      <Sidebar
        onSettingsClick={openSettings}
        onHelpClick={openHelp}
        ingestionProgress={progress}
        onDocumentClick={openDocument}
        highlightedDocIds={highlighted}
        currentConversationId={conversationId}
        onConversationSelect={setConversationId}
        onNewConversation={newConversation}
        selectedDocumentIds={selectedDocs}
        onDocumentSelectionChange={setSelectedDocs}
        libraryMode={libraryMode}
        onLibraryModeChange={setLibraryMode}
        onAddFailed={addFailed}
      />
      <main className="relative flex min-w-0 flex-1">
        <div className={`h-full min-w-0 transition-all duration-300 ${source ? 'w-1/2' : 'w-full'}`}>
          <Chat
            key={chat}
            onCitationClick={openCitation}
            conversationId={conversationId}
            onConversationIdChange={adoptConversation}
            selectedDocumentIds={filter}
          />
        </div>
        {source && (
          <div className="animate-slide-in relative z-10 h-full w-1/2 min-w-0 border-l border-slate-700">
            <Source source={source} onClose={closeSource} />
          </div>
        )}
      </main>
      {settingsOpen && <SettingsModal onClose={() => setSettingsOpen(false)} />}
      {helpOpen && <HelpModal onClose={() => setHelpOpen(false)} />}
      <StoreNotice />
      <ToastStack toasts={toasts.toasts} onDismiss={toasts.dismiss} />
    </div>
  );
}
