// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { QueryClientProvider, type QueryClient } from '@tanstack/react-query';
import { StrictMode } from 'react';
import { createQueryClient, queryKeys } from '../lib/api';
import { PROGRESS_MERGE_MS } from '../lib/progress';
import { DELETED_MERGE_MS, LIBRARY_MERGE_MS } from '../lib/queries';
import { newToastId } from '../lib/toasts';
import type { Document, IngestionProgress, Settings } from '../lib/types';
import { makeDocument } from '../test/fixtures';
import { installMockBridge, type MockBridge } from '../test/mockBridge';
import { tearDownWorld } from '../test/world';
import { AppRoot } from './AppRoot';
import { PROCESSING_BOX_PX } from './Sidebar';

let bridge: MockBridge;
let client: QueryClient;

const EVENTS = [
  'ingestion-progress',
  'ingestion-progress-cleared',
  'auto-ingest-complete',
  'document-deleted',
  'capture-started',
  'capture-complete',
  'capture-error',
  'highlight-documents',
];

const doc = (id: string, title = id) => makeDocument(id, { title });

const progress = (id: string, stage: IngestionProgress['stage'], value = 0.5): IngestionProgress => ({
  document_id: id,
  file_path: `/home/u/${id}.pdf`,
  stage,
  progress: value,
  message: '',
});

function mount(strict = false) {
  const tree = (
    <QueryClientProvider client={client}>
      <AppRoot />
    </QueryClientProvider>
  );
  return render(strict ? <StrictMode>{tree}</StrictMode> : tree);
}

// Subscriptions resolve asynchronously.
async function ready() {
  await waitFor(() => expect(bridge.listenerCount('highlight-documents')).toBe(1));
}

async function emit(name: string, payload: unknown) {
  await act(async () => bridge.emit(name, payload));
}

// The processing list shows the records that came in the last merge.
async function merged() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(PROGRESS_MERGE_MS);
  });
}

function listed() {
  return [...document.querySelectorAll('[data-document-id]')]
    .filter((e) => !e.closest('[data-testid="processing-list"]'))
    .map((e) => e.textContent);
}

// What the processing list holds, in order: it draws only the entries in
// view, so its box is scrolled through from the top and back.
function processing() {
  const list = screen.queryByTestId('processing-list');
  if (!list) return [];
  const box = screen.getByTestId('processing-box');
  const held = new Map<string, string>();
  const height = parseFloat((box.firstElementChild as HTMLElement).style.height) || 0;
  for (let top = 0; top === 0 || top < height; top += PROCESSING_BOX_PX) {
    box.scrollTop = top;
    fireEvent.scroll(box);
    for (const e of list.querySelectorAll('[data-document-id]'))
      held.set(e.getAttribute('data-document-id')!, e.textContent ?? '');
  }
  box.scrollTop = 0;
  fireEvent.scroll(box);
  return [...held.values()];
}

function toastTexts() {
  return [...document.querySelectorAll('[data-toast-type]')].map((t) => [
    t.getAttribute('data-toast-type'),
    t.querySelector('span.text-sm')!.textContent,
  ]);
}

beforeEach(() => {
  bridge = installMockBridge({
    get_settings: { gemini_api_key: '****abcd' } as Settings,
    get_documents: [doc('a', 'Alpha'), doc('b', 'Beta')],
    get_document: doc('a', 'Alpha, now done'),
    get_ingestion_stats: { total_documents: 2, total_chunks: 5, total_size_bytes: 1536 },
    get_conversations: [],
  });
  client = createQueryClient();
});

afterEach(() => tearDownWorld(bridge, client));

