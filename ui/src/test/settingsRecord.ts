// A settings record as get_settings returns it, with the program's defaults.
import type { CaptureStatus, Settings } from '../lib/types';

export function settingsRecord(overrides: Partial<Settings> = {}): Settings {
  return {
    gemini_api_key: null,
    embedding_model: 'gemini-embedding-001',
    ingestion_model: 'gemini-2.0-flash',
    reasoning_model: 'gemini-2.0-flash',
    chunk_size: 512,
    chunk_overlap: 50,
    max_context_chunks: 20,
    video_segment_duration: 300,
    keyframe_interval: 0.2,
    watched_folders: [],
    auto_ingest_enabled: false,
    screen_capture_enabled: false,
    capture_interval_secs: 60,
    capture_mode: 'active_window',
    capture_app_filter: 'none',
    capture_app_list: [],
    capture_retention_days: 7,
    capture_hotkey: 'Ctrl+Shift+S',
    ...overrides,
  };
}

// The capture status of a program that is not capturing, with the defaults.
export const STOPPED_CAPTURE: CaptureStatus = {
  enabled: false,
  scheduler_running: false,
  paused: false,
  mode: 'active_window',
  interval_secs: 60,
  capture_count: 0,
  last_capture: null,
  hotkey: 'Ctrl+Shift+S',
};
