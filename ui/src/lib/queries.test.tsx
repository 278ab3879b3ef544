// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, renderHook, waitFor } from '@testing-library/react';
import {
  QueryClientProvider,
  onlineManager,
  type QueryClient,
  type QueryKey,
  type UseQueryResult,
} from '@tanstack/react-query';
import type { ReactNode } from 'react';
import { createQueryClient } from './api';
import * as q from './queries';
import { makeDocument } from '../test/fixtures';
import { installMockBridge, type MockBridge } from '../test/mockBridge';

let bridge: MockBridge;
let client: QueryClient;
let invalidated: QueryKey[];

function wrapper({ children }: { children: ReactNode }) {
  return <QueryClientProvider client={client}>{children}</QueryClientProvider>;
}

beforeEach(() => {
  bridge = installMockBridge();
  client = createQueryClient();
  invalidated = [];
  const real = client.invalidateQueries.bind(client);
  vi.spyOn(client, 'invalidateQueries').mockImplementation((filters, options) => {
    invalidated.push(filters?.queryKey ?? []);
    return real(filters, options);
  });
});

afterEach(() => {
  cleanup();
  client.clear();
  bridge.restore();
  vi.restoreAllMocks();
  vi.useRealTimers();
  onlineManager.setOnline(true);
});

describe('queries', () => {
  it.each([
    ['useDocuments', () => q.useDocuments(), ['documents'], 'get_documents', {}],
    ['useDocument', () => q.useDocument('d1'), ['document', 'd1'], 'get_document', { id: 'd1' }],
    ['useChunks', () => q.useChunks('d1'), ['chunks', 'd1'], 'get_chunks_for_document', { documentId: 'd1' }],
    ['useStats', () => q.useStats(), ['stats'], 'get_ingestion_stats', {}],
    ['useConversations', () => q.useConversations(), ['conversations'], 'get_conversations', {}],
    [
      'useConversationMessages',
      () => q.useConversationMessages('c1'),
      ['conversationMessages', 'c1'],
      'get_conversation_messages',
      { conversationId: 'c1' },
    ],
    ['useSettings', () => q.useSettings(), ['settings'], 'get_settings', {}],
  ])('%s fills %j from its command', async (_name, hook, key, cmd, args) => {
    bridge.reply(cmd, { from: cmd });
    const { result } = renderHook(hook as () => UseQueryResult<unknown>, { wrapper });
    await waitFor(() => expect(result.current.isSuccess).toBe(true));
    expect(result.current.data).toEqual({ from: cmd });
    expect(bridge.calls).toEqual([{ cmd, args }]);
    expect(
      client
        .getQueryCache()
        .findAll()
        .map((e) => e.queryKey),
    ).toEqual([key]);
  });

  it.each([
    ['useDocument', () => q.useDocument('')],
    ['useChunks', () => q.useChunks(null)],
    ['useConversationMessages', () => q.useConversationMessages(undefined)],
  ])('%s waits for an id', async (_name, hook) => {
    const { result } = renderHook(hook as () => UseQueryResult<unknown>, { wrapper });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(result.current.fetchStatus).toBe('idle');
    expect(bridge.calls).toEqual([]);
  });

  it('shows a document failed from its failed record while the store still says processing', async () => {
    const progress = (stage: 'queued' | 'failed', message: string) => ({
      document_id: 'd1',
      file_path: '/n.md',
      stage,
      progress: 0,
      message,
    });
    const locked = 'Database error: database is locked';
    bridge.reply('get_documents', [makeDocument('d1', { status: 'processing' }), makeDocument('d2')]);
    const { result } = renderHook(() => q.useDocuments(), { wrapper });
    await waitFor(() => expect(result.current.data?.[0]?.status).toBe('processing'));

    act(() => q.noteIngestionProgress(client, progress('failed', locked)));
    await waitFor(() => expect(result.current.data?.[0]).toMatchObject({ status: 'failed', error_message: locked }));
    expect(result.current.data?.[1]?.status).toBe('completed');
    // A reload that still finds it processing keeps it failed.
    await act(() => result.current.refetch());
    expect(result.current.data?.[0]).toMatchObject({ status: 'failed', error_message: locked });

    // Taken again: as the store has it.
    act(() => q.noteIngestionProgress(client, progress('queued', 'Queued for processing')));
    await act(() => result.current.refetch());
    await waitFor(() => expect(result.current.data?.[0]?.status).toBe('processing'));

    // Once the store has an end of its own, that end is shown.
    act(() => q.noteIngestionProgress(client, progress('failed', locked)));
    bridge.reply('get_documents', [makeDocument('d1', { status: 'completed' })]);
    await act(() => result.current.refetch());
    await waitFor(() => expect(result.current.data?.[0]?.status).toBe('completed'));
    bridge.reply('get_documents', [makeDocument('d1', { status: 'processing' })]);
    await act(() => result.current.refetch());
    await waitFor(() => expect(result.current.data?.[0]?.status).toBe('processing'));
  });

  it('polls the documents and the totals every 30 s, nothing else', async () => {
    vi.useFakeTimers();
    bridge.reply('get_documents', []);
    bridge.reply('get_ingestion_stats', {});
    bridge.reply('get_conversations', []);
    renderHook(
      () => {
        q.useDocuments();
        q.useStats();
        q.useConversations();
      },
      { wrapper },
    );
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(bridge.calls.map((c) => c.cmd).sort()).toEqual([
      'get_conversations',
      'get_documents',
      'get_ingestion_stats',
    ]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(30_000);
    });
    expect(bridge.callsOf('get_documents')).toHaveLength(2);
    expect(bridge.callsOf('get_ingestion_stats')).toHaveLength(2);
    expect(bridge.callsOf('get_conversations')).toHaveLength(1);
  });

  it('refetches stale data when the window regains focus, fresh data not', async () => {
    vi.useFakeTimers();
    bridge.reply('get_conversations', []);
    renderHook(() => q.useConversations(), { wrapper });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(bridge.callsOf('get_conversations')).toHaveLength(1);
    await act(async () => {
      window.dispatchEvent(new Event('focus'));
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(bridge.callsOf('get_conversations')).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(60_000);
      window.dispatchEvent(new Event('focus'));
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(bridge.callsOf('get_conversations')).toHaveLength(2);
  });

  it('retries a failed query once after 1 s', async () => {
    vi.useFakeTimers();
    bridge.reply('get_documents', () => {
      throw 'Database error: locked';
    });
    const { result } = renderHook(() => q.useDocuments(), { wrapper });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(999);
    });
    expect(bridge.callsOf('get_documents')).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5_000);
    });
    expect(bridge.callsOf('get_documents')).toHaveLength(2);
    expect(result.current.error).toBe('Database error: locked');
    expect(result.current.data).toBeUndefined();
  });

  it('keeps working while the system reports being offline', async () => {
    onlineManager.setOnline(false);
    bridge.reply('get_ingestion_stats', { total_documents: 1 });
    bridge.reply('ingest_file', { id: 'd1' });
    const { result } = renderHook(() => ({ stats: q.useStats(), ingest: q.useIngestFile() }), { wrapper });
    await waitFor(() => expect(result.current.stats.isSuccess).toBe(true));
    await act(async () => {
      await result.current.ingest.mutateAsync('/a.txt');
    });
    expect(bridge.callsOf('ingest_file')).toEqual([{ path: '/a.txt' }]);
  });
});