describe('AppRoot subscriptions', () => {
  it('subscribes once per event under StrictMode and removes them on unmount', async () => {
    const view = mount(true);
    await ready();
    await act(async () => {
      await new Promise((r) => setTimeout(r, 20));
    });
    for (const e of EVENTS) expect(bridge.listenerCount(e), e).toBe(1);
    view.unmount();
    await act(async () => {
      await new Promise((r) => setTimeout(r, 20));
    });
    for (const e of EVENTS) expect(bridge.listenerCount(e), e).toBe(0);
  });

  it('keeps one progress record per document and drops finished ones after 3 s', async () => {
    mount();
    await ready();
    vi.useFakeTimers();
    await emit('ingestion-progress', progress('a', 'extracting', 0.1));
    await emit('ingestion-progress', progress('b', 'queued', 0));
    await emit('ingestion-progress', progress('a', 'embedding', 0.6));
    await merged();
    expect(processing()).toEqual(['a.pdfembedding', 'b.pdfqueued']);

    const before = bridge.callsOf('get_documents').length;
    await emit('ingestion-progress', progress('a', 'completed', 1));
    await emit('ingestion-progress', progress('c', 'failed', 0));
    await merged();
    expect(processing()).toEqual(['a.pdfcompleted', 'b.pdfqueued', 'c.pdffailed']);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
    // Only "completed" refreshes the library, by reading that one document.
    expect(bridge.callsOf('get_documents').length).toBe(before);
    expect(bridge.callsOf('get_document')).toEqual([{ id: 'a' }]);
    expect(listed()).toEqual(['Alpha, now done', 'Beta']);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3_000);
    });
    expect(processing()).toEqual(['b.pdfqueued']);

    await emit('ingestion-progress-cleared', null);
    expect(screen.queryByTestId('processing-list')).toBeNull();
  });

  it('auto-ingest-complete without a document refreshes documents and totals', async () => {
    mount();
    await ready();
    const docs = bridge.callsOf('get_documents').length;
    const stats = bridge.callsOf('get_ingestion_stats').length;
    await emit('auto-ingest-complete', 'x');
    await waitFor(() => expect(bridge.callsOf('get_documents').length).toBe(docs + 1));
    expect(bridge.callsOf('get_ingestion_stats').length).toBe(stats + 1);
  });

  it('document-deleted drops the row at once and reads the totals, not the list', async () => {
    mount();
    await ready();
    await waitFor(() => expect(listed()).toEqual(['Alpha', 'Beta']));
    // A list on its way would be read again after the deletion.
    await waitFor(() => expect(client.isFetching({ queryKey: queryKeys.documents })).toBe(0));
    await waitFor(() => expect(bridge.listenerCount('document-deleted')).toBe(1));
    const docs = bridge.callsOf('get_documents').length;
    const stats = bridge.callsOf('get_ingestion_stats').length;
    await emit('document-deleted', 'a');
    // Out of what is shown at once; the sidebar draws it on its next layout.
    expect(client.getQueryData<Document[]>(queryKeys.documents)?.map((d) => d.title)).toEqual(['Beta']);
    await waitFor(() => expect(listed()).toEqual(['Beta']));
    await waitFor(() => expect(bridge.callsOf('get_ingestion_stats').length).toBe(stats + 1));
    expect(bridge.callsOf('get_documents').length).toBe(docs);
  });
});

