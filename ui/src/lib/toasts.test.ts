// @vitest-environment jsdom
import { act, renderHook } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { TOAST_MS, useToastStack } from './toasts';

afterEach(() => {
  vi.useRealTimers();
});

describe('toast stack', () => {
  it('a toast expires on its own; one closed early or still shown when the stack goes leaves no timer', () => {
    vi.useFakeTimers();
    const { result, unmount } = renderHook(() => useToastStack());
    act(() => {
      result.current.add('info', 'one');
    });
    expect(result.current.toasts.map((t) => t.message)).toEqual(['one']);
    act(() => {
      vi.advanceTimersByTime(TOAST_MS);
    });
    expect(result.current.toasts).toEqual([]);

    let early = '';
    act(() => {
      early = result.current.add('warning', 'two');
      result.current.add('error', 'three');
    });
    act(() => {
      result.current.dismiss(early);
    });
    expect(result.current.toasts.map((t) => t.message)).toEqual(['three']);
    expect(vi.getTimerCount()).toBe(1);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});
