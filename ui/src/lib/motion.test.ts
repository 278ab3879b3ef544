// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { followPageVisibility } from './motion';

describe('followPageVisibility', () => {
  it('marks the root while the page is hidden, from the start and on each change', () => {
    let hidden = true;
    Object.defineProperty(document, 'hidden', { get: () => hidden, configurable: true });
    const root = document.documentElement;
    const stop = followPageVisibility();
    expect(root.classList.contains('page-hidden')).toBe(true);
    hidden = false;
    document.dispatchEvent(new Event('visibilitychange'));
    expect(root.classList.contains('page-hidden')).toBe(false);
    hidden = true;
    document.dispatchEvent(new Event('visibilitychange'));
    expect(root.classList.contains('page-hidden')).toBe(true);
    stop();
    hidden = false;
    document.dispatchEvent(new Event('visibilitychange'));
    expect(root.classList.contains('page-hidden')).toBe(true);
    root.classList.remove('page-hidden');
  });
});