describe('AppRoot through an import', () => {
  const box = () => screen.queryByTestId('processing-box');

  it('keeps the processing list in place, three entries high, from its first entry until 3 s after its last', async () => {
    mount();
    await ready();
    vi.useFakeTimers();
    expect(box()).toBeNull();
    const heights = new Set<string>();
    const look = () => heights.add(box()!.style.height);
    // 21 files at once: the box stays three entries high and scrolls inside.
    for (let i = 0; i < 21; i++) await emit('ingestion-progress', progress(`f${i}`, 'queued', 0));
    await merged();
    expect(processing()).toHaveLength(21);
    // Only those in view are drawn, in a box as tall as all of them.
    expect(box()!.querySelectorAll('[data-document-id]').length).toBeLessThanOrEqual(5);
    expect((box()!.firstElementChild as HTMLElement).style.height).toBe(`${21 * 62 - 8}px`);
    look();
    expect(box()!.className).toContain('overflow-y-auto');
    // One after another they finish and leave; the box stays meanwhile.
    for (let i = 0; i < 21; i++) {
      await emit('ingestion-progress', progress(`f${i}`, 'completed', 1));
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1_000);
      });
      look();
    }
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3_000);
    });
    expect(processing()).toEqual([]);
    look();
    // The next file after a pause shorter than the hold: the same box.
    await emit('ingestion-progress', progress('late', 'extracting', 0.2));
    look();
    await emit('ingestion-progress', progress('late', 'failed', 0));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3_000);
    });
    expect(processing()).toEqual([]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2_900);
    });
    look();
    expect(heights).toEqual(new Set(['178px']));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(100);
    });
    expect(box()).toBeNull();
  });

  // Two hundred records, each through the page: it takes seconds alone and
  // far longer beside other suites on a loaded machine.
  it('shows a stream of records at most once every 250 ms, each document with its latest, every end seen', async () => {
    mount();
    await ready();
    vi.useFakeTimers();
    const stages: IngestionProgress['stage'][] = ['queued', 'extracting', 'chunking', 'embedding', 'completed'];
    const seen: string[][] = [];
    const look = () => {
      const now = processing();
      const before = seen[seen.length - 1];
      if (!before || before.join('|') !== now.join('|')) seen.push(now);
    };
    // 2 s of an import: a record every 10 ms, 40 files, five records each,
    // a few of them failing half-way.
    for (let i = 0; i < 200; i++) {
      const file = Math.floor(i / 5);
      const stage = file % 7 === 3 && i % 5 === 2 ? 'failed' : stages[i % 5];
      if (file % 7 !== 3 || i % 5 <= 2) await emit('ingestion-progress', progress(`f${file}`, stage, (i % 5) / 4));
      await act(async () => {
        await vi.advanceTimersByTimeAsync(10);
      });
      look();
    }
    await merged();
    look();
    expect(seen.length).toBeLessThanOrEqual(2_000 / PROGRESS_MERGE_MS + 2);
    // The latest record of each file still listed: the files of the last 3 s.
    const last = seen[seen.length - 1];
    expect(last).toHaveLength(40);
    expect(last.slice(-2)).toEqual(['f38.pdffailed', 'f39.pdfcompleted']);
    // Each file's end was shown.
    for (let f = 0; f < 40; f++) {
      const end = f % 7 === 3 ? 'failed' : 'completed';
      expect(
        seen.some((s) => s.includes(`f${f}.pdf${end}`)),
        `f${f} ${end}`,
      ).toBe(true);
    }
  }, 120_000);

  it('a cleared list goes at once', async () => {
    mount();
    await ready();
    await emit('ingestion-progress', progress('a', 'extracting', 0.1));
    expect(box()).not.toBeNull();
    await emit('ingestion-progress-cleared', null);
    expect(box()).toBeNull();
  });

  // As a slow import of larger files, and as one of small notes at 50 a
  // second, more in 2 s than are worth reading one by one in a small
  // library, but far fewer than a large library's whole list.
  it.each([
    { files: 40, every: 150 },
    { files: 120, every: 20 },
  ])(
    'reloads the library and the totals at most once every 2 s; each finished document is listed within 2 s ($files files, one every $every ms)',
    async ({ files, every }) => {
      // The library's rows are drawn as they scroll into view: what it holds.
      const held = () => (client.getQueryData<Document[]>(queryKeys.documents) ?? []).map((d) => d.title);
      bridge.reply('get_document', (a: Record<string, unknown>) => doc(String(a.id), `Done ${String(a.id)}`));
      mount();
      await ready();
      await waitFor(() => expect(listed()).toEqual(['Alpha', 'Beta']));
      vi.useFakeTimers();
      const docs = bridge.callsOf('get_documents').length;
      const stats = () => bridge.callsOf('get_ingestion_stats').length;
      const stats0 = stats();
      const seenAt = new Map<string, number>();
      let now = 0;
      // Each file completed and then reported by the watcher with its document.
      for (let i = 0; i < files; i++) {
        const id = `n${i}`;
        await emit('ingestion-progress', progress(id, 'embedding', 0.8));
        await emit('ingestion-progress', progress(id, 'completed', 1));
        await emit('auto-ingest-complete', doc(id));
        seenAt.set(id, now);
        await act(async () => {
          await vi.advanceTimersByTimeAsync(every);
        });
        now += every;
        for (const [d, at] of seenAt) {
          if (held().includes(`Done ${d}`)) seenAt.delete(d);
          else expect(now - at, `${d} not listed`).toBeLessThanOrEqual(2_000);
        }
      }
      await act(async () => {
        await vi.advanceTimersByTimeAsync(2_000);
      });
      expect(held().filter((t) => t.startsWith('Done '))).toHaveLength(files);
      expect(listed()[0]).toBe(`Done n${files - 1}`);
      expect(held().slice(-2)).toEqual(['Alpha', 'Beta']);
      // One reload at once, then one every 2 s at most; never the whole list.
      expect(bridge.callsOf('get_documents').length).toBe(docs);
      expect(stats() - stats0).toBeLessThanOrEqual(Math.ceil((files * every) / 2_000) + 1);
      // Each read once, but the first: read at once when it completed, and
      // again (its title may have come since) with the watcher's report.
      const reads = bridge.callsOf('get_document').map((a) => a.id);
      expect(new Set(reads).size).toBe(files);
      expect(reads).toHaveLength(files + 1);
    },
  );

  // A watched folder of 200 files removed from a library of 2,000: an event
  // a file, every 5 ms.
  it('drops removed documents within 250 ms and reads the totals at most once every 2 s, never the list', async () => {
    const library = Array.from({ length: 2_000 }, (_, i) => doc(`d${i}`, `Doc ${i}`));
    bridge.reply('get_documents', library);
    const held = () => (client.getQueryData<Document[]>(queryKeys.documents) ?? []).map((d) => d.id);
    mount();
    await ready();
    await waitFor(() => expect(held()).toHaveLength(2_000));
    vi.useFakeTimers();
    const docs = bridge.callsOf('get_documents').length;
    const stats = () => bridge.callsOf('get_ingestion_stats').length;
    const stats0 = stats();
    const every = 5;
    for (let i = 0; i < 200; i++) {
      await emit('document-deleted', `d${i}`);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(every);
      });
      const shown = new Set(held());
      for (let j = 0; j <= i; j++)
        if (shown.has(`d${j}`)) expect((i - j) * every, `d${j} still listed`).toBeLessThan(DELETED_MERGE_MS + every);
    }
    await act(async () => {
      await vi.advanceTimersByTimeAsync(LIBRARY_MERGE_MS);
    });
    expect(held()).toHaveLength(1_800);
    expect(held()[0]).toBe('d200');
    expect(bridge.callsOf('get_documents').length).toBe(docs);
    // At once, then at most one every 2 s, the last after the last removal.
    expect(stats() - stats0).toBeGreaterThanOrEqual(2);
    expect(stats() - stats0).toBeLessThanOrEqual(Math.ceil((200 * every) / LIBRARY_MERGE_MS) + 1);
  });

  it('a document deleted while its finished row is being read stays out of the list', async () => {
    let answer: (d: Document) => void = () => {};
    bridge.reply('get_document', () => new Promise<Document>((r) => (answer = r)));
    mount();
    await ready();
    await waitFor(() => expect(listed()).toEqual(['Alpha', 'Beta']));
    await emit('ingestion-progress', progress('c', 'completed', 1));
    await waitFor(() => expect(bridge.callsOf('get_document')).toEqual([{ id: 'c' }]));
    await emit('document-deleted', 'c');
    await act(async () => answer(doc('c', 'Gamma')));
    await act(async () => {
      await new Promise((r) => setTimeout(r, DELETED_MERGE_MS + 10));
    });
    expect(listed()).toEqual(['Alpha', 'Beta']);
  });
});

