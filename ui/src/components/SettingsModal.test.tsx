// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { QueryClientProvider, type QueryClient } from '@tanstack/react-query';
import { createQueryClient, queryKeys } from '../lib/api';
import type { Settings, WatcherStatus } from '../lib/types';
import type { Reply } from '../test/mockBridge';
import { windowSuite } from '../test/world';
import { STOPPED_CAPTURE, settingsRecord } from '../test/settingsRecord';
import { API_KEY_PAGE } from '../lib/settingsForm';
import { SettingsModal } from './SettingsModal';

const KEY = 'AIzaSyD-secret-key-7890';
type Args = Record<string, unknown>;

const suite = windowSuite();

// A native side that keeps its settings and watcher status between calls.
function nativeSide(initial: Partial<Settings> = {}, extra: Record<string, Reply> = {}) {
  let stored = settingsRecord(initial);
  let clearKey: string | null = null;
  const status = (): WatcherStatus => ({
    is_running: stored.auto_ingest_enabled && stored.watched_folders.length > 0,
    watched_folders: [...stored.watched_folders],
    auto_ingest_enabled: stored.auto_ingest_enabled,
  });
  const replies: Record<string, Reply> = {
    get_settings: () => ({ ...stored }),
    get_watcher_status: () => status(),
    get_api_key_unmasked: () => clearKey,
    update_settings: ({ newSettings }: Args) => {
      stored = { ...(newSettings as Settings), watched_folders: stored.watched_folders };
      return null;
    },
    validate_api_key: ({ apiKey }: Args) => {
      clearKey = apiKey as string;
      stored = { ...stored, gemini_api_key: '****' + clearKey.slice(-4) };
      return true;
    },
    clear_api_key: () => {
      clearKey = null;
      stored = { ...stored, gemini_api_key: null };
      return null;
    },
    add_watched_folder: ({ folderPath }: Args) => {
      if (!stored.watched_folders.includes(folderPath as string))
        stored = { ...stored, watched_folders: [...stored.watched_folders, folderPath as string] };
      return null;
    },
    remove_watched_folder: ({ folderPath }: Args) => {
      stored = { ...stored, watched_folders: stored.watched_folders.filter((f) => f !== folderPath) };
      return null;
    },
    toggle_auto_ingest: ({ enabled }: Args) => {
      stored = { ...stored, auto_ingest_enabled: enabled as boolean };
      return null;
    },
    reset_database: () => {
      stored = { ...stored, watched_folders: [], auto_ingest_enabled: false };
      return null;
    },
    get_capture_status: STOPPED_CAPTURE,
    get_running_applications: [],
    ...extra,
  };
  return {
    replies,
    setClearKey: (k: string | null) => (clearKey = k),
    stored: () => stored,
  };
}

function renderModal(replies: Record<string, Reply>, client: QueryClient = createQueryClient()) {
  suite.install(replies);
  const onClose = vi.fn();
  render(
    <QueryClientProvider client={client}>
      <SettingsModal onClose={onClose} />
    </QueryClientProvider>,
  );
  return { onClose, client, bridge: suite.bridge };
}

const keyField = () => screen.getByLabelText('Gemini API Key') as HTMLInputElement;
const tab = (name: RegExp) => fireEvent.click(screen.getByRole('tab', { name }));
const button = (name: string | RegExp) => screen.getByRole('button', { name });

async function loaded() {
  await waitFor(() => expect(screen.queryByRole('status')).toBeNull());
  await waitFor(() => expect(suite.bridge.callsOf('get_settings').length).toBeGreaterThan(0));
}

// Places outside the key field where a text could show in the page: text
// nodes and every attribute of every other element.
function keyOutsideItsField(key: string): string[] {
  const found: string[] = [];
  const field = document.getElementById('api-key');
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  while (walker.nextNode()) if (walker.currentNode.textContent?.includes(key)) found.push('text');
  for (const el of Array.from(document.body.querySelectorAll('*'))) {
    if (el === field) continue;
    for (const a of Array.from(el.attributes)) if (a.value.includes(key)) found.push(`${el.tagName}@${a.name}`);
  }
  return found;
}

