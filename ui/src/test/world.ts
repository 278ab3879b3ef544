import { cleanup, configure } from '@testing-library/react';
import type { QueryClient } from '@tanstack/react-query';
import { afterEach, vi } from 'vitest';
import { installMockBridge, type MockBridge, type Reply } from './mockBridge';

// After each component test: unmount, drop the cache, put the bridge back.
export function tearDownWorld(bridge: MockBridge, client: QueryClient) {
  cleanup();
  client.clear();
  bridge.restore();
  vi.useRealTimers();
}

// Suites that render whole windows: waits as long as a loaded machine needs
// and, after each test, the page emptied and the bridge put back.
export function windowSuite() {
  configure({ asyncUtilTimeout: 10_000 });
  let current: MockBridge | undefined;
  afterEach(() => {
    cleanup();
    current?.restore();
    current = undefined;
    vi.restoreAllMocks();
  });
  return {
    install(replies: Record<string, Reply> = {}): MockBridge {
      current = installMockBridge(replies);
      return current;
    },
    get bridge(): MockBridge {
      if (!current) throw new Error('no bridge installed');
      return current;
    },
  };
}
