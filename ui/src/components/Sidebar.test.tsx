// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { QueryClientProvider, type QueryClient } from '@tanstack/react-query';
import { createQueryClient } from '../lib/api';
import type { Conversation, DocumentType } from '../lib/types';
import { makeDocument } from '../test/fixtures';
import { installMockBridge, type MockBridge } from '../test/mockBridge';
import { tearDownWorld } from '../test/world';
import { FILE_FILTER, Sidebar, type SidebarProps } from './Sidebar';

let bridge: MockBridge;
let client: QueryClient;

const doc = (id: string, title: string, file_type: DocumentType = 'text', topic?: string) =>
  makeDocument(id, { title, file_type, metadata: topic ? { content_category: topic } : {} });

const conv = (id: string, title: string | null): Conversation => ({ id, title, created_at: '', updated_at: '' });

function setup(props: Partial<SidebarProps> = {}) {
  const all: SidebarProps = {
    onSettingsClick: vi.fn(),
    onHelpClick: vi.fn(),
    ingestionProgress: [],
    onDocumentClick: vi.fn(),
    highlightedDocIds: [],
    currentConversationId: null,
    onConversationSelect: vi.fn(),
    onNewConversation: vi.fn(),
    selectedDocumentIds: [],
    onDocumentSelectionChange: vi.fn(),
    libraryMode: 'all',
    onLibraryModeChange: vi.fn(),
    ...props,
  };
  render(
    <QueryClientProvider client={client}>
      <Sidebar {...all} />
    </QueryClientProvider>,
  );
  return all;
}

beforeEach(() => {
  bridge = installMockBridge({
    get_documents: [doc('a', 'Alpha', 'pdf'), doc('b', 'Beta')],
    get_ingestion_stats: { total_documents: 2, total_chunks: 5, total_size_bytes: 1536 },
    get_conversations: [conv('c1', 'A question that is longer than thirty chars'), conv('c2', null)],
    ingest_file: {},
    ingest_directory: [],
    delete_conversation: null,
    reingest_document: {},
    delete_document: null,
  });
  client = createQueryClient();
});

afterEach(() => tearDownWorld(bridge, client));

