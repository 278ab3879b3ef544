import { cleanup } from '@testing-library/react';
import type { QueryClient } from '@tanstack/react-query';
import { vi } from 'vitest';
import type { MockBridge } from './mockBridge';

// After each component test: unmount, drop the cache, put the bridge back.
export function tearDownWorld(bridge: MockBridge, client: QueryClient) {
  cleanup();
  client.clear();
  bridge.restore();
  vi.useRealTimers();
}