const LIBRARY = [['documents'], ['stats']];

describe('mutations', () => {
  it.each([
    [
      'useIngestFile',
      () => q.useIngestFile(),
      '/a.pdf',
      'ingest_file',
      { path: '/a.pdf' },
      LIBRARY,
      'Failed to ingest file:',
    ],
    [
      'useIngestDirectory',
      () => q.useIngestDirectory(),
      { path: '/docs', recursive: true },
      'ingest_directory',
      { path: '/docs', recursive: true },
      LIBRARY,
      'Failed to ingest directory:',
    ],
    [
      'useIngestDirectory without recursive',
      () => q.useIngestDirectory(),
      { path: '/docs' },
      'ingest_directory',
      { path: '/docs' },
      LIBRARY,
      'Failed to ingest directory:',
    ],
    [
      'useReingestDocument',
      () => q.useReingestDocument(),
      'd1',
      'reingest_document',
      { id: 'd1' },
      LIBRARY,
      'Failed to reingest document:',
    ],
    [
      'useDeleteDocument',
      () => q.useDeleteDocument(),
      'd1',
      'delete_document',
      { id: 'd1' },
      LIBRARY,
      'Failed to delete document:',
    ],
    [
      'useCategorizeAllDocuments',
      () => q.useCategorizeAllDocuments(),
      undefined,
      'categorize_all_documents',
      {},
      [['documents']],
      'Failed to categorize documents:',
    ],
    [
      'useResetDatabase',
      () => q.useResetDatabase(),
      undefined,
      'reset_database',
      {},
      [['documents'], ['stats'], ['chunks'], ['conversations'], ['watcher-status'], ['settings']],
      'Failed to reset database:',
    ],
    [
      'useDeleteConversation',
      () => q.useDeleteConversation(),
      'c1',
      'delete_conversation',
      { id: 'c1' },
      [['conversations']],
      null,
    ],
    [
      'useQueryWithSources for a new chat',
      () => q.useQueryWithSources(),
      { query: 'why?', maxChunks: 20 },
      'query_with_sources',
      { query: 'why?', maxChunks: 20 },
      [],
      null,
    ],
    [
      'useQueryWithSources with conversation and filter',
      () => q.useQueryWithSources(),
      { query: 'why?', conversationId: 'c1', maxChunks: 20, documentIds: ['a', 'b'] },
      'query_with_sources',
      { query: 'why?', conversationId: 'c1', maxChunks: 20, documentIds: ['a', 'b'] },
      [],
      null,
    ],
  ] as const)('%s', async (_name, hook, variables, cmd, args, keys, failureText) => {
    const { result } = renderHook(hook as () => ReturnType<typeof q.useIngestFile>, { wrapper });
    const run = (v: unknown) => (result.current.mutateAsync as (v: unknown) => Promise<unknown>)(v);

    bridge.reply(cmd, null);
    await act(async () => {
      await run(variables);
    });
    expect(bridge.calls).toEqual([{ cmd, args }]);
    expect(invalidated).toEqual(keys);

    // A failed run invalidates nothing and writes the fixed text and the
    // rejection to the console.
    invalidated = [];
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    bridge.reply(cmd, () => {
      throw 'Not found: File not found: /a.pdf';
    });
    await act(async () => {
      await run(variables).catch(() => undefined);
    });
    expect(invalidated).toEqual([]);
    if (failureText) expect(log).toHaveBeenCalledWith(failureText, 'Not found: File not found: /a.pdf');
    else expect(log).not.toHaveBeenCalled();
  });

  it('several runs of one mutation are under way at once', async () => {
    const pending: ((v: unknown) => void)[] = [];
    bridge.reply('ingest_file', () => new Promise((r) => pending.push(r)));
    const { result } = renderHook(() => q.useIngestFile(), { wrapper });
    act(() => {
      for (const p of ['/a', '/b', '/c']) result.current.mutate(p);
    });
    await waitFor(() =>
      expect(bridge.callsOf('ingest_file')).toEqual([{ path: '/a' }, { path: '/b' }, { path: '/c' }]),
    );
    await act(async () => {
      for (const r of pending) r({});
    });
    await waitFor(() => expect(invalidated).toHaveLength(6));
  });
});
