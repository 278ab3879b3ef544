// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { QueryClientProvider } from '@tanstack/react-query';
import { createQueryClient, queryKeys } from '../lib/api';
import type { Settings, WindowInfo } from '../lib/types';
import type { Reply } from '../test/mockBridge';
import { windowSuite } from '../test/world';
import { STOPPED_CAPTURE as STOPPED, settingsRecord } from '../test/settingsRecord';
import { CaptureSettingsPanel } from './CaptureSettingsPanel';

const suite = windowSuite();

const APPS: WindowInfo[] = [
  { process_name: 'xterm', window_title: 'root@host: ~', is_foreground: true },
  { process_name: 'firefox-esr', window_title: 'Mozilla Firefox', is_foreground: false },
  { process_name: 'gedit', window_title: 'notes.txt', is_foreground: false },
];

function renderPanel(settings: Partial<Settings> | null, extra: Record<string, Reply> = {}) {
  suite.install({
    get_settings: settings === null ? () => new Promise(() => {}) : settingsRecord(settings),
    get_capture_status: STOPPED,
    get_running_applications: APPS,
    update_capture_settings: null,
    start_screen_capture: null,
    stop_screen_capture: null,
    pause_screen_capture: null,
    resume_screen_capture: null,
    capture_now: '/data/captures/capture_2026.png',
    cleanup_old_captures: 0,
    ...extra,
  });
  const client = createQueryClient();
  render(
    <QueryClientProvider client={client}>
      <CaptureSettingsPanel />
    </QueryClientProvider>,
  );
  return { client };
}

const button = (name: string | RegExp) => screen.getByRole('button', { name });
const select = (label: string) => screen.getByLabelText(label) as HTMLSelectElement;
const selectedText = (label: string) => select(label).selectedOptions[0]?.textContent;

async function saved(): Promise<Record<string, unknown>> {
  fireEvent.click(button('Save Settings'));
  await waitFor(() => expect(suite.bridge.callsOf('update_capture_settings').length).toBeGreaterThan(0));
  const calls = suite.bridge.callsOf('update_capture_settings');
  return calls[calls.length - 1];
}

