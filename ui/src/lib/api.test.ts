// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { commands } from './api';
import type { Settings } from './types';
import { installMockBridge, type MockBridge } from '../test/mockBridge';

let bridge: MockBridge | undefined;
afterEach(() => bridge?.restore());

const settings = { gemini_api_key: '****abcd', chunk_size: 512 } as Settings;

// The argument keys the commands read; easy to get wrong as they mix id,
// documentId, folderPath and a snake_case record under newSettings.
describe('command arguments', () => {
  it.each([
    ['get_document', () => commands.getDocument('d1'), { id: 'd1' }],
    ['get_chunks_for_document', () => commands.getChunksForDocument('d1'), { documentId: 'd1' }],
    ['open_file_in_default_app', () => commands.openFileInDefaultApp('/x/a.pdf'), { path: '/x/a.pdf' }],
    ['update_settings', () => commands.updateSettings(settings), { newSettings: settings }],
    ['validate_api_key', () => commands.validateApiKey(' k '), { apiKey: ' k ' }],
    ['get_api_key_unmasked', () => commands.getApiKeyUnmasked(), {}],
    ['clear_api_key', () => commands.clearApiKey(), {}],
    ['get_watcher_status', () => commands.getWatcherStatus(), {}],
    ['add_watched_folder', () => commands.addWatchedFolder('/docs'), { folderPath: '/docs' }],
    ['remove_watched_folder', () => commands.removeWatchedFolder('/docs'), { folderPath: '/docs' }],
    ['toggle_auto_ingest', () => commands.toggleAutoIngest(false), { enabled: false }],
    [
      'update_capture_settings',
      () =>
        commands.updateCaptureSettings({
          enabled: true,
          interval_secs: 120,
          mode: 'full_screen',
          filter_mode: 'blacklist',
          app_list: ['keepassxc'],
          retention_days: 14,
          hotkey: 'Ctrl+Shift+S',
        }),
      {
        enabled: true,
        intervalSecs: 120,
        mode: 'full_screen',
        filterMode: 'blacklist',
        appList: ['keepassxc'],
        retentionDays: 14,
        hotkey: 'Ctrl+Shift+S',
      },
    ],
    ['capture_now', () => commands.captureNow(), {}],
    ['notification_window_ready', () => commands.notificationWindowReady(), {}],
    ['focus_main_window_with_highlights', () => commands.focusMainWindowWithHighlights([]), { documentIds: [] }],
  ])('%s', async (cmd, call, args) => {
    bridge = installMockBridge({ [cmd]: 'ok' });
    await expect(call()).resolves.toBe('ok');
    expect(bridge.calls).toEqual([{ cmd, args }]);
  });

  it('rejects with the command error text as a plain string', async () => {
    bridge = installMockBridge({
      validate_api_key: () => {
        throw 'Invalid API key';
      },
    });
    await expect(commands.validateApiKey('k')).rejects.toBe('Invalid API key');
  });
});
