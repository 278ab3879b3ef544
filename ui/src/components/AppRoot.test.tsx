// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { QueryClientProvider } from '@tanstack/react-query';
import { createQueryClient } from '../lib/api';
import { installMockBridge, type MockBridge } from '../test/mockBridge';
import { AppRoot } from './AppRoot';

let bridge: MockBridge | undefined;
afterEach(() => {
  cleanup();
  bridge?.restore();
});

describe('AppRoot', () => {
  it('opens and closes the settings window from the sidebar', () => {
    bridge = installMockBridge();
    render(
      <QueryClientProvider client={createQueryClient()}>
        <AppRoot />
      </QueryClientProvider>,
    );
    expect(screen.queryByRole('heading', { name: 'Settings' })).toBeNull();
    fireEvent.click(screen.getByText('Settings'));
    expect(screen.getByRole('heading', { name: 'Settings' })).toBeTruthy();
    fireEvent.click(screen.getByText('Cancel'));
    expect(screen.queryByRole('heading', { name: 'Settings' })).toBeNull();
  });
});
