// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { QueryClientProvider } from '@tanstack/react-query';
import { createQueryClient } from '../lib/api';
import type { Chunk, Document, DocumentType, SourceRef } from '../lib/types';
import { installMockBridge, type MockBridge } from '../test/mockBridge';
import { fakePdfs } from '../test/fakeReactPdf';
import { sourceFromDocument } from './AppRoot';
import { SourceViewer } from './SourceViewer';

let bridge: MockBridge | undefined;
afterEach(() => {
  cleanup();
  bridge?.restore();
  vi.restoreAllMocks();
});

function doc(id: string, type: DocumentType, extra: Partial<Document> = {}): Document {
  return {
    id,
    title: `${id} title`,
    file_path: `/home/u/files/${id}.${type}`,
    file_type: type,
    file_size: 1,
    file_hash: 'h',
    mime_type: null,
    created_at: '2025-01-01T00:00:00Z',
    updated_at: '2025-01-01T00:00:00Z',
    ingested_at: null,
    status: 'completed',
    error_message: null,
    metadata: {},
    embeddings_pending: false,
    ...extra,
  };
}

function chunks(documentId: string, n: number, extra: (i: number) => Partial<Chunk> = () => ({})): Chunk[] {
  return Array.from({ length: n }, (_, i) => ({
    id: 100 + i,
    document_id: documentId,
    chunk_index: i,
    content: `Chunk number ${i + 1} of the document, long enough to read well.`,
    token_count: 10 + i,
    start_offset: null,
    end_offset: null,
    page_number: null,
    timestamp_start: null,
    timestamp_end: null,
    metadata: null,
    created_at: '2025-01-01T00:00:00Z',
    ...extra(i),
  }));
}

function cited(documentId: string, chunkId: number, extra: Partial<SourceRef> = {}): SourceRef {
  return {
    chunk_id: chunkId,
    document_id: documentId,
    document_title: `${documentId} title`,
    content: 'the cited snippet',
    page_number: null,
    timestamp: null,
    relevance_score: 0.5,
    search_type: 'hybrid',
    ...extra,
  };
}

// Documents and chunk lists answered by id, as the commands do.
function setUp(docs: Document[], lists: Record<string, Chunk[]>) {
  bridge = installMockBridge({
    get_document: ({ id }: Record<string, unknown>) => docs.find((d) => d.id === id) ?? null,
    get_chunks_for_document: ({ documentId }: Record<string, unknown>) => lists[documentId as string] ?? [],
  });
  const client = createQueryClient();
  return (source: SourceRef) => (
    <QueryClientProvider client={client}>
      <SourceViewer source={source} onClose={onClose} />
    </QueryClientProvider>
  );
}

const onClose = vi.fn();
const counter = () => screen.getByText(/^\d+ \/ \d+$/).textContent;
const cardText = () => document.querySelector('.prose')?.textContent;
const hasSwitch = () => screen.queryByTitle('PDF Preview') !== null;

describe('SourceViewer body per document type', () => {
  it.each<[DocumentType, string]>([
    ['pdf', '.react-pdf__Document'],
    ['video', 'video'],
    ['audio', 'audio'],
    ['image', 'img'],
    ['screenshot', 'img'],
  ])('%s shows its preview with the mode switch', async (type, selector) => {
    const d = doc('d1', type, { metadata: { source_app: 'firefox', resolution: '1920x1080' } });
    const view = setUp([d], { d1: chunks('d1', 3, () => ({ timestamp_start: 65, page_number: 1 })) });
    fakePdfs.set(`asset://localhost/${encodeURIComponent(d.file_path)}`, { pages: [['x']] });
    render(view(cited('d1', 101)));
    await waitFor(() => expect(document.querySelector(selector)).not.toBeNull());
    expect(hasSwitch()).toBe(true);
    expect(screen.getByText(d.file_path)).toBeTruthy();
    if (type === 'video' || type === 'audio') {
      expect(document.querySelector(selector)?.getAttribute('src')).toBe(`file://${d.file_path}`);
    }
    if (type === 'image' || type === 'screenshot') {
      expect(document.querySelector('img')?.getAttribute('src')).toBe(
        `asset://localhost/${encodeURIComponent(d.file_path)}`,
      );
      expect(screen.queryByText('App:') !== null).toBe(type === 'screenshot');
    }
    if (type === 'audio') expect(screen.getByText('d1 title', { selector: 'p' })).toBeTruthy();
    // The chunk list and back: the preview is built afresh.
    fireEvent.click(screen.getByTitle('Chunk List'));
    expect(document.querySelector(selector)).toBeNull();
    expect(counter()).toBe('2 / 3');
    fireEvent.click(screen.getByTitle('PDF Preview'));
    await waitFor(() => expect(document.querySelector(selector)).not.toBeNull());
  });

  it.each<DocumentType>(['text', 'markdown', 'unknown'])('%s shows only the chunk view', async (type) => {
    const view = setUp([doc('d1', type)], { d1: chunks('d1', 2) });
    render(view(cited('d1', 100)));
    await waitFor(() => expect(screen.getByText(`/home/u/files/d1.${type}`)).toBeTruthy());
    expect(hasSwitch()).toBe(false);
    expect(counter()).toBe('1 / 2');
    expect(screen.getByText('Open')).toBeTruthy();
  });

  it('a missing document shows the citation without preview, switch or footer', async () => {
    const view = setUp([], {});
    render(view(cited('gone', 7)));
    await waitFor(() => expect(bridge!.callsOf('get_document')).toHaveLength(1));
    await waitFor(() => expect(cardText()).toBe('the cited snippet'));
    expect(hasSwitch()).toBe(false);
    expect(screen.queryByText('Open')).toBeNull();
    expect(screen.queryByText('All Chunks')).toBeNull();
    expect(screen.getByText('Matched Content')).toBeTruthy();
  });
});