function consoleSpies() {
  return {
    error: vi.spyOn(console, 'error').mockImplementation(() => {}),
    log: vi.spyOn(console, 'log').mockImplementation(() => {}),
    warn: vi.spyOn(console, 'warn').mockImplementation(() => {}),
  };
}

function loggedAnywhere(spies: ReturnType<typeof consoleSpies>, text: string): boolean {
  return [spies.error, spies.log, spies.warn].some((s) =>
    s.mock.calls.some((args) => args.some((a) => String(a).includes(text))),
  );
}

describe('SettingsModal: the key', () => {
  it('shows a stored key masked, reveals it only on request and hides it again', async () => {
    const spies = consoleSpies();
    const native = nativeSide({ gemini_api_key: '****7890' });
    native.setClearKey(KEY);
    renderModal(native.replies);
    await waitFor(() => expect(keyField().value).toBe('****7890'));
    expect(keyField().type).toBe('password');
    expect(suite.bridge.callsOf('get_api_key_unmasked')).toHaveLength(0);
    expect(button('Validate')).toHaveProperty('disabled', true);

    fireEvent.click(screen.getByTitle('Show API key'));
    await waitFor(() => expect(keyField().value).toBe(KEY));
    expect(keyField().type).toBe('text');
    expect(suite.bridge.callsOf('get_api_key_unmasked')).toHaveLength(1);
    expect(keyOutsideItsField(KEY)).toEqual([]);

    fireEvent.click(screen.getByTitle('Hide API key'));
    expect(keyField().type).toBe('password');
    expect(keyField().value).toBe(KEY);
    // The text no longer begins with the mask: no toggle.
    expect(screen.queryByTitle('Show API key')).toBeNull();
    expect(keyOutsideItsField(KEY)).toEqual([]);
    expect(loggedAnywhere(spies, KEY)).toBe(false);
  });

  it('a short key arrives as the mask alone and reveals whole', async () => {
    const native = nativeSide({ gemini_api_key: '****' });
    native.setClearKey('abc12345');
    renderModal(native.replies);
    await waitFor(() => expect(keyField().value).toBe('****'));
    fireEvent.click(screen.getByTitle('Show API key'));
    await waitFor(() => expect(keyField().value).toBe('abc12345'));
  });

  it('without a stored key: empty field, no toggle, no remove row; Validate once a text is typed', async () => {
    renderModal(nativeSide().replies);
    await loaded();
    expect(keyField().value).toBe('');
    expect(screen.queryByTitle('Show API key')).toBeNull();
    expect(screen.queryByText('Remove API Key')).toBeNull();
    expect(button('Validate')).toHaveProperty('disabled', true);
    fireEvent.change(keyField(), { target: { value: '   ' } });
    expect(button('Validate')).toHaveProperty('disabled', true);
    expect(screen.getByText('Remove API Key')).toBeTruthy();
    fireEvent.change(keyField(), { target: { value: ' x ' } });
    expect(button('Validate')).toHaveProperty('disabled', false);
  });

  it('validates the key as typed, then shows it masked from the reloaded settings', async () => {
    const native = nativeSide();
    renderModal(native.replies);
    await loaded();
    fireEvent.change(keyField(), { target: { value: `  ${KEY} ` } });
    fireEvent.click(button('Validate'));
    await screen.findByText('API key is valid and working');
    expect(suite.bridge.callsOf('validate_api_key')).toEqual([{ apiKey: `  ${KEY} ` }]);
    await waitFor(() => expect(keyField().value).toBe('****890 '));
    expect(keyField().type).toBe('password');
  });

  it('shows a failed validation with its text, never with the key in it', async () => {
    const spies = consoleSpies();
    const native = nativeSide(
      {},
      {
        validate_api_key: ({ apiKey }: Args) => {
          throw `LLM API error: API error 400 Bad Request: key ${apiKey as string} not valid`;
        },
      },
    );
    renderModal(native.replies);
    await loaded();
    fireEvent.change(keyField(), { target: { value: KEY } });
    fireEvent.click(button('Validate'));
    const box = await screen.findByRole('alert');
    expect(box.textContent).toBe('LLM API error: API error 400 Bad Request: key **** not valid');
    expect(keyField().value).toBe(KEY);
    expect(keyOutsideItsField(KEY)).toEqual([]);
    expect(spies.error).toHaveBeenCalledWith(
      'API key validation failed:',
      'LLM API error: API error 400 Bad Request: key **** not valid',
    );
    expect(loggedAnywhere(spies, KEY)).toBe(false);

    // A new run hides the last outcome until it ends.
    let finish: (v: unknown) => void = () => {};
    suite.bridge.reply('validate_api_key', () => new Promise((r) => (finish = r)));
    fireEvent.click(button('Validate'));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    expect(button('Validate')).toHaveProperty('disabled', true);
    await act(async () => finish(true));
    await screen.findByText('API key is valid and working');
  });

  it('a rejection without a text shows the fallback', async () => {
    consoleSpies();
    const native = nativeSide(
      {},
      {
        validate_api_key: () => {
          throw { code: 1 };
        },
      },
    );
    renderModal(native.replies);
    await loaded();
    fireEvent.change(keyField(), { target: { value: KEY } });
    fireEvent.click(button('Validate'));
    expect((await screen.findByRole('alert')).textContent).toBe(
      'API key validation failed. Please check your key and try again.',
    );
  });

  it('a typed, unsaved key is lost when the settings reload', async () => {
    const native = nativeSide({ gemini_api_key: '****7890' });
    renderModal(native.replies);
    await waitFor(() => expect(keyField().value).toBe('****7890'));
    fireEvent.change(keyField(), { target: { value: 'typed-but-not-saved' } });
    tab(/Sync/);
    fireEvent.click(await screen.findByRole('switch', { name: 'Auto-Import Files' }));
    await waitFor(() => expect(suite.bridge.callsOf('toggle_auto_ingest')).toEqual([{ enabled: true }]));
    const sw = screen.getByRole('switch', { name: 'Auto-Import Files' });
    await waitFor(() => expect(sw.getAttribute('aria-checked')).toBe('true'));
    tab(/API/);
    expect(keyField().value).toBe('****7890');
  });

  it('removes the key after confirmation; a failure leaves the confirmation open', async () => {
    const spies = consoleSpies();
    const native = nativeSide({ gemini_api_key: '****7890' });
    const failing = { clear_api_key: () => Promise.reject('IO error: read-only file system') };
    renderModal({ ...native.replies, ...failing });
    await waitFor(() => expect(keyField().value).toBe('****7890'));
    fireEvent.click(button('Remove'));
    fireEvent.click(button('Confirm'));
    await waitFor(() =>
      expect(spies.error).toHaveBeenCalledWith('Failed to remove API key:', 'IO error: read-only file system'),
    );
    expect(button('Confirm')).toBeTruthy();
    expect(keyField().value).toBe('****7890');

    suite.bridge.reply('clear_api_key', native.replies.clear_api_key);
    fireEvent.click(button('Confirm'));
    await waitFor(() => expect(keyField().value).toBe(''));
    expect(screen.queryByText('Remove API Key')).toBeNull();
    expect(suite.bridge.callsOf('clear_api_key')).toHaveLength(2);
  });

  it('a failed reveal leaves the field masked', async () => {
    const spies = consoleSpies();
    renderModal(
      nativeSide({ gemini_api_key: '****7890' }, { get_api_key_unmasked: () => Promise.reject('boom') }).replies,
    );
    await waitFor(() => expect(keyField().value).toBe('****7890'));
    fireEvent.click(screen.getByTitle('Show API key'));
    await waitFor(() => expect(spies.error).toHaveBeenCalledWith('Failed to get API key:', 'boom'));
    expect(keyField().value).toBe('****7890');
    expect(keyField().type).toBe('password');
  });

  it('opens the key page in the browser through the shell', async () => {
    renderModal(nativeSide().replies);
    await loaded();
    const link = screen.getByText('Google AI Studio');
    const notPrevented = fireEvent.click(link);
    expect(notPrevented).toBe(false);
    expect(suite.bridge.shellOpen).toHaveBeenCalledWith(API_KEY_PAGE);
  });
});

