// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { act, cleanup, render, screen } from '@testing-library/react';
import { installMockBridge, type MockBridge } from '../test/mockBridge';
import { STORE_WRITE_REFUSED, StoreNotice } from './StoreNotice';

const READ_ONLY = 'Database error: attempt to write a readonly database: /data/tessaryn.db';
const REPLACED = 'Database error: the store file /data/tessaryn.db was removed or replaced while the program ran';

let bridge: MockBridge;

afterEach(() => {
  cleanup();
  bridge.restore();
});

async function settle() {
  await act(async () => {
    await Promise.resolve();
    await Promise.resolve();
  });
}

const notice = () => screen.queryByTestId('store-notice')?.textContent ?? null;

describe('StoreNotice', () => {
  it.each<[string, unknown, string | null]>([
    ['a refusal known before the page loaded', READ_ONLY, `The library cannot be written${READ_ONLY}`],
    ['a store that takes writes', null, null],
  ])('shows %s', async (_name, known, shown) => {
    bridge = installMockBridge({ get_store_write_refusal: known });
    render(<StoreNotice />);
    await settle();
    expect(notice()).toBe(shown);
  });

  it('follows the events, and an earlier answer does not undo a later event', async () => {
    let answer: (v: unknown) => void = () => undefined;
    bridge = installMockBridge({ get_store_write_refusal: () => new Promise((r) => (answer = r)) });
    render(<StoreNotice />);
    await settle();
    act(() => bridge.emit(STORE_WRITE_REFUSED, REPLACED));
    expect(notice()).toBe(`The library cannot be written${REPLACED}`);
    await act(async () => answer(null));
    expect(notice()).toBe(`The library cannot be written${REPLACED}`);
    expect(screen.getByRole('alert')).toBeTruthy();
    act(() => bridge.emit(STORE_WRITE_REFUSED, null));
    expect(notice()).toBeNull();
  });

  it('shows nothing when the question fails', async () => {
    bridge = installMockBridge({});
    render(<StoreNotice />);
    await settle();
    expect(notice()).toBeNull();
  });
});