describe('SourceViewer chunk selection', () => {
  it('starts on the cited chunk, with page and time in the header', async () => {
    const list = chunks('d1', 12, (i) => ({
      page_number: i + 1,
      timestamp_start: i === 3 ? 65 : null,
      timestamp_end: i === 3 ? 90 : null,
    }));
    const view = setUp([doc('d1', 'text')], { d1: list });
    render(view(cited('d1', 103, { relevance_score: 0.0153 })));
    await waitFor(() => expect(counter()).toBe('4 / 12'));
    expect(screen.getByText('Page 4 · 1:05 - 1:30')).toBeTruthy();
    expect(screen.getByText('2% match')).toBeTruthy();
    expect(cardText()).toBe('Chunk number 4 of the document, long enough to read well.');
  });

  it('falls back to the first chunk when the cited one is gone, also in an open panel', async () => {
    const view = setUp([doc('d1', 'text'), doc('d2', 'text')], { d1: chunks('d1', 12), d2: chunks('d2', 5) });
    const { rerender } = render(view(cited('d1', 110)));
    await waitFor(() => expect(counter()).toBe('11 / 12'));
    rerender(view(cited('d2', 999)));
    await waitFor(() => expect(counter()).toBe('1 / 5'));
    expect(cardText()).toBe('Chunk number 1 of the document, long enough to read well.');
  });

  it('opens a library document on its first chunk at 100% hybrid', async () => {
    const d = doc('d1', 'markdown');
    const view = setUp([d], { d1: chunks('d1', 12) });
    render(view(sourceFromDocument(d)));
    await waitFor(() => expect(counter()).toBe('1 / 12'));
    expect(screen.getByText('100% match')).toBeTruthy();
    expect(screen.getByText('hybrid')).toBeTruthy();
    const prev = screen.getByRole('button', { name: 'Previous chunk' }) as HTMLButtonElement;
    const next = screen.getByRole('button', { name: 'Next chunk' }) as HTMLButtonElement;
    expect(prev.disabled).toBe(true);
    fireEvent.click(screen.getByText(/^Chunk number 12 of/));
    expect(counter()).toBe('12 / 12');
    expect(next.disabled).toBe(true);
    fireEvent.click(prev);
    expect(counter()).toBe('11 / 12');
  });

  it('shows the timestamp box of a media chunk in the chunk list', async () => {
    const view = setUp([doc('d1', 'video')], {
      d1: chunks('d1', 2, () => ({ timestamp_start: 65, timestamp_end: 90 })),
    });
    render(view(cited('d1', 100)));
    await waitFor(() => expect(hasSwitch()).toBe(true));
    fireEvent.click(screen.getByTitle('Chunk List'));
    expect(screen.getByText('Timestamp: 1:05 - 1:30')).toBeTruthy();
    expect(screen.getByText('Click "Open" below to play in your default video player')).toBeTruthy();
  });
});

describe('SourceViewer failures and the file', () => {
  it('shows the fallback text when a command rejects', async () => {
    bridge = installMockBridge({
      get_document: () => {
        throw 'Database error: disk I/O error';
      },
      get_chunks_for_document: [],
    });
    render(
      <QueryClientProvider client={createQueryClient()}>
        <SourceViewer source={cited('d1', 1)} onClose={onClose} />
      </QueryClientProvider>,
    );
    await waitFor(() => expect(screen.getByText('Error Loading Source')).toBeTruthy(), { timeout: 4000 });
    expect(screen.getByText('Failed to load source')).toBeTruthy();
    expect(screen.getByText('Failed to load source data')).toBeTruthy();
    fireEvent.click(screen.getByTitle('Close'));
    expect(onClose).toHaveBeenCalled();
  });

  it('opens the file in the default application, and logs a refusal', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const d = doc('d1', 'text', { file_path: '/home/u/a #b?c%d é.txt' });
    const view = setUp([d], { d1: [] });
    bridge!.reply('open_file_in_default_app', () => {
      throw 'Not found: File not found: /home/u/a #b?c%d é.txt';
    });
    render(view(cited('d1', 1)));
    await waitFor(() => expect(screen.getByText('Open')).toBeTruthy());
    fireEvent.click(screen.getByText('Open'));
    await waitFor(() =>
      expect(error).toHaveBeenCalledWith('Failed to open file:', 'Not found: File not found: /home/u/a #b?c%d é.txt'),
    );
    expect(bridge!.callsOf('open_file_in_default_app')).toEqual([{ path: d.file_path }]);
  });
});
