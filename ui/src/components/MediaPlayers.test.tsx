// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { AudioPlayer, VideoPlayer } from './MediaPlayers';

// jsdom's media elements neither load nor play: position, duration and
// play() are stood in for, and the media events fired by hand.
interface FakeMedia {
  _time?: number;
  _duration?: number;
}

beforeEach(() => {
  Object.defineProperty(HTMLMediaElement.prototype, 'currentTime', {
    configurable: true,
    get(this: FakeMedia) {
      return this._time ?? 0;
    },
    set(this: FakeMedia, v: number) {
      this._time = v;
    },
  });
  Object.defineProperty(HTMLMediaElement.prototype, 'duration', {
    configurable: true,
    get(this: FakeMedia) {
      return this._duration ?? NaN;
    },
  });
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(async () => undefined);
  vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => undefined);
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function media(): HTMLMediaElement & FakeMedia {
  return document.querySelector('video, audio') as HTMLMediaElement & FakeMedia;
}

function metadata(duration: number) {
  const m = media();
  m._duration = duration;
  fireEvent.loadedMetadata(m);
}

function timeLabel() {
  return screen.getByText(/^\d+:\d\d \/ \d+:\d\d$/).textContent;
}

const players = [
  ['video', (p: { currentTime?: number }) => <VideoPlayer filePath="/m/v.mp4" {...p} />],
  ['audio', (p: { currentTime?: number }) => <AudioPlayer filePath="/m/a.mp3" title="Talk" {...p} />],
] as const;

describe.each(players)('%s player', (kind, make) => {
  it('jumps to a time given before the metadata once the metadata is known', () => {
    render(make({ currentTime: 42 }));
    expect(media().currentTime).toBe(0);
    metadata(120);
    expect(media().currentTime).toBe(42);
    expect(timeLabel()).toBe('0:42 / 2:00');
    expect(HTMLMediaElement.prototype.play).not.toHaveBeenCalled();
  });

  it('stays at 0 without a time, and ignores skips and bar clicks before the metadata', () => {
    render(make({}));
    fireEvent.click(screen.getByTitle(/^Skip forward/));
    fireEvent.click(screen.getByTestId('progress'), { clientX: 150 });
    expect(media().currentTime).toBe(0);
    metadata(60);
    expect(media().currentTime).toBe(0);
  });

  it('seeks by the share of the bar, edges included, and ignores a bar of no width', () => {
    render(make({}));
    metadata(200);
    const bar = screen.getByTestId('progress');
    const rect = vi.spyOn(bar, 'getBoundingClientRect');
    rect.mockReturnValue({ left: 100, width: 200 } as DOMRect);
    fireEvent.click(bar, { clientX: 300 });
    expect(media().currentTime).toBe(200);
    expect(screen.getByTestId('progress-fill').style.width).toBe('100%');
    fireEvent.click(bar, { clientX: 150 });
    expect(media().currentTime).toBe(50);
    fireEvent.click(bar, { clientX: 100 });
    expect(media().currentTime).toBe(0);
    fireEvent.click(bar, { clientX: 20 });
    expect(media().currentTime).toBe(0);
    rect.mockReturnValue({ left: 100, width: 0 } as DOMRect);
    fireEvent.click(bar, { clientX: 200 });
    expect(media().currentTime).toBe(0);
  });

  it('shows 0:00 and an empty bar for a stream of unknown length', () => {
    render(make({}));
    metadata(Infinity);
    media()._time = 30;
    fireEvent.timeUpdate(media());
    expect(timeLabel()).toBe('0:30 / 0:00');
    expect(screen.getByTestId('progress-fill').style.width).toBe('0%');
  });

  it('shows the load failure text in place of the player', () => {
    render(make({}));
    fireEvent.error(media());
    expect(screen.getByText(`Failed to load ${kind}. The file may be corrupted or unsupported.`)).toBeTruthy();
    expect(document.querySelector('video, audio')).toBeNull();
  });

  it('shows the play failure text when the web view refuses to play', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const refusal = new DOMException('not allowed', 'NotAllowedError');
    vi.mocked(HTMLMediaElement.prototype.play).mockImplementation(() => Promise.reject(refusal));
    render(make({}));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Play' }));
    });
    expect(warn).toHaveBeenCalledWith(`${kind === 'video' ? 'Video' : 'Audio'} play failed:`, refusal);
    expect(screen.getByText(`Failed to play ${kind}. This may be due to browser autoplay restrictions.`)).toBeTruthy();
  });

  it('plays and pauses from the button', async () => {
    render(make({}));
    metadata(10);
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Play' }));
    });
    expect(HTMLMediaElement.prototype.play).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole('button', { name: 'Pause' }));
    expect(HTMLMediaElement.prototype.pause).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('button', { name: 'Play' })).toBeTruthy();
  });
});

describe('skips and speeds', () => {
  it.each([
    ['audio back 15 s from 7 s lands on 0', 'audio', 7, 'Skip back 15s', 0],
    ['audio forward near the end lands on the duration', 'audio', 110, 'Skip forward 15s', 120],
    ['video back 10 s', 'video', 25, 'Skip back 10s', 15],
    ['video forward 10 s', 'video', 25, 'Skip forward 10s', 35],
  ])('%s', (_name, kind, from, title, to) => {
    render(players[kind === 'video' ? 0 : 1][1]({}));
    metadata(120);
    media().currentTime = from;
    fireEvent.click(screen.getByTitle(title));
    expect(media().currentTime).toBe(to);
  });

  it.each([
    ['video', 0, ['1.5x', '2x', '0.5x', '1x']],
    ['audio', 1, ['1.25x', '1.5x', '2x', '0.5x', '0.75x', '1x']],
  ] as const)('%s speeds cycle from 1x', (_kind, index, steps) => {
    render(players[index][1]({}));
    const button = screen.getByRole('button', { name: 'Speed' });
    expect(button.textContent).toBe('1x');
    for (const step of steps) {
      fireEvent.click(button);
      expect(button.textContent).toBe(step);
      expect(media().playbackRate).toBe(parseFloat(step));
    }
  });
});

describe('audio volume', () => {
  it('mutes to a slider at 0, is heard again when the slider moves up, and is silent at 0', () => {
    render(<AudioPlayer filePath="/m/a.mp3" />);
    const slider = screen.getByRole('slider', { name: 'Volume' }) as HTMLInputElement;
    expect(slider.value).toBe('1');
    fireEvent.click(screen.getByRole('button', { name: 'Mute' }));
    expect(media().muted).toBe(true);
    expect(slider.value).toBe('0');
    fireEvent.change(slider, { target: { value: '0.5' } });
    expect(media().muted).toBe(false);
    expect(media().volume).toBe(0.5);
    expect(screen.getByRole('button', { name: 'Mute' })).toBeTruthy();
    fireEvent.change(slider, { target: { value: '0' } });
    expect(screen.getByRole('button', { name: 'Unmute' })).toBeTruthy();
  });
});

describe('media address', () => {
  it.each([
    ['/home/u/My #1 song?.mp3', 'file:///home/u/My%20%231%20song%3F.mp3'],
    ['/home/u/100% café/talk.wav', 'file:///home/u/100%25%20caf%C3%A9/talk.wav'],
  ])('%s plays from its file address', (path, url) => {
    render(<AudioPlayer filePath={path} />);
    expect(media().getAttribute('src')).toBe(url);
  });
});
