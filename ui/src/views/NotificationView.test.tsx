// @vitest-environment jsdom
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { installMockBridge, type MockBridge } from '../test/mockBridge';
import type { NotificationContent } from '../lib/types';
import { NotificationView } from './NotificationView';

const CARD_HEIGHT = 171.4;

let bridge: MockBridge;
let win: {
  close: ReturnType<typeof vi.fn>;
  setSize: ReturnType<typeof vi.fn>;
  setPosition: ReturnType<typeof vi.fn>;
  outerPosition: ReturnType<typeof vi.fn>;
  outerSize: ReturnType<typeof vi.fn>;
  setFocus: ReturnType<typeof vi.fn>;
  show: ReturnType<typeof vi.fn>;
};

// The pop-up's window as the framework gives it: 356 by 120 logical pixels at
// the bottom-right of a 1920 by 1080 screen.
function setUp(ready: unknown | ((args: Record<string, unknown>) => unknown), replies: Record<string, unknown> = {}) {
  bridge = installMockBridge({ notification_window_ready: ready, ...replies });
  win = {
    close: vi.fn(async () => undefined),
    setSize: vi.fn(async () => undefined),
    setPosition: vi.fn(async () => undefined),
    outerPosition: vi.fn(async () => ({ x: 1548, y: 884 })),
    outerSize: vi.fn(async () => ({ width: 356, height: 120 })),
    setFocus: vi.fn(async () => undefined),
    show: vi.fn(async () => undefined),
  };
  const current = window.__TESSARYN__!.window.getCurrent();
  window.__TESSARYN__!.window.getCurrent = () => ({ ...current, label: 'notification-1', ...win });
}

async function flush() {
  await act(async () => {
    await Promise.resolve();
  });
}

async function mount(strict = false) {
  render(
    strict ? (
      <StrictMode>
        <NotificationView />
      </StrictMode>
    ) : (
      <NotificationView />
    ),
  );
  await flush();
  await flush();
}

const related = (n: number, title = (i: number) => `Doc ${i}`) =>
  Array.from({ length: n }, (_, i) => ({ id: `r${i}`, title: title(i), similarity: 0.9 }));

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame'] });
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
    const height = this.dataset.testid === 'notification-card' ? CARD_HEIGHT : 0;
    return { x: 0, y: 0, top: 0, left: 0, right: 0, bottom: height, width: 0, height, toJSON: () => ({}) };
  });
});

