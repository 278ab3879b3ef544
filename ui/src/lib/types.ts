// Records as the native commands return them: snake_case field names, absent
// optionals as null, times as RFC 3339 UTC text.

export type DocumentType = 'pdf' | 'text' | 'markdown' | 'video' | 'audio' | 'image' | 'screenshot' | 'unknown';
export type DocumentStatus = 'pending' | 'processing' | 'completed' | 'failed';
export type IngestionStage = 'queued' | 'extracting' | 'chunking' | 'embedding' | 'indexing' | 'completed' | 'failed';
export type SearchType = 'vector' | 'fts' | 'hybrid';
export type Role = 'user' | 'assistant' | 'system';
export type CaptureMode = 'active_window' | 'full_screen';
export type AppFilterMode = 'none' | 'whitelist' | 'blacklist';

export type JsonObject = { [key: string]: unknown };

export interface Document {
  id: string;
  title: string;
  file_path: string;
  file_type: DocumentType;
  file_size: number;
  file_hash: string;
  mime_type: string | null;
  created_at: string;
  updated_at: string;
  ingested_at: string | null;
  status: DocumentStatus;
  error_message: string | null;
  // content_category (categorisation); source_app, window_title, resolution
  // (screenshots); anything else the pipeline stores.
  metadata: JsonObject | null;
  // Completed, but its chunks have no vectors yet (processed while no key
  // was known): found by its words only.
  embeddings_pending: boolean;
}

export interface Chunk {
  id: number;
  document_id: string;
  chunk_index: number;
  content: string;
  token_count: number;
  start_offset: number | null;
  end_offset: number | null;
  page_number: number | null;
  timestamp_start: number | null; // seconds into a media file
  timestamp_end: number | null;
  metadata: JsonObject | null;
  created_at: string;
}

export interface Conversation {
  id: string;
  title: string | null;
  created_at: string;
  updated_at: string;
}

export interface Citation {
  chunk_id: number;
  document_id: string;
  document_title: string;
  content_snippet: string;
  page_number: number | null;
  timestamp: number | null; // seconds
  relevance_score: number;
}

export interface Message {
  id: string;
  conversation_id: string;
  role: Role;
  content: string;
  citations: Citation[];
  created_at: string;
}

export interface RetrievedChunk {
  chunk_id: number;
  document_id: string;
  document_title: string;
  content: string;
  page_number: number | null;
  timestamp: number | null;
  relevance_score: number;
  search_type: SearchType;
}

export interface RagResponse {
  answer: string;
  citations: Citation[];
  sources: RetrievedChunk[];
  conversation_id: string;
}

// What the source panel shows: built by the main window from a citation or a
// document.
export type SourceRef = RetrievedChunk;

export interface IngestionProgress {
  document_id: string;
  file_path: string;
  stage: IngestionStage;
  progress: number; // 0.0 to 1.0
  message: string;
}

export interface IngestionStats {
  total_documents: number;
  completed_documents: number;
  failed_documents: number;
  pending_documents: number;
  processing_documents: number;
  total_chunks: number;
  total_size_bytes: number;
}

export interface Settings {
  gemini_api_key: string | null; // masked by get_settings
  embedding_model: string;
  ingestion_model: string;
  reasoning_model: string;
  chunk_size: number;
  chunk_overlap: number;
  max_context_chunks: number;
  video_segment_duration: number;
  keyframe_interval: number;
  watched_folders: string[];
  auto_ingest_enabled: boolean;
  screen_capture_enabled: boolean;
  capture_interval_secs: number;
  capture_mode: string;
  capture_app_filter: string;
  capture_app_list: string[];
  capture_retention_days: number;
  capture_hotkey: string;
}

export interface WatcherStatus {
  is_running: boolean;
  watched_folders: string[];
  auto_ingest_enabled: boolean;
  // Configured folders the running watcher does not wholly watch, with why.
  unwatched?: { folder: string; error: string }[];
}

export interface CaptureStatus {
  enabled: boolean;
  scheduler_running: boolean;
  paused: boolean;
  mode: CaptureMode;
  interval_secs: number;
  capture_count: number;
  last_capture: string | null;
  hotkey: string;
}

export interface WindowInfo {
  process_name: string;
  window_title: string;
  is_foreground: boolean;
}

// The capture panel's values for update_capture_settings.
export interface CaptureSettingsInput {
  enabled: boolean;
  interval_secs: number;
  mode: string;
  filter_mode: string;
  app_list: string[];
  retention_days: number;
  hotkey: string;
}

export interface RelatedDocument {
  id: string;
  title: string;
  similarity: number;
}

// camelCase members: this record is written that way by the native side.
export interface NotificationContent {
  title: string;
  message: string;
  documentId?: string;
  relatedDocuments?: RelatedDocument[];
}

// [document id, category]
export type CategoryPair = [string, string];

// Payloads of the capture events.
export interface CaptureEventPayload {
  document_id: string;
  file_path: string;
  source_app: string | null;
  window_title: string | null;
  generated_title: string | null;
}

export interface CaptureErrorPayload {
  error: string;
  source_app: string | null;
}