describe('CaptureSettingsPanel', () => {
  it('shows the initial values before the settings arrive', async () => {
    renderPanel(null);
    expect(selectedText('Capture Interval')).toBe('1 minute');
    expect(selectedText('Screenshot Retention')).toBe('1 week');
    expect(selectedText('Application Filter')).toBe('No filter (capture all apps)');
    expect((screen.getByLabelText('Quick Capture Hotkey') as HTMLInputElement).value).toBe('Ctrl+Shift+S');
    expect(button(/Active Window/).getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByRole('switch', { name: 'Periodic Screen Capture' }).getAttribute('aria-checked')).toBe('false');
    expect(screen.queryByText('Add App')).toBeNull();
  });

  it('the privacy note says screenshots stay on the device and each goes to the Gemini API for its text', () => {
    renderPanel({});
    const note = screen.getByText('Privacy Protection').parentElement;
    expect(note?.querySelector('p')?.textContent).toBe(
      'Windows with sensitive content (passwords, banking, etc.) are automatically skipped. All screenshots are ' +
        'stored only on your device, and each one is sent to the Gemini API to read its text.',
    );
  });

  it('saves every choice under the command keys', async () => {
    renderPanel({ capture_app_filter: 'blacklist', capture_app_list: ['gedit'] });
    await waitFor(() => expect(selectedText('Application Filter')).toBe('Blacklist (skip listed apps)'));
    fireEvent.click(button(/Full Screen/));
    fireEvent.change(select('Capture Interval'), { target: { value: '180' } });
    fireEvent.change(select('Application Filter'), { target: { value: 'whitelist' } });
    fireEvent.change(select('Screenshot Retention'), { target: { value: '30' } });
    fireEvent.change(screen.getByLabelText('Quick Capture Hotkey'), { target: { value: 'Ctrl+Alt+P' } });
    fireEvent.click(button('Add App'));
    fireEvent.click(await screen.findByRole('button', { name: /xterm/ }));
    expect(await saved()).toEqual({
      enabled: false,
      intervalSecs: 180,
      mode: 'full_screen',
      filterMode: 'whitelist',
      appList: ['gedit', 'xterm'],
      retentionDays: 30,
      hotkey: 'Ctrl+Alt+P',
    });
  });

  it('holds a stored interval or retention that is none of the choices and sends it back', async () => {
    renderPanel({ capture_interval_secs: 45, capture_retention_days: 10 });
    await waitFor(() => expect(selectedText('Capture Interval')).toBe('30 seconds'));
    expect(selectedText('Screenshot Retention')).toBe('1 day');
    expect(await saved()).toMatchObject({ intervalSecs: 45, retentionDays: 10 });
  });

  it('filter mode none hides the list but keeps it for the save', async () => {
    renderPanel({ capture_app_filter: 'whitelist', capture_app_list: ['xterm', 'gedit'] });
    expect(await screen.findByText('Only capture:')).toBeTruthy();
    expect(screen.getByText('gedit')).toBeTruthy();
    fireEvent.change(select('Application Filter'), { target: { value: 'none' } });
    expect(screen.queryByText('gedit')).toBeNull();
    expect(await saved()).toMatchObject({ filterMode: 'none', appList: ['xterm', 'gedit'] });
  });

  it('the list: empty text, removal, and a picker of the running applications', async () => {
    renderPanel({ capture_app_filter: 'blacklist', capture_app_list: ['firefox-esr'] });
    expect(await screen.findByText('Skip:')).toBeTruthy();
    fireEvent.click(button('Remove firefox-esr'));
    expect(screen.getByText('No apps in blacklist. Click "Add App" to add one.')).toBeTruthy();
    fireEvent.change(select('Application Filter'), { target: { value: 'whitelist' } });
    expect(screen.getByText('No apps in whitelist. Click "Add App" to add one.')).toBeTruthy();

    fireEvent.click(button('Add App'));
    const picker = within(await screen.findByRole('dialog', { name: 'Running Applications' }));
    // Fetched on creation and again for the picker.
    await waitFor(() => expect(suite.bridge.callsOf('get_running_applications')).toHaveLength(2));
    expect(
      picker
        .getAllByRole('button')
        .slice(1)
        .map((b) => b.textContent),
    ).toEqual(['xtermroot@host: ~', 'firefox-esrMozilla Firefox', 'geditnotes.txt']);
    fireEvent.click(picker.getByRole('button', { name: /gedit/ }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByText('gedit')).toBeTruthy();

    fireEvent.click(button('Add App'));
    const again = within(await screen.findByRole('dialog', { name: 'Running Applications' }));
    const taken = again.getByRole('button', { name: /gedit/ });
    expect(taken).toHaveProperty('disabled', true);
    expect(taken.className).toContain('opacity-50');
    fireEvent.click(again.getByRole('button', { name: 'Close running applications' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(await saved()).toMatchObject({ appList: ['gedit'] });
  });

  it.each([
    ['stopped', STOPPED, 'Stopped', null],
    ['running', { ...STOPPED, scheduler_running: true }, 'Capturing', 'Pause'],
    ['paused', { ...STOPPED, scheduler_running: true, paused: true }, 'Paused', 'Resume'],
  ] as const)('status card while %s', async (_, status, text, control) => {
    renderPanel({}, { get_capture_status: status });
    expect(await screen.findByText(text)).toBeTruthy();
    expect(screen.getByText('0 captures this session')).toBeTruthy();
    if (control === null) {
      expect(screen.queryByTitle('Pause')).toBeNull();
      expect(screen.queryByTitle('Resume')).toBeNull();
    } else {
      fireEvent.click(screen.getByTitle(control));
      const cmd = control === 'Pause' ? 'pause_screen_capture' : 'resume_screen_capture';
      await waitFor(() => expect(suite.bridge.callsOf(cmd)).toHaveLength(1));
    }
  });

  it('the status line names the last capture in local time', async () => {
    const last = '2026-03-01T14:05:09Z';
    renderPanel({}, { get_capture_status: { ...STOPPED, capture_count: 3, last_capture: last } });
    const line = `3 captures this session - Last: ${new Date(last).toLocaleTimeString()}`;
    expect(await screen.findByText(line)).toBeTruthy();
  });

  it('the periodic switch starts and stops at once; a failure keeps its position', async () => {
    renderPanel({}, { update_capture_settings: () => Promise.reject('IO error: denied') });
    const sw = await screen.findByRole('switch', { name: 'Periodic Screen Capture' });
    await waitFor(() => expect(suite.bridge.callsOf('get_settings')).toHaveLength(1));
    fireEvent.click(sw);
    await waitFor(() => expect(suite.bridge.callsOf('update_capture_settings')).toHaveLength(1));
    await waitFor(() => expect(sw).toHaveProperty('disabled', false));
    expect(sw.getAttribute('aria-checked')).toBe('false');
    expect((await screen.findByRole('alert')).textContent).toBe('IO error: denied');

    suite.bridge.reply('update_capture_settings', null);
    suite.bridge.reply('get_settings', settingsRecord({ screen_capture_enabled: true }));
    fireEvent.click(sw);
    await waitFor(() => expect(sw.getAttribute('aria-checked')).toBe('true'));
    expect(suite.bridge.callsOf('update_capture_settings')[1]).toMatchObject({ enabled: true });
    suite.bridge.reply('get_settings', settingsRecord({ screen_capture_enabled: false }));
    fireEvent.click(sw);
    await waitFor(() => expect(suite.bridge.callsOf('update_capture_settings')).toHaveLength(3));
    expect(suite.bridge.callsOf('update_capture_settings')[2]).toMatchObject({ enabled: false });
    await waitFor(() => expect(sw.getAttribute('aria-checked')).toBe('false'));
    // Neither way goes around the form.
    expect(suite.bridge.callsOf('start_screen_capture')).toHaveLength(0);
    expect(suite.bridge.callsOf('stop_screen_capture')).toHaveLength(0);
  });

  it('the periodic switch puts the choices on the form in force and keeps showing them', async () => {
    // The store answers with what was last saved, as the native side does.
    let stored = settingsRecord({ capture_interval_secs: 120 });
    renderPanel(
      {},
      {
        get_settings: () => Promise.resolve(stored),
        update_capture_settings: (a: Record<string, unknown>) => {
          stored = {
            ...stored,
            screen_capture_enabled: a.enabled as boolean,
            capture_interval_secs: a.intervalSecs as number,
            capture_app_filter: a.filterMode as string,
            capture_app_list: a.appList as string[],
          };
          return Promise.resolve(null);
        },
      },
    );
    await waitFor(() => expect(selectedText('Capture Interval')).toBe('2 minutes'));
    fireEvent.change(select('Capture Interval'), { target: { value: '30' } });
    fireEvent.change(select('Application Filter'), { target: { value: 'whitelist' } });
    fireEvent.click(button('Add App'));
    fireEvent.click(await screen.findByRole('button', { name: /gedit/ }));
    fireEvent.click(screen.getByRole('switch', { name: 'Periodic Screen Capture' }));

    await waitFor(() => expect(suite.bridge.callsOf('update_capture_settings')).toHaveLength(1));
    expect(suite.bridge.callsOf('update_capture_settings')[0]).toMatchObject({
      enabled: true,
      intervalSecs: 30,
      filterMode: 'whitelist',
      appList: ['gedit'],
    });
    await waitFor(() => expect(suite.bridge.callsOf('get_settings').length).toBeGreaterThan(1));
    await waitFor(() =>
      expect(screen.getByRole('switch', { name: 'Periodic Screen Capture' }).getAttribute('aria-checked')).toBe('true'),
    );
    expect(selectedText('Capture Interval')).toBe('30 seconds');
    expect(selectedText('Application Filter')).toBe('Whitelist (only capture listed apps)');
    expect(screen.getByText('gedit')).toBeTruthy();
  });

  it('Capture Now and Clean Now act at once and refresh the documents', async () => {
    const spies = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { client } = renderPanel({});
    client.setQueryData(queryKeys.documents, []);
    fireEvent.click(await screen.findByRole('button', { name: 'Capture Now' }));
    await waitFor(() => expect(suite.bridge.callsOf('capture_now')).toHaveLength(1));
    await waitFor(() => expect(client.getQueryState(queryKeys.documents)?.isInvalidated).toBe(true));

    const refused = "Screen capture error: Window 'Password' matches filter rules, skipping capture";
    suite.bridge.reply('capture_now', () => Promise.reject(refused));
    fireEvent.click(button('Capture Now'));
    await waitFor(() => expect(spies).toHaveBeenCalledWith('Capture failed:', refused));
    // Shown in the panel too, until the next capture succeeds.
    expect((await screen.findByRole('alert')).textContent).toBe(refused);
    suite.bridge.reply('capture_now', '/data/captures/capture_2027.png');
    fireEvent.click(button('Capture Now'));
    await waitFor(() => expect(suite.bridge.callsOf('capture_now')).toHaveLength(3));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());

    client.setQueryData(queryKeys.documents, []);
    fireEvent.click(screen.getByTitle('Clean up old captures now'));
    await waitFor(() => expect(suite.bridge.callsOf('cleanup_old_captures')).toHaveLength(1));
    await waitFor(() => expect(client.getQueryState(queryKeys.documents)?.isInvalidated).toBe(true));
  });

  it('a failed save shows its text and keeps the choices', async () => {
    renderPanel(
      { capture_interval_secs: 120 },
      { update_capture_settings: () => Promise.reject('IO error: No space left on device') },
    );
    await waitFor(() => expect(selectedText('Capture Interval')).toBe('2 minutes'));
    fireEvent.change(select('Capture Interval'), { target: { value: '300' } });
    fireEvent.click(button('Save Settings'));
    expect((await screen.findByRole('alert')).textContent).toBe('IO error: No space left on device');
    expect(selectedText('Capture Interval')).toBe('5 minutes');
    suite.bridge.reply('update_capture_settings', null);
    fireEvent.click(button('Save Settings'));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
  });
});