describe('SettingsModal: Save Changes', () => {
  async function editAdvanced(values: Record<string, string>) {
    tab(/Advanced/);
    for (const [label, v] of Object.entries(values)) {
      fireEvent.change(screen.getByLabelText(label), { target: { value: v } });
    }
  }

  it('sends the loaded record with the edits and the key, then adds pending folders in order and closes', async () => {
    const native = nativeSide({ gemini_api_key: '****7890', watched_folders: ['/w'], chunk_overlap: 0 });
    const order: string[] = [];
    let releaseFirst: () => void = () => {};
    const { onClose } = renderModal({
      ...native.replies,
      update_settings: (a: Args) => {
        order.push('update');
        return (native.replies.update_settings as (x: Args) => unknown)(a);
      },
      add_watched_folder: (a: Args) => {
        order.push(`add ${a.folderPath as string}`);
        if (a.folderPath === '/a') return new Promise((r) => (releaseFirst = () => r(null)));
        return null;
      },
    });
    await waitFor(() => expect(keyField().value).toBe('****7890'));
    tab(/Sync/);
    suite.bridge.dialogOpen.mockResolvedValueOnce('/a').mockResolvedValueOnce('/b');
    fireEvent.click(button('Add Folder'));
    await screen.findByText('/a');
    fireEvent.click(button('Add Folder'));
    await screen.findByText('/b');
    await editAdvanced({ 'Chunk Size (tokens)': '800', 'Max Context Chunks': '12.7' });

    fireEvent.click(button('Save Changes'));
    await waitFor(() => expect(order).toEqual(['update', 'add /a']));
    expect(button('Save Changes')).toHaveProperty('disabled', true);
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => releaseFirst());
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
    expect(order).toEqual(['update', 'add /a', 'add /b']);
    expect(suite.bridge.callsOf('update_settings')).toEqual([
      {
        newSettings: settingsRecord({
          gemini_api_key: '****7890',
          watched_folders: ['/w'],
          chunk_size: 800,
          chunk_overlap: 0,
          max_context_chunks: 12,
        }),
      },
    ]);
  });

  it('with no pending folder calls only update_settings, then closes', async () => {
    const { onClose } = renderModal(nativeSide().replies);
    await loaded();
    fireEvent.click(button('Save Changes'));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(
      suite.bridge.calls.map((c) => c.cmd).filter((c) => c !== 'get_settings' && c !== 'get_watcher_status'),
    ).toEqual(['update_settings']);
    // No key was stored and none was typed: none is sent.
    expect(suite.bridge.callsOf('update_settings')[0].newSettings).toMatchObject({ gemini_api_key: null });
  });

  it.each([
    ['a cleared field', '', null],
    ['a new key', KEY, KEY],
  ])('key sent for %s', async (_, typed, sent) => {
    const { onClose } = renderModal(nativeSide({ gemini_api_key: '****7890' }).replies);
    await waitFor(() => expect(keyField().value).toBe('****7890'));
    fireEvent.change(keyField(), { target: { value: typed } });
    fireEvent.click(button('Save Changes'));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(suite.bridge.callsOf('update_settings')[0].newSettings).toMatchObject({ gemini_api_key: sent });
  });

  it('the revealed key goes back in clear', async () => {
    const native = nativeSide({ gemini_api_key: '****7890' });
    native.setClearKey(KEY);
    const { onClose } = renderModal(native.replies);
    await waitFor(() => expect(keyField().value).toBe('****7890'));
    fireEvent.click(screen.getByTitle('Show API key'));
    await waitFor(() => expect(keyField().value).toBe(KEY));
    fireEvent.click(button('Save Changes'));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(suite.bridge.callsOf('update_settings')[0].newSettings).toMatchObject({ gemini_api_key: KEY });
  });

  it('a failed update shows its text, adds no folder, keeps the window and its edits', async () => {
    const full = 'IO error: No space left on device (os error 28)';
    const native = nativeSide({}, { update_settings: () => Promise.reject(full) });
    const { onClose } = renderModal(native.replies);
    await loaded();
    tab(/Sync/);
    suite.bridge.dialogOpen.mockResolvedValueOnce('/a');
    fireEvent.click(button('Add Folder'));
    await screen.findByText('/a');
    await editAdvanced({ 'Chunk Size (tokens)': '900' });
    fireEvent.click(button('Save Changes'));
    expect((await screen.findByRole('alert')).textContent).toBe(full);
    expect(onClose).not.toHaveBeenCalled();
    expect(suite.bridge.callsOf('add_watched_folder')).toHaveLength(0);
    expect((screen.getByLabelText('Chunk Size (tokens)') as HTMLInputElement).value).toBe('900');
    expect(button('Save Changes')).toHaveProperty('disabled', false);
    tab(/Sync/);
    expect(screen.getByText('Pending')).toBeTruthy();
    expect(native.stored().chunk_size).toBe(512);

    // Saved the second time: the error goes and the window closes.
    suite.bridge.reply('update_settings', null);
    fireEvent.click(button('Save Changes'));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
  });

  it('a folder failing during the save stays pending with the rest; those added before show as saved', async () => {
    const native = nativeSide();
    const { onClose } = renderModal({
      ...native.replies,
      add_watched_folder: (a: Args) => {
        if (a.folderPath === '/gone') throw 'Not found: Folder not found: /gone';
        return (native.replies.add_watched_folder as (x: Args) => unknown)(a);
      },
    });
    await loaded();
    tab(/Sync/);
    for (const f of ['/a', '/gone', '/c']) {
      suite.bridge.dialogOpen.mockResolvedValueOnce(f);
      fireEvent.click(button('Add Folder'));
      await screen.findByText(f);
    }
    fireEvent.click(button('Save Changes'));
    expect((await screen.findByRole('alert')).textContent).toBe('Not found: Folder not found: /gone');
    expect(suite.bridge.callsOf('add_watched_folder')).toEqual([{ folderPath: '/a' }, { folderPath: '/gone' }]);
    expect(onClose).not.toHaveBeenCalled();
    await waitFor(() => expect(screen.getAllByTitle('Remove folder')).toHaveLength(3));
    const rows = screen.getAllByRole('listitem').map((li) => [li.textContent, !!within(li).queryByText('Pending')]);
    expect(rows).toEqual([
      ['/gonePending', true],
      ['/cPending', true],
      ['/a', false],
    ]);
  });

  it('advanced fields: a cleared field or 0 stores the default, numbers are read from their start', async () => {
    const { onClose } = renderModal(nativeSide({ video_segment_duration: 0 }).replies);
    await loaded();
    tab(/Advanced/);
    // A loaded 0 shows the default.
    expect((screen.getByLabelText('Video Segment Duration (seconds)') as HTMLInputElement).value).toBe('300');
    await editAdvanced({
      'Chunk Size (tokens)': '',
      'Chunk Overlap (tokens)': '1e3',
      'Max Context Chunks': '-4',
    });
    expect((screen.getByLabelText('Chunk Size (tokens)') as HTMLInputElement).value).toBe('512');
    expect((screen.getByLabelText('Chunk Overlap (tokens)') as HTMLInputElement).value).toBe('1');
    fireEvent.click(button('Save Changes'));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(suite.bridge.callsOf('update_settings')[0].newSettings).toMatchObject({
      chunk_size: 512,
      chunk_overlap: 1,
      max_context_chunks: -4,
      video_segment_duration: 0,
    });
  });

  it('without loaded settings the tabs show empty fields and Save does nothing', async () => {
    const { onClose } = renderModal({ get_settings: () => Promise.reject('boom'), get_watcher_status: null });
    await waitFor(() => expect(suite.bridge.callsOf('get_settings')).toHaveLength(2));
    await waitFor(() => expect(screen.queryByRole('status')).toBeNull());
    expect(keyField().value).toBe('');
    // The capture panel asks again; the window keeps its tabs meanwhile.
    tab(/Capture/);
    await waitFor(() => expect(suite.bridge.callsOf('get_settings').length).toBeGreaterThan(2));
    expect(screen.queryByRole('status')).toBeNull();
    expect(screen.getByRole('button', { name: 'Save Settings' })).toBeTruthy();
    fireEvent.click(button('Save Changes'));
    await new Promise((r) => setTimeout(r, 50));
    expect(suite.bridge.callsOf('update_settings')).toHaveLength(0);
    expect(onClose).not.toHaveBeenCalled();
  });

  it('Cancel and the cross close without saving', async () => {
    const { onClose } = renderModal(nativeSide().replies);
    await loaded();
    fireEvent.click(button('Cancel'));
    fireEvent.click(button('Close settings'));
    expect(onClose).toHaveBeenCalledTimes(2);
    expect(suite.bridge.callsOf('update_settings')).toHaveLength(0);
  });
});