describe('capture toasts', () => {
  it.each([
    ['a generated title', { generated_title: 'Quarterly chart' }, 'Indexed: Quarterly chart'],
    ['an empty title', { generated_title: '' }, 'Screenshot captured and indexed'],
    ['no title', { generated_title: null }, 'Screenshot captured and indexed'],
  ])('capture-complete with %s', async (_name, payload, text) => {
    mount();
    await ready();
    await emit('capture-started', { document_id: 'x' });
    expect(toastTexts()).toEqual([['info', 'Processing screenshot...']]);
    await emit('capture-complete', { document_id: 'x', ...payload });
    expect(toastTexts()).toEqual([['success', text]]);
  });

  it('capture-error shows the error text; toasts expire after 4 s', async () => {
    mount();
    await ready();
    vi.useFakeTimers();
    await emit('capture-started', {});
    await act(async () => {
      await vi.advanceTimersByTimeAsync(4_000);
    });
    expect(toastTexts()).toEqual([]);
    // Arriving after the processing toast expired dismisses nothing else.
    await emit('capture-error', { error: 'Screen capture error: No monitors found', source_app: null });
    expect(toastTexts()).toEqual([['error', 'Capture failed: Screen capture error: No monitors found']]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(4_000);
    });
    expect(toastTexts()).toEqual([]);
  });

  it('two toasts made in one millisecond stay apart', async () => {
    expect(newToastId(1000)).not.toBe(newToastId(1000));
    const now = vi.spyOn(Date, 'now').mockReturnValue(1_700_000_000_000);
    mount();
    await ready();
    await emit('capture-error', { error: 'one' });
    await emit('capture-error', { error: 'two' });
    expect(toastTexts()).toEqual([
      ['error', 'Capture failed: one'],
      ['error', 'Capture failed: two'],
    ]);
    const first = document.querySelector('[data-toast-type]') as HTMLElement;
    fireEvent.click(within(first).getByLabelText('Dismiss'));
    expect(toastTexts()).toEqual([['error', 'Capture failed: two']]);
    now.mockRestore();
  });
});

