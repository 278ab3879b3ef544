// The native commands the interface calls, with their argument keys exactly
// as the commands read them, the query keys of the one cache, and the cache.
import { QueryClient, focusManager } from '@tanstack/react-query';
import { invoke } from './bridge';
import type {
  CaptureSettingsInput,
  CaptureStatus,
  CategoryPair,
  Chunk,
  Conversation,
  Document,
  IngestionStats,
  Message,
  NotificationContent,
  RagResponse,
  Settings,
  WatcherStatus,
  WindowInfo,
} from './types';

// Absent (undefined) arguments are left out of the object by `invoke`.
export const commands = {
  // documents and totals
  getDocuments: () => invoke<Document[]>('get_documents'),
  getDocument: (id: string) => invoke<Document | null>('get_document', { id }),
  deleteDocument: (id: string) => invoke<null>('delete_document', { id }),
  getChunksForDocument: (documentId: string) => invoke<Chunk[]>('get_chunks_for_document', { documentId }),
  getIngestionStats: () => invoke<IngestionStats>('get_ingestion_stats'),
  resetDatabase: () => invoke<null>('reset_database'),
  openFileInDefaultApp: (path: string) => invoke<null>('open_file_in_default_app', { path }),
  categorizeAllDocuments: () => invoke<CategoryPair[]>('categorize_all_documents'),

  // conversations and questions
  getConversations: () => invoke<Conversation[]>('get_conversations'),
  getConversationMessages: (conversationId: string) =>
    invoke<Message[]>('get_conversation_messages', { conversationId }),
  deleteConversation: (id: string) => invoke<null>('delete_conversation', { id }),
  queryWithSources: (a: { query: string; conversationId?: string; maxChunks?: number; documentIds?: string[] }) =>
    invoke<RagResponse>('query_with_sources', {
      query: a.query,
      conversationId: a.conversationId,
      maxChunks: a.maxChunks,
      documentIds: a.documentIds,
    }),

  // ingestion
  ingestFile: (path: string) => invoke<Document>('ingest_file', { path }),
  ingestDirectory: (path: string, recursive?: boolean) => invoke<Document[]>('ingest_directory', { path, recursive }),
  reingestDocument: (id: string) => invoke<Document>('reingest_document', { id }),

  // watched folders
  getWatcherStatus: () => invoke<WatcherStatus>('get_watcher_status'),
  addWatchedFolder: (folderPath: string) => invoke<null>('add_watched_folder', { folderPath }),
  removeWatchedFolder: (folderPath: string) => invoke<null>('remove_watched_folder', { folderPath }),
  toggleAutoIngest: (enabled: boolean) => invoke<null>('toggle_auto_ingest', { enabled }),

  // settings and key
  getSettings: () => invoke<Settings>('get_settings'),
  updateSettings: (newSettings: Settings) => invoke<null>('update_settings', { newSettings }),
  validateApiKey: (apiKey: string) => invoke<boolean>('validate_api_key', { apiKey }),
  getApiKeyUnmasked: () => invoke<string | null>('get_api_key_unmasked'),
  clearApiKey: () => invoke<null>('clear_api_key'),

  // screen capture
  startScreenCapture: () => invoke<null>('start_screen_capture'),
  stopScreenCapture: () => invoke<null>('stop_screen_capture'),
  captureNow: () => invoke<string>('capture_now'),
  getCaptureStatus: () => invoke<CaptureStatus>('get_capture_status'),
  getRunningApplications: () => invoke<WindowInfo[]>('get_running_applications'),
  updateCaptureSettings: (s: CaptureSettingsInput) =>
    invoke<null>('update_capture_settings', {
      enabled: s.enabled,
      intervalSecs: s.interval_secs,
      mode: s.mode,
      filterMode: s.filter_mode,
      appList: s.app_list,
      retentionDays: s.retention_days,
      hotkey: s.hotkey,
    }),
  pauseScreenCapture: () => invoke<null>('pause_screen_capture'),
  resumeScreenCapture: () => invoke<null>('resume_screen_capture'),
  cleanupOldCaptures: () => invoke<number>('cleanup_old_captures'),

  // pop-ups and the main window
  notificationWindowReady: () => invoke<NotificationContent>('notification_window_ready'),
  focusMainWindow: () => invoke<null>('focus_main_window'),
  focusMainWindowWithHighlights: (documentIds: string[]) =>
    invoke<null>('focus_main_window_with_highlights', { documentIds }),
};

// Query keys. Invalidating a key marks every entry whose key begins with it.
export const queryKeys = {
  documents: ['documents'] as const,
  document: (id: string) => ['document', id] as const,
  chunks: (documentId: string) => ['chunks', documentId] as const,
  allChunks: ['chunks'] as const,
  stats: ['stats'] as const,
  conversations: ['conversations'] as const,
  conversationMessages: (conversationId: string) => ['conversationMessages', conversationId] as const,
  settings: ['settings'] as const,
  watcherStatus: ['watcher-status'] as const,
  captureStatus: ['captureStatus'] as const,
  runningApps: ['runningApps'] as const,
};

export const STALE_MS = 60_000;
export const LIST_REFRESH_MS = 30_000;

// WebKitGTK flips visibilitychange only on hide and show; Alt-Tab back to the
// window is a plain focus event, which should refetch stale data too.
function installFocusListener() {
  focusManager.setEventListener((handleFocus) => {
    if (typeof window === 'undefined' || !window.addEventListener) return undefined;
    const onChange = () => handleFocus();
    window.addEventListener('visibilitychange', onChange, false);
    window.addEventListener('focus', onChange, false);
    return () => {
      window.removeEventListener('visibilitychange', onChange);
      window.removeEventListener('focus', onChange);
    };
  });
}

// networkMode 'always': the default would pause every query and mutation
// (adding files included) once the system reports being offline, although
// the page only talks to its own process.
export function createQueryClient(): QueryClient {
  installFocusListener();
  return new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: STALE_MS,
        retry: 1,
        retryDelay: 1_000,
        refetchOnWindowFocus: true,
        gcTime: 5 * 60_000,
        refetchIntervalInBackground: false,
        networkMode: 'always',
      },
      mutations: { retry: false, networkMode: 'always' },
    },
  });
}