describe('SettingsModal: Sync', () => {
  it('adds chosen folders as pending once, drops pending ones locally and removes saved ones at once', async () => {
    renderModal(nativeSide({ watched_folders: ['/w1', '/w2'], auto_ingest_enabled: true }).replies);
    await loaded();
    tab(/Sync/);
    await screen.findByText('Syncing 2 folder(s)');
    expect(screen.getByRole('switch', { name: 'Auto-Import Files' }).getAttribute('aria-checked')).toBe('true');

    suite.bridge.dialogOpen
      .mockResolvedValueOnce('/p')
      .mockResolvedValueOnce('/p')
      .mockResolvedValueOnce('/w1')
      .mockResolvedValueOnce(null);
    for (let i = 0; i < 4; i++) {
      fireEvent.click(button('Add Folder'));
      await waitFor(() => expect(suite.bridge.dialogOpen).toHaveBeenCalledTimes(i + 1));
    }
    expect(suite.bridge.dialogOpen).toHaveBeenCalledWith({
      directory: true,
      multiple: false,
      title: 'Select folder to sync',
    });
    const rows = () => screen.getAllByRole('listitem').map((li) => li.textContent);
    await waitFor(() => expect(rows()).toEqual(['/pPending', '/w1', '/w2']));
    expect(screen.getByText('/p').getAttribute('title')).toBe('/p');

    const [pendingRow, savedRow] = screen.getAllByTitle('Remove folder');
    fireEvent.click(pendingRow);
    expect(screen.queryByText('/p')).toBeNull();
    expect(suite.bridge.callsOf('remove_watched_folder')).toHaveLength(0);
    fireEvent.click(savedRow);
    await waitFor(() => expect(suite.bridge.callsOf('remove_watched_folder')).toEqual([{ folderPath: '/w1' }]));
    await waitFor(() => expect(screen.queryByText('/w1')).toBeNull());
    await screen.findByText('Syncing 1 folder(s)');
  });

  it('the switch asks for the opposite of the status; paused and empty texts', async () => {
    renderModal(nativeSide().replies);
    await loaded();
    tab(/Sync/);
    await screen.findByText('Sync paused');
    expect(screen.getByText('No folders being synced. Add a folder to start auto-indexing.')).toBeTruthy();
    const sw = screen.getByRole('switch', { name: 'Auto-Import Files' });
    await waitFor(() => expect(suite.bridge.callsOf('get_watcher_status').length).toBeGreaterThan(0));
    fireEvent.click(sw);
    await waitFor(() => expect(sw.getAttribute('aria-checked')).toBe('true'));
    fireEvent.click(sw);
    await waitFor(() => expect(sw.getAttribute('aria-checked')).toBe('false'));
    expect(suite.bridge.callsOf('toggle_auto_ingest')).toEqual([{ enabled: true }, { enabled: false }]);
  });

  it('a synced folder the watcher could not fully watch says why', async () => {
    const problem = 'Only partly watched, 2 folders below it could not be watched: too many watches: /w';
    const side = nativeSide({ watched_folders: ['/w', '/x'] });
    renderModal({
      ...side.replies,
      get_watcher_status: () => ({
        is_running: false,
        watched_folders: ['/w', '/x'],
        auto_ingest_enabled: false,
        unwatched: [{ folder: '/w', error: problem }],
      }),
    });
    await loaded();
    tab(/Sync/);
    const row = (await screen.findByText(problem)).closest('li') as HTMLElement;
    expect(within(row).getByText('/w')).toBeTruthy();
    const other = screen.getByText('/x').closest('li') as HTMLElement;
    expect(within(other).queryByText(problem)).toBeNull();
  });

  it('switching tabs keeps pending folders and the key text', async () => {
    renderModal(nativeSide().replies);
    await loaded();
    fireEvent.change(keyField(), { target: { value: 'typed' } });
    tab(/Sync/);
    suite.bridge.dialogOpen.mockResolvedValueOnce('/p');
    fireEvent.click(button('Add Folder'));
    await screen.findByText('/p');
    tab(/Capture/);
    tab(/Advanced/);
    tab(/API/);
    expect(keyField().value).toBe('typed');
    tab(/Sync/);
    expect(screen.getByText('/p')).toBeTruthy();
  });
});