describe('AppRoot windows and highlights', () => {
  it.each([
    ['no key', null, true],
    ['a stored key', '****abcd', false],
  ])('with %s stored, the settings window opening is %s', async (_name, key, opens) => {
    bridge.reply('get_settings', { gemini_api_key: key });
    mount();
    await waitFor(() => expect(bridge.callsOf('get_settings')).toHaveLength(1));
    await act(async () => {
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(!!screen.queryByRole('heading', { name: 'Settings' })).toBe(opens);
  });

  it('a close request hides the window instead', async () => {
    mount();
    await ready();
    await waitFor(async () => expect(await bridge.closeRequested()).toBe(true));
    expect(bridge.hide).toHaveBeenCalled();
  });

  it('highlights the named documents for 5 s', async () => {
    mount();
    await waitFor(() => expect(screen.getByText('Alpha')).toBeTruthy());
    await ready();
    vi.useFakeTimers();
    await emit('highlight-documents', ['b']);
    const row = (title: string) => screen.getByText(title).closest('[data-document-id]')!;
    expect(row('Beta').className).toContain('animate-pulse');
    expect(row('Alpha').className).not.toContain('animate-pulse');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5_000);
    });
    expect(row('Beta').className).not.toContain('animate-pulse');
  });

  it('opens a document in the source panel and a citation replaces it', async () => {
    mount();
    await waitFor(() => expect(screen.getByText('Alpha')).toBeTruthy());
    fireEvent.click(screen.getByText('Alpha'));
    expect(screen.getAllByText('Alpha')).toHaveLength(2);
    fireEvent.click(screen.getByTitle('Close'));
    expect(screen.getAllByText('Alpha')).toHaveLength(1);
  });
});