describe('Sidebar adding', () => {
  it('Add Files starts one ingestion per chosen file at once', async () => {
    bridge.reply('ingest_file', () => new Promise(() => undefined));
    bridge.dialogOpen.mockResolvedValueOnce(['/x/a.pdf', '/x/b.md', '/x/c.mp3']);
    setup();
    fireEvent.click(screen.getByTitle('Add Files'));
    await waitFor(() => expect(bridge.callsOf('ingest_file')).toHaveLength(3));
    expect(bridge.callsOf('ingest_file')).toEqual([{ path: '/x/a.pdf' }, { path: '/x/b.md' }, { path: '/x/c.mp3' }]);
    expect(bridge.dialogOpen).toHaveBeenCalledWith({ multiple: true, filters: [FILE_FILTER] });
  });

  it.each([
    ['Add Files', null],
    ['Add Folder', null],
    ['Add Folder', ['/a', '/b']],
  ])('%s cancelled (%j) starts nothing', async (button, result) => {
    bridge.dialogOpen.mockResolvedValueOnce(result as string[] | null);
    setup();
    fireEvent.click(screen.getByTitle(button));
    await act(async () => {
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(bridge.callsOf('ingest_file')).toEqual([]);
    expect(bridge.callsOf('ingest_directory')).toEqual([]);
  });

  it('a file or folder that cannot be added is reported with its name and why', async () => {
    bridge.reply('ingest_file', ({ path }: { path: string }) => {
      if (path.endsWith('b.md')) throw 'Database error: damaged';
      return {};
    });
    bridge.reply('ingest_directory', () => {
      throw 'All files failed to ingest: /home/u/docs/n.md: Database error: damaged';
    });
    const onAddFailed = vi.fn();
    setup({ onAddFailed });
    bridge.dialogOpen.mockResolvedValueOnce(['/x/a.pdf', '/x/b.md']);
    fireEvent.click(screen.getByTitle('Add Files'));
    await waitFor(() => expect(onAddFailed).toHaveBeenCalledTimes(1));
    expect(onAddFailed).toHaveBeenCalledWith('Could not add b.md: Database error: damaged');
    bridge.dialogOpen.mockResolvedValueOnce('/home/u/docs');
    fireEvent.click(screen.getByTitle('Add Folder'));
    await waitFor(() => expect(onAddFailed).toHaveBeenCalledTimes(2));
    expect(onAddFailed).toHaveBeenLastCalledWith(
      'Could not add docs: All files failed to ingest: /home/u/docs/n.md: Database error: damaged',
    );
  });

  it('Add Folder ingests the folder recursively', async () => {
    bridge.dialogOpen.mockResolvedValueOnce('/home/u/docs');
    setup();
    fireEvent.click(screen.getByTitle('Add Folder'));
    await waitFor(() =>
      expect(bridge.callsOf('ingest_directory')).toEqual([{ path: '/home/u/docs', recursive: true }]),
    );
    expect(bridge.dialogOpen).toHaveBeenCalledWith({ directory: true });
  });
});

describe('Sidebar lists', () => {
  it('shows totals and conversation titles', async () => {
    setup({ currentConversationId: 'c1' });
    await waitFor(() => expect(screen.getByText('2 docs / 5 chunks')).toBeTruthy());
    expect(screen.getByText('1.5 KB indexed')).toBeTruthy();
    expect(screen.getByText('A question that is longer than...')).toBeTruthy();
    expect(screen.getByText('New chat')).toBeTruthy();
  });

  it('lists conversations as buttons, the current one marked, with no control inside another', async () => {
    const props = setup({ currentConversationId: 'c2' });
    const list = await screen.findByRole('list', { name: 'Chats' });
    const choose = within(list).getAllByRole('button', { name: /question|New chat/ });
    expect(choose.map((b) => [b.textContent, b.getAttribute('aria-current')])).toEqual([
      ['A question that is longer than...', null],
      ['New chat', 'true'],
    ]);
    for (const b of within(list).getAllByRole('button')) {
      expect(b.tagName).toBe('BUTTON');
      expect(b.querySelector('button, a, input, [role="button"], [tabindex]')).toBeNull();
      expect(b.parentElement!.closest('button, [role="button"]')).toBeNull();
    }
    // A real button: it takes the focus, and its click (what Enter and Space
    // give a focused button) chooses the chat.
    choose[0].focus();
    expect(document.activeElement).toBe(choose[0]);
    fireEvent.click(choose[0]);
    expect(props.onConversationSelect).toHaveBeenCalledWith('c1');
  });

  it.each([
    ['the current conversation', 'c1', [null]],
    ['another conversation', 'c2', []],
  ])('deleting %s', async (_name, current, selected) => {
    const props = setup({ currentConversationId: current });
    await waitFor(() => expect(screen.getByText('New chat')).toBeTruthy());
    fireEvent.click(screen.getAllByTitle('Delete conversation')[0]);
    await waitFor(() => expect(bridge.callsOf('delete_conversation')).toEqual([{ id: 'c1' }]));
    expect(vi.mocked(props.onConversationSelect).mock.calls).toEqual(selected.map((s) => [s]));
  });

  it('re-processes and deletes documents from their rows', async () => {
    const props = setup();
    await waitFor(() => expect(screen.getByText('Alpha')).toBeTruthy());
    fireEvent.click(screen.getAllByTitle('Re-process document')[1]);
    fireEvent.click(screen.getAllByTitle('Delete document')[0]);
    await waitFor(() => expect(bridge.callsOf('delete_document')).toEqual([{ id: 'a' }]));
    expect(bridge.callsOf('reingest_document')).toEqual([{ id: 'b' }]);
    expect(props.onDocumentClick).not.toHaveBeenCalled();
    fireEvent.click(screen.getByText('Beta'));
    expect(props.onDocumentClick).toHaveBeenCalledWith(expect.objectContaining({ id: 'b' }));
  });

  it('hides sort and view controls with a single document', async () => {
    bridge.reply('get_documents', [doc('a', 'Alpha')]);
    setup();
    await waitFor(() => expect(screen.getByText('Alpha')).toBeTruthy());
    expect(screen.queryByText('Sort: Recent')).toBeNull();
    expect(screen.queryByTitle('List view')).toBeNull();
  });

  it('says the library could not be read, with the error, rather than that it is empty', async () => {
    const malformed = 'Database error: database disk image is malformed';
    bridge.reply('get_documents', () => {
      throw malformed;
    });
    setup();
    const alert = await screen.findByRole('alert', {}, { timeout: 3_000 });
    expect(within(alert).getByText('The library could not be read')).toBeTruthy();
    expect(within(alert).getByText(malformed)).toBeTruthy();
    expect(screen.queryByText('No documents yet')).toBeNull();
    expect(screen.queryByText('Add files or folders to get started')).toBeNull();

    // Read again later, the list comes back and the notice goes.
    bridge.reply('get_documents', [doc('a', 'Alpha')]);
    await act(() => client.invalidateQueries({ queryKey: ['documents'] }));
    await waitFor(() => expect(screen.getByText('Alpha')).toBeTruthy());
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('keeps the list it read when a later read fails, and says the library could not be read', async () => {
    setup();
    await waitFor(() => expect(screen.getByText('Alpha')).toBeTruthy());
    bridge.reply('get_documents', () => {
      throw 'Database error: database disk image is malformed';
    });
    await act(() => client.invalidateQueries({ queryKey: ['documents'] }));
    const alert = await screen.findByRole('alert', {}, { timeout: 3_000 });
    expect(within(alert).getByText('Database error: database disk image is malformed')).toBeTruthy();
    expect(screen.getByText('Alpha')).toBeTruthy();
    expect(screen.getByText('Beta')).toBeTruthy();
  });
});

describe('Sidebar with a large library', () => {
  it('draws only the rows near the visible part, in every view', async () => {
    bridge.reply(
      'get_documents',
      Array.from({ length: 10_000 }, (_, i) => doc(`d${i}`, `Doc ${i}`, i % 2 ? 'pdf' : 'text')),
    );
    setup();
    await waitFor(() => expect(screen.getByText('Doc 0')).toBeTruthy());
    expect(document.querySelectorAll('[data-document-id]').length).toBeLessThan(100);
    fireEvent.click(screen.getByTitle('Group by file type'));
    fireEvent.click(screen.getByText('PDFs'));
    expect(screen.getByText('(5000)', { exact: false })).toBeTruthy();
    expect(screen.getByText('Doc 1')).toBeTruthy();
    expect(document.querySelectorAll('[data-document-id]').length).toBeLessThan(100);
  });
});

describe('Sidebar filtered mode', () => {
  it('rows toggle the selection and carry no action buttons', async () => {
    const props = setup({ libraryMode: 'selected', selectedDocumentIds: ['b'] });
    await waitFor(() => expect(screen.getByText('Alpha')).toBeTruthy());
    expect(screen.queryByTitle('Delete document')).toBeNull();
    expect(screen.getByText('1 selected')).toBeTruthy();
    fireEvent.click(screen.getByText('Alpha'));
    fireEvent.click(screen.getByText('Beta'));
    expect(vi.mocked(props.onDocumentSelectionChange).mock.calls).toEqual([[['b', 'a']], [[]]]);
    fireEvent.click(screen.getByText('Select all'));
    expect(props.onDocumentSelectionChange).toHaveBeenLastCalledWith(['a', 'b']);
    expect(props.onDocumentClick).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTitle('Search all documents'));
    expect(props.onLibraryModeChange).toHaveBeenCalledWith('all');
  });
});

describe('Sidebar views', () => {
  it('the type view starts with every group closed', async () => {
    setup();
    await waitFor(() => expect(screen.getByText('Alpha')).toBeTruthy());
    fireEvent.click(screen.getByTitle('Group by file type'));
    expect(screen.getByText('PDFs')).toBeTruthy();
    expect(screen.getByText('Text Files')).toBeTruthy();
    expect(screen.queryByText('Alpha')).toBeNull();
    fireEvent.click(screen.getByText('PDFs'));
    expect(screen.getByText('Alpha').closest('[data-document-id]')!.getAttribute('title')).toBe('/d/Alpha');
  });

  it('the topic view offers to categorise the documents without a topic', async () => {
    bridge.reply('get_documents', [doc('a', 'Alpha', 'pdf', 'Other'), doc('b', 'Beta'), doc('c', 'Gamma')]);
    let finish: (v: unknown) => void = () => undefined;
    bridge.reply('categorize_all_documents', () => new Promise((r) => (finish = r)));
    setup();
    await waitFor(() => expect(screen.getByText('Alpha')).toBeTruthy());
    fireEvent.click(screen.getByTitle('Group by content topic'));
    expect(screen.getByText('Uncategorized')).toBeTruthy();
    fireEvent.click(screen.getByText('Categorize 2 documents'));
    await waitFor(() => expect(screen.getByText('Categorizing...')).toBeTruthy());
    expect(bridge.callsOf('categorize_all_documents')).toEqual([{}]);
    const before = bridge.callsOf('get_documents').length;
    await act(async () => finish([]));
    await waitFor(() => expect(bridge.callsOf('get_documents').length).toBe(before + 1));
  });

  it('collapsed, the library shows type icons only, in the list layout', async () => {
    setup();
    await waitFor(() => expect(screen.getByText('Alpha')).toBeTruthy());
    fireEvent.click(screen.getByTitle('Group by file type'));
    fireEvent.click(screen.getByTitle('Collapse sidebar'));
    expect(screen.queryByText('Alpha')).toBeNull();
    expect(screen.queryByText('PDFs')).toBeNull();
    expect(document.querySelectorAll('[data-document-id]')).toHaveLength(2);
    expect(screen.queryByText('Chats')).toBeNull();
    fireEvent.click(screen.getByTitle('Expand sidebar'));
    expect(screen.getByText('PDFs')).toBeTruthy();
  });
});