describe('SettingsModal: reset', () => {
  it('asks first, then resets and marks every list stale while the window stays open', async () => {
    const spies = consoleSpies();
    const client = createQueryClient();
    for (const k of [queryKeys.documents, queryKeys.stats, queryKeys.conversations, queryKeys.chunks('d1')])
      client.setQueryData(k, []);
    const { onClose } = renderModal(nativeSide({ watched_folders: ['/w'] }).replies, client);
    await loaded();
    tab(/Advanced/);
    fireEvent.click(button('Reset Database'));
    expect(suite.bridge.callsOf('reset_database')).toHaveLength(0);
    // The row's own Cancel comes before the window's.
    fireEvent.click(screen.getAllByRole('button', { name: 'Cancel' })[0]);
    expect(screen.queryByRole('button', { name: 'Confirm Reset' })).toBeNull();
    fireEvent.click(button('Reset Database'));
    fireEvent.click(button('Confirm Reset'));
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Confirm Reset' })).toBeNull());
    expect(suite.bridge.callsOf('reset_database')).toEqual([{}]);
    expect(spies.log.mock.calls.map((c) => c[0])).toEqual([
      'handleResetDatabase called, attempting reset...',
      'Database reset successful',
    ]);
    for (const k of [queryKeys.documents, queryKeys.stats, queryKeys.conversations, queryKeys.chunks('d1')])
      expect(client.getQueryState(k)?.isInvalidated).toBe(true);
    expect(onClose).not.toHaveBeenCalled();
    tab(/Sync/);
    await screen.findByText('No folders being synced. Add a folder to start auto-indexing.');
  });

  it('a failed reset alerts with the text and keeps the confirmation open', async () => {
    const spies = consoleSpies();
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    const text = 'IO error: Is a directory (os error 21)';
    renderModal(nativeSide({}, { reset_database: () => Promise.reject(text) }).replies);
    await loaded();
    tab(/Advanced/);
    fireEvent.click(button('Reset Database'));
    fireEvent.click(button('Confirm Reset'));
    await waitFor(() => expect(alert).toHaveBeenCalledWith(`Failed to reset database: ${text}`));
    expect(spies.error.mock.calls.filter((c) => c[0] === 'Failed to reset database:')).toHaveLength(2);
    expect(button('Confirm Reset')).toHaveProperty('disabled', false);
  });
});