describe('AppRoot chats, deletions and the reset', () => {
  const ask = (text: string) => {
    const input = screen.getByRole('textbox', { name: 'Question about your documents' });
    fireEvent.change(input, { target: { value: text } });
    fireEvent.keyDown(input, { key: 'Enter' });
  };

  it('New Chat after a failed first question shows the welcome again', async () => {
    bridge.reply('query_with_sources', () => {
      throw 'LLM API error: 500';
    });
    mount();
    await ready();
    for (const question of ['First?', 'Second?']) {
      ask(question);
      await screen.findByText('Error: Failed to get response');
      fireEvent.click(screen.getByTitle('New Chat'));
      expect(screen.getByText('Ready to assist')).toBeTruthy();
      expect(screen.queryByText(question)).toBeNull();
      expect(screen.queryByText('Failed to get response. Please try again.')).toBeNull();
    }
  });

  it('a reset leaves a new chat and no source panel, and the next question starts a conversation', async () => {
    bridge.reply('get_conversations', [{ id: 'c1', title: 'Apples?', created_at: '', updated_at: '' }]);
    bridge.reply('get_conversation_messages', [
      { id: 'm1', conversation_id: 'c1', role: 'user', content: 'Apples?', citations: [], created_at: '' },
      {
        id: 'm2',
        conversation_id: 'c1',
        role: 'assistant',
        content: 'Apples first',
        citations: [
          {
            chunk_id: 1,
            document_id: 'a',
            document_title: 'Orchard',
            content_snippet: 'about apples',
            page_number: null,
            timestamp: null,
            relevance_score: 0.5,
          },
        ],
        created_at: '',
      },
    ]);
    bridge.reply('get_chunks_for_document', []);
    bridge.reply('reset_database', null);
    bridge.reply('query_with_sources', {
      answer: 'Fresh',
      citations: [],
      sources: [],
      conversation_id: 'c9',
    });
    mount();
    await ready();
    fireEvent.click(await screen.findByText('Apples?', { selector: 'aside span' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Orchard' }));
    expect(screen.getByTitle('Close')).toBeTruthy();

    bridge.reply('get_conversations', []);
    fireEvent.click(screen.getByTitle('Settings'));
    fireEvent.click(screen.getByRole('tab', { name: /Advanced/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Reset Database' }));
    fireEvent.click(screen.getByRole('button', { name: 'Confirm Reset' }));
    await waitFor(() => expect(screen.getByText('Ready to assist')).toBeTruthy());
    expect(screen.queryByText('Apples first')).toBeNull();
    expect(screen.queryByTitle('Close')).toBeNull();

    ask('After the reset?');
    await screen.findByText('Fresh');
    expect(bridge.callsOf('query_with_sources')).toEqual([{ query: 'After the reset?', maxChunks: 20 }]);
  });

  it.each([
    [
      "the library's delete",
      async (title: string) => {
        const row = screen.getByText(title, { selector: 'aside span' }).closest('[data-document-id]')!;
        const before = bridge.callsOf('delete_document').length;
        fireEvent.click(within(row as HTMLElement).getByTitle('Delete document'));
        await waitFor(() => expect(bridge.callsOf('delete_document')).toHaveLength(before + 1));
      },
    ],
    ["the watcher's event", async (title: string) => emit('document-deleted', title === 'Alpha' ? 'a' : 'b')],
  ])('a document deleted by %s leaves the panel that shows it, and its data', async (_name, remove) => {
    bridge.reply('get_chunks_for_document', []);
    bridge.reply('delete_document', null);
    mount();
    await ready();
    fireEvent.click(await screen.findByText('Alpha', { selector: 'aside span' }));
    await waitFor(() => expect(client.getQueryState(queryKeys.document('a'))?.status).toBe('success'));

    // Another document's deletion leaves the panel open.
    await remove('Beta');
    expect(screen.getByTitle('Close')).toBeTruthy();
    await remove('Alpha');
    await waitFor(() => expect(screen.queryByTitle('Close')).toBeNull());
    expect(client.getQueryState(queryKeys.document('a'))).toBeUndefined();
    expect(client.getQueryState(queryKeys.chunks('a'))).toBeUndefined();
  });
});