afterEach(() => {
  cleanup();
  bridge.restore();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('NotificationView card', () => {
  it.each<[string, NotificationContent, string, string, string[], string | null]>([
    [
      'one related document',
      { title: 'New.pdf', message: '1 similar document found', relatedDocuments: related(1) },
      '1 Match Found',
      'New.pdf',
      ['Doc 0'],
      null,
    ],
    [
      'two related documents',
      { title: 'New.pdf', message: 'm', relatedDocuments: related(2) },
      '2 Matches Found',
      'New.pdf',
      ['Doc 0', 'Doc 1'],
      null,
    ],
    [
      'five related documents',
      { title: 'N', message: 'm', relatedDocuments: related(5) },
      '5 Matches Found',
      'N',
      ['Doc 0', 'Doc 1', 'Doc 2'],
      '+2 more',
    ],
    [
      'a related title of 21 characters',
      { title: 'N', message: 'm', relatedDocuments: related(1, () => 'abcdefghijklmnopqrstu') },
      '1 Match Found',
      'N',
      ['abcdefghijklmnopqrst...'],
      null,
    ],
    [
      'a plain notification',
      { title: 'Indexed', message: 'report.pdf is ready' },
      'Indexed',
      'report.pdf is ready',
      [],
      null,
    ],
  ])('shows %s', async (_name, content, heading, subtitle, tags, more) => {
    setUp(content);
    await mount();
    expect(screen.getByText(heading)).toBeTruthy();
    expect(screen.getByText(subtitle)).toBeTruthy();
    expect(screen.queryAllByTestId('related-tag').map((t) => t.textContent)).toEqual(tags);
    expect(screen.queryByText('Similar to:') !== null).toBe(tags.length > 0);
    expect(screen.queryByTestId('related-more')?.textContent ?? null).toBe(more);
    expect(screen.queryByTestId('spinning-arrows')).toBeNull();
  });

  it('shows the spinning arrows for a screenshot and sends no ids on a click', async () => {
    setUp({ title: 'Processing Screenshot', message: 'From firefox' });
    await mount();
    expect(screen.getByText('From firefox')).toBeTruthy();
    expect(screen.getByTestId('spinning-arrows').getAttribute('class')).toContain('animate-spin');
    bridge.reply('focus_main_window_with_highlights', null);
    fireEvent.click(screen.getByTestId('notification-card'));
    await flush();
    expect(bridge.callsOf('focus_main_window_with_highlights')).toEqual([{ documentIds: [] }]);
  });
});

describe('NotificationView window', () => {
  it('asks for its content once, even under strict effects, and closes after five seconds', async () => {
    setUp({ title: 'Hello', message: 'World' });
    await mount(true);
    expect(bridge.callsOf('notification_window_ready')).toHaveLength(1);
    expect(screen.getByText('Hello')).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(4_999));
    expect(screen.getByTestId('notification-card').className).toContain('popup-slide-in');
    await act(async () => vi.advanceTimersByTime(1));
    expect(screen.getByTestId('notification-card').className).toContain('popup-slide-out');
    expect(win.close).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTime(200));
    expect(win.close).toHaveBeenCalledTimes(1);
  });

  // The bridge reads and sets logical pixels: a scaled display changes none
  // of the numbers.
  it.each([1, 2])('fits the window to the card and grows upwards at a pixel ratio of %d', async (ratio) => {
    vi.spyOn(window, 'devicePixelRatio', 'get').mockReturnValue(ratio);
    setUp({ title: 'N', message: 'm', relatedDocuments: related(4) });
    await mount();
    await act(async () => vi.advanceTimersByTime(20));
    await flush();
    await flush();
    const height = Math.ceil(CARD_HEIGHT) + 16;
    expect(win.setSize).toHaveBeenCalledWith({ width: 356, height });
    expect(win.setPosition).toHaveBeenCalledWith({ x: 1548, y: 884 - (height - 120) });
    expect(win.setFocus).not.toHaveBeenCalled();
  });

  // A screen that cannot blend it: the window waits hidden for its card.
  it('in a hidden window draws the card in place on an opaque page, fits the window, then shows it', async () => {
    vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    document.body.style.background = '';
    setUp({ title: 'N', message: 'm', relatedDocuments: related(4) });
    await mount();
    await flush();
    await flush();
    const height = Math.ceil(CARD_HEIGHT) + 16;
    expect(win.setSize).toHaveBeenCalledWith({ width: 356, height });
    expect(win.setPosition).toHaveBeenCalledWith({ x: 1548, y: 884 - (height - 120) });
    expect(win.show).toHaveBeenCalledTimes(1);
    expect(win.show.mock.invocationCallOrder[0]).toBeGreaterThan(win.setPosition.mock.invocationCallOrder[0]);
    expect(screen.getByTestId('notification-card').className).not.toContain('popup-slide-in');
    expect(document.body.style.background).not.toBe('transparent');
    await act(async () => vi.advanceTimersByTime(5_000));
    expect(screen.getByTestId('notification-card').className).toContain('popup-slide-out');
  });

  it('in a shown window slides in and never shows it again', async () => {
    setUp({ title: 'N', message: 'm' });
    await mount();
    await act(async () => vi.advanceTimersByTime(20));
    await flush();
    expect(win.setSize).toHaveBeenCalled();
    expect(win.show).not.toHaveBeenCalled();
    expect(screen.getByTestId('notification-card').className).toContain('popup-slide-in');
  });

  it('keeps its size when resizing fails', async () => {
    setUp({ title: 'N', message: 'm' });
    win.setSize.mockRejectedValue('Command plugin:window|set_size not allowed by ACL');
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await mount();
    await act(async () => vi.advanceTimersByTime(20));
    await flush();
    expect(error).toHaveBeenCalledWith('Failed to resize window:', 'Command plugin:window|set_size not allowed by ACL');
    expect(win.setPosition).not.toHaveBeenCalled();
  });

  it('without content stays loading, and still closes after its timer', async () => {
    setUp(() => {
      throw 'No notification data available';
    });
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await mount();
    expect(screen.getByText('Loading...')).toBeTruthy();
    expect(error).toHaveBeenCalled();
    expect(win.setSize).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTime(5_200));
    expect(win.close).toHaveBeenCalledTimes(1);
    expect(bridge.callsOf('notification_window_ready')).toHaveLength(1);
  });

  it('on a click brings the main window forward with the ids, then closes', async () => {
    setUp(
      { title: 'New', message: 'm', documentId: 'new-1', relatedDocuments: related(2) },
      {
        focus_main_window_with_highlights: null,
      },
    );
    await mount();
    fireEvent.click(screen.getByTestId('notification-card'));
    await flush();
    expect(bridge.callsOf('focus_main_window_with_highlights')).toEqual([{ documentIds: ['new-1', 'r0', 'r1'] }]);
    expect(bridge.callsOf('focus_main_window')).toEqual([]);
    await act(async () => vi.advanceTimersByTime(200));
    expect(win.close).toHaveBeenCalledTimes(1);
    // The auto-close that follows does not close twice.
    await act(async () => vi.advanceTimersByTime(6_000));
    expect(win.close).toHaveBeenCalledTimes(1);
  });

  it('falls back to the plain focus and closes even when both fail', async () => {
    setUp(
      { title: 'New', message: 'm', documentId: 'new-1' },
      {
        focus_main_window_with_highlights: () => {
          throw 'emit failed';
        },
        focus_main_window: () => {
          throw 'show failed';
        },
      },
    );
    await mount();
    fireEvent.click(screen.getByTestId('notification-card'));
    await flush();
    await flush();
    expect(bridge.callsOf('focus_main_window')).toEqual([{}]);
    await act(async () => vi.advanceTimersByTime(200));
    expect(win.close).toHaveBeenCalledTimes(1);
  });

  it('closes from its close button without focusing the main window', async () => {
    setUp({ title: 'New', message: 'm', documentId: 'new-1' });
    await mount();
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    await act(async () => vi.advanceTimersByTime(200));
    expect(win.close).toHaveBeenCalledTimes(1);
    expect(bridge.callsOf('focus_main_window_with_highlights')).toEqual([]);
  });
});
